#pragma once
// PNG bytes compiled into the program, decoded for GTK.
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace pmx::shell {

// A new reference the caller releases, or nullptr when the bytes do not decode.
GdkPixbuf* pixbuf_from_png(std::string_view png);

}  // namespace pmx::shell
