#pragma once
// The body of a desktop notification. Servers that announce "body-markup"
// read the body as markup: a file name holding "<a href=…>", "<img …>" or "&"
// would become a link, an image or a broken entity there, so for them the
// text is escaped; other servers show the body as it is.
#include <string>
#include <string_view>

namespace pmx::shell {

std::string notification_body(std::string_view text, bool server_reads_markup);

// `text` with the five characters that markup (and HTML attributes) reads as
// syntax written as entities.
std::string markup_escaped(std::string_view text);

}  // namespace pmx::shell
