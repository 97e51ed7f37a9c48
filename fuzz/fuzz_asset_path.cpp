// The lookup of a request path in the embedded interface: whatever the path
// (escapes, dots, queries), the answer is one of the table's files.
#include <brotli/encode.h>

#include <array>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "shell/assets.hpp"

namespace {

std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // On entry size is the room in the buffer, the worst case for this input; the encoder overwrites
  // it with the length written, which the resize below cuts to.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct Table {
  std::array<std::string_view, 4> paths{"/assets/app.js", "/assets/font.woff2", "/index.html", "/settings.html"};
  std::array<std::string_view, 4> bodies{"console.log(1)", "wOF2....", "<html></html>", "<html>s</html>"};
  std::vector<std::string> stored;
  std::vector<pmx::shell::EmbeddedFile> files;
  Table() {
    for (std::size_t i = 0; i < paths.size(); ++i) stored.push_back(compress(bodies[i]));
    // Entries are made only once stored is complete, because a growing vector moves its strings
    // and a view of a short one would dangle. The size given is the uncompressed one, 14 for
    // "console.log(1)".
    for (std::size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], stored[i], bodies[i].size()});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept, so later inputs skip the compression.
  static const Table table;
  const pmx::shell::AssetTable assets(table.files);
  const auto path = pmx::fuzz::text(data, size);
  const auto asset = assets.get(path);
  // Even an empty or malformed path must yield an asset, and its key must itself be found in the
  // table.
  if (!asset || !assets.find(asset->key)) std::abort();
  (void)pmx::shell::content_type_for(path, path);
  return 0;
}
