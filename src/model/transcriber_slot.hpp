#pragma once
// The one shared recogniser: the first borrower loads it, later borrowers
// reuse it, and it is dropped when the work that needs it has ended and no
// lease is alive. File tasks and live recording share it.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "model/error.hpp"
#include "model/transcriber_loader.hpp"
#include "transcribe_core/transcriber.hpp"

namespace pmx::model {

// A borrowed recogniser: shares the slot's engines and keeps the slot from
// dropping them while it lives. Dropping it does nothing else.
struct TranscriberLease {
  transcribe_core::Transcriber transcriber;
  std::shared_ptr<const void> token;
};

class TranscriberSlot {
 public:
  explicit TranscriberSlot(std::shared_ptr<TranscriberLoader> loader);

  // Loads on first use (once, however many wait), adds the speaker engine
  // when asked. A borrower that does not want speakers never gets one.
  std::expected<TranscriberLease, ModelError> acquire(bool with_speaker);
  // Drops the recogniser when no lease lives; never waits (a running acquire
  // makes it return at once). `reason` only goes to the log.
  void release_if_idle(std::string_view reason);
  // Whether an acquire with the same argument would load nothing; never
  // waits (false while an acquire runs).
  bool is_ready(bool with_speaker);

 private:
  std::shared_ptr<TranscriberLoader> loader_;
  std::shared_ptr<const void> lease_token_;
  std::mutex mutex_;  // held across a whole acquire, load included
  std::optional<transcribe_core::Transcriber> cached_;
};

}  // namespace pmx::model
