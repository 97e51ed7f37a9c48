#pragma once
// Errors of AI content generation (group 416).
#include "common/error.hpp"

namespace pmx::ai_content {

struct AiContentErrorTraits {
  enum class Kind {
    RecordNotFound,
    SourceReadFailed,
    EmptySource,
    InputTooLong,
    InvalidSelection,
    OfficialUnavailable,
    InvalidOutput,
    ReadFailed,
    SaveFailed,
    Interrupted,
    OfficialBusy,
    OfficialFailed,
    OfficialModelUnavailable,
    OutputTruncated,
    OfficialConcurrencyLimit,
    SceneUnavailable,
  };
  static ErrorInfo info(Kind kind);
};

using AiContentError = KindError<AiContentErrorTraits>;
using AiKind = AiContentErrorTraits::Kind;

}  // namespace pmx::ai_content
