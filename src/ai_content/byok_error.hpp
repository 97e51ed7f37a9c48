#pragma once
// Errors of the own-key providers (group 417). The cause never reaches the
// user: each kind has its fixed message.
#include <string_view>

#include "common/error.hpp"

namespace pmx::ai_content {

struct ByokErrorTraits {
  enum class Kind {
    InvalidConfig,
    NotFound,
    MissingKey,
    Credentials,
    Settings,
    Authentication,
    Permission,
    RateLimit,
    Network,
    Timeout,
    Protocol,
    OutputTruncated,
    InvalidOutput,
    BuiltinProvider,
    DeletionIncomplete,
    KeyUpdateIncomplete,
  };
  static ErrorInfo info(Kind kind);
};

using ByokError = KindError<ByokErrorTraits>;
using ByokKind = ByokErrorTraits::Kind;

// The error of a provider's HTTP status that is not a success: 3xx and
// 400/404/405/422 Protocol, 401 Authentication, 403 Permission, 429
// RateLimit, anything else Network.
ByokError byok_status_error(long status);

}  // namespace pmx::ai_content
