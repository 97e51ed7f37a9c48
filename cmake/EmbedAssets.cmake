# Embedding of files into the program.
#
# pmx_embed_files(<target> DIR <dir> SYMBOL <function> [BROTLI] [DEPENDS <files...>])
#   Generates a static library <target> holding every file under <dir> as one
#   entry of a sorted table, returned by pmx::shell::generated::<function>().
#   The table is regenerated only when one of DEPENDS changed.
#
# pmx_web_build(<stamp var>)
#   Builds the interface in web/ with Vite into <build>/web/dist, re-run only
#   when a file of web/ (sources, page, package or build configuration) changed.
#   With PMX_WEB_DIST_PREBUILT set, takes that directory (an interface built
#   elsewhere from the same sources, e.g. outside a release's build root
#   that has no npm) and builds nothing.

add_executable(pmx_embed_files ${CMAKE_CURRENT_LIST_DIR}/embed/embed_files.cpp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(pmx_embed_files PRIVATE PkgConfig::BROTLI_ENC)
pmx_target_defaults(pmx_embed_files)

function(pmx_embed_files target)
  cmake_parse_arguments(ARG "BROTLI" "DIR;SYMBOL" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  set(flags "")
  if(ARG_BROTLI)
    set(flags --brotli)
  endif()
  add_custom_command(
    OUTPUT ${out} ${stamp}
    COMMAND pmx_embed_files ${ARG_DIR} ${out} ${stamp} ${ARG_SYMBOL} ${flags}
    DEPENDS pmx_embed_files ${ARG_DEPENDS}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

set(PMX_WEB_DIST_PREBUILT "" CACHE PATH "An interface build made elsewhere (empty: build web/ here)")

function(pmx_web_build stamp_var)
  if(PMX_WEB_DIST_PREBUILT)
    file(GLOB_RECURSE prebuilt CONFIGURE_DEPENDS ${PMX_WEB_DIST_PREBUILT}/*)
    set(${stamp_var} ${prebuilt} PARENT_SCOPE)
    set(PMX_WEB_DIST ${PMX_WEB_DIST_PREBUILT} PARENT_SCOPE)
    return()
  endif()
  set(web ${PROJECT_SOURCE_DIR}/web)
  set(dist ${PROJECT_BINARY_DIR}/web/dist)
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${web}/src/* ${web}/public/*)
  set(stamp ${PROJECT_BINARY_DIR}/web/build.stamp)
  find_program(NPX_PROGRAM npx REQUIRED)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${NPX_PROGRAM} --no-install tsc --noEmit -p tsconfig.json
    COMMAND ${NPX_PROGRAM} --no-install vite build --logLevel warn --outDir ${dist} --emptyOutDir
    COMMAND ${NPX_PROGRAM} --no-install vite-node src/app/prerender.tsx ${dist}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${web}
    DEPENDS ${web_sources} ${web}/index.html ${web}/package.json ${web}/package-lock.json
            ${web}/vite.config.ts ${web}/tsconfig.json ${web}/tailwind.config.js ${web}/postcss.config.js
    COMMENT "Building the web interface"
    VERBATIM)
  set(${stamp_var} ${stamp} PARENT_SCOPE)
  set(PMX_WEB_DIST ${dist} PARENT_SCOPE)
endfunction()
