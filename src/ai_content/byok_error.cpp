/*
 * Maps an HTTP status to an error kind, redirects by range and the rest by single code; 503 has no
 * case and so becomes Network.
 */
#include "ai_content/byok_error.hpp"

namespace pmx::ai_content {

using K = ByokKind;

ByokError byok_status_error(long status) {
  if (status >= 300 && status <= 399) return ByokError(K::Protocol);
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 422: return ByokError(K::Protocol);
    case 401: return ByokError(K::Authentication);
    case 403: return ByokError(K::Permission);
    case 429: return ByokError(K::RateLimit);
    default: return ByokError(K::Network);
  }
}

}  // namespace pmx::ai_content
