# Deployment settings: what a package carries that a development build only
# holds placeholders for. scripts/package sets these cache variables on the
# build it packages; left empty, the values of config/pelmarotix.json stay.
# src/update reads two of them as well: the kind is the program's package
# marker (empty: a development build, which never installs updates), and the
# key is the one the update helper trusts.
#
# pmx_deployed_config(<target> DIR <config dir>)
#   Copies <config dir> into the build with the settings below written into
#   its pelmarotix.json, and embeds the copy as <target> (see EmbedAssets).
#   Only the program links it: the tests keep reading the checked-in file.

set(PMX_PACKAGE_KIND "" CACHE STRING "Package kind the program is marked with (e.g. deb); empty: the configuration's")
set(PMX_RELEASE_VERSION "" CACHE STRING "Version the program reports (major.minor.patch); empty: the configuration's")
set(PMX_UPDATE_FEED "" CACHE STRING "HTTPS address of the update feed; empty: the configuration's placeholder")
set(PMX_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public key file that signs updates; empty: the placeholder")

function(pmx_deployed_config target)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${ARG_DIR} ${ARG_DIR}/*)
  set(copied "")
  foreach(file IN LISTS files)
    if(NOT file STREQUAL "pelmarotix.json")
      # configure_file rewrites only on change and re-runs the configure step on an edit.
      configure_file(${ARG_DIR}/${file} ${out}/${file} COPYONLY)
      list(APPEND copied ${out}/${file})
    endif()
  endforeach()

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_DIR}/pelmarotix.json)
  file(READ ${ARG_DIR}/pelmarotix.json config)
  if(PMX_RELEASE_VERSION)
    if(NOT PMX_RELEASE_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
      message(FATAL_ERROR "PMX_RELEASE_VERSION must be major.minor.patch, not '${PMX_RELEASE_VERSION}'")
    endif()
    string(JSON config SET "${config}" version "\"${PMX_RELEASE_VERSION}\"")
  endif()
  if(PMX_PACKAGE_KIND)
    if(NOT PMX_PACKAGE_KIND MATCHES "^[a-z0-9]+$")
      message(FATAL_ERROR "PMX_PACKAGE_KIND must be a lowercase word, not '${PMX_PACKAGE_KIND}'")
    endif()
    string(JSON config SET "${config}" bundle packageKind "\"${PMX_PACKAGE_KIND}\"")
  endif()
  if(PMX_UPDATE_FEED)
    # The address goes into JSON text: no quote, backslash or space may break out of it.
    # A package for the package tests may have a feed on this machine.
    if(PMX_PACKAGE_FOR_TESTS AND PMX_UPDATE_FEED MATCHES "^http://127\\.0\\.0\\.1:[0-9]+/[^\"\\\\ ]*$")
    elseif(NOT PMX_UPDATE_FEED MATCHES "^https://[^\"\\\\ ]+$")
      message(FATAL_ERROR "PMX_UPDATE_FEED must be an https:// address, not '${PMX_UPDATE_FEED}'")
    endif()
    string(JSON config SET "${config}" updater endpoints "[\"${PMX_UPDATE_FEED}\"]")
  endif()
  if(PMX_UPDATE_PUBKEY)
    if(NOT PMX_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
      message(FATAL_ERROR "PMX_UPDATE_PUBKEY must be the Base64 text of a minisign public key file")
    endif()
    string(JSON config SET "${config}" updater pubkey "\"${PMX_UPDATE_PUBKEY}\"")
  endif()
  # Through a copy, so that an unchanged result keeps its time and nothing relinks.
  file(WRITE ${out}.json "${config}\n")
  configure_file(${out}.json ${out}/pelmarotix.json COPYONLY)

  pmx_embed_files(${target} DIR ${out} SYMBOL config_files DEPENDS ${copied} ${out}/pelmarotix.json)
endfunction()
