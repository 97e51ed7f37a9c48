/*
 * Parses an http or https URL into normalised parts and joins them again in href().
 * parse_http_url() trims the input, then moves through scheme, authority, path, query and fragment
 * in that order. The host goes to parse_host(), which hands a bracketed literal to the IPv6 parser
 * and puts other text through percent decoding and IDNA, then through the IPv4 parser if its last
 * label looks like a number. A scheme, host or port that fails to parse makes the whole result
 * empty.
 */
#include "net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace pmx::net {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit. Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', giving 15.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void percent_encode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Bytes above 0x7E are in the set, so UTF-8 text is escaped byte by byte: C3 A9 becomes "%C3%A9".
// The percent sign is not, so escapes already in the input are not escaped twice.
bool in_path_set(unsigned char c) {
  return c <= 0x20 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Decodes in one pass and copies a malformed escape as it stands: "%zz" stays, and "%2541" becomes
// "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An IPv4 part: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: only "too big" matters
  }
  return value;
}

// Keeps empty parts, so "1.2." gives "1", "2" and "". The result has at least one part, which lets
// callers use back() without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. The test looks at the last label alone, after
// dropping one trailing dot, so "a.1" counts and then fails in parse_ipv4() instead of passing as
// a name. Any run of digits qualifies, even "08", which is no valid octal number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); }))
    return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return is_hex(c); });
}

// Accepts one to four parts, and the last one fills the bytes the others leave free: "127.1"
// becomes 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With n parts the last may use 5 - n bytes: four parts give a limit of 256, two give 2^24, one
  // gives 2^32. A saturated value exceeds all of these.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Fills eight 16-bit pieces from the text between the brackets, moves the pieces after "::" to the
// end, and prints a compressed form with brackets. `index` is the next piece to fill; `compress`
// is the index of the first piece after the "::", or -1 without one.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    // A dot means the digits just read belong to a decimal IPv4 tail, so the position goes back to
    // read them again.
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so at most six may come before it.
      if (index > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int piece = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_digit(in[p])) {
          const int d = in[p] - '0';
          // -1 means no digit yet. A digit after a leading zero fails, so "01" is refused here,
          // while parse_ipv4() reads it as octal.
          if (piece == -1) piece = d;
          else if (piece == 0) return std::nullopt;
          else piece = piece * 10 + d;
          if (piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share one piece: 127.0 gives 0x7F00, and 0.1 gives 0x0001.
        pieces[static_cast<std::size_t>(index)] =
            static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 0x100 + piece);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(value);
    ++index;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, and the zeros swapped out fill
    // the gap. For "1::2" compress is 2 and index is 3, so one swap takes the 2 from piece 2 to
    // piece 7.
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // Serialise, compressing the first longest run of two or more zeros.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before has already written its own colon, so one more completes the "::"; at the
      // very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[static_cast<std::size_t>(i)]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

bool forbidden_domain_point(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once, on the first call, and kept for the life of the process. If that open fails,
  // later calls find the null pointer and give none too.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // An output too long for this buffer shows up as a failure status, so the name is refused, not
  // cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Length and hyphen rules are not part of the URL standard's host parsing.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::string decoded = percent_decode(input);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Checked after decoding and mapping, since decoding can bring in a delimiter: "a%2Fb" turns
  // into "a/b" and must not pass as a host.
  for (unsigned char c : *ascii)
    if (forbidden_domain_point(c)) return std::nullopt;
  // Tested on the mapped name, so full-width digits have already become ASCII and are recognised
  // as an address.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Escaped dots count as dots in either letter case, so "%2e%2E" also climbs one level.
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l(s);
  for (auto& c : l) c = lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::string HttpUrl::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += "@";
  }
  out += host;
  // Appended piece by piece: GCC 12 at -O3 reports a false out-of-bounds copy
  // for a literal prepended to a temporary string.
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  HttpUrl url;
  std::size_t p = 0;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                              input[p] == '.'))
    url.scheme.push_back(lower(input[p++]));
  if (p >= input.size() || input[p] != ':') return std::nullopt;
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  // Any number of slashes or backslashes may follow, even none, before the authority begins.
  ++p;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;

  std::size_t end = p;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') ++end;
  std::string_view authority = std::string_view(input).substr(p, end - p);
  // The last "@" ends the user info, so in "a@b@host" the user is "a@b", stored as "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    for (unsigned char c : userinfo.substr(0, colon)) {
      if (in_userinfo_set(c)) percent_encode(url.username, c);
      else url.username.push_back(static_cast<char>(c));
    }
    if (colon != std::string_view::npos)
      for (unsigned char c : userinfo.substr(colon + 1)) {
        if (in_userinfo_set(c)) percent_encode(url.password, c);
        else url.password.push_back(static_cast<char>(c));
      }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }
  // Host and port: the port follows the last ":" outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  // A colon inside brackets belongs to the IPv6 literal: "[::1]:8080" splits into "[::1]" and
  // "8080".
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (unsigned char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      // Checking after each digit keeps the value small enough that the multiplication cannot
      // overflow, however long the text is.
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
    // The scheme's own port is dropped, so http with port 80 and http without a port give the same
    // href().
    if (port != default_port) url.port = static_cast<std::uint16_t>(port);
  }

  // Path.
  p = end;
  std::vector<std::string> segments;
  std::size_t path_end = p;
  while (path_end < input.size() && input[path_end] != '?' && input[path_end] != '#') ++path_end;
  std::string_view path = std::string_view(input).substr(p, path_end - p);
  if (!path.empty()) path.remove_prefix(1);  // the "/" (or "\") that ended the authority
  while (true) {
    std::size_t cut = 0;
    while (cut < path.size() && path[cut] != '/' && path[cut] != '\\') ++cut;
    const std::string_view segment = path.substr(0, cut);
    const bool last = cut >= path.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A final ".." or "." leaves an empty segment, which keeps the trailing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      for (unsigned char c : segment) {
        if (in_path_set(c)) percent_encode(encoded, c);
        else encoded.push_back(static_cast<char>(c));
      }
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(cut + 1);
  }
  url.path.clear();
  // Appended a character at a time: GCC 12 at -O3 reports a false overflow
  // for a literal prepended or assigned here.
  for (const auto& s : segments) {
    url.path += '/';
    url.path += s;
  }
  if (url.path.empty()) url.path.push_back('/');

  p = path_end;
  if (p < input.size() && input[p] == '?') {
    const auto hash = input.find('#', p);
    // A bare "?" gives a query that is present but empty, so href() prints the "?" again.
    url.query = input.substr(p + 1, hash == std::string::npos ? std::string::npos : hash - p - 1);
    p = hash == std::string::npos ? input.size() : hash;
  }
  if (p < input.size() && input[p] == '#') url.fragment = input.substr(p + 1);
  return url;
}

}  // namespace pmx::net
