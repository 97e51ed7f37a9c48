/*
 * Keeps at most one recogniser in memory and lends it out under a single mutex. An acquire fills
 * in what is missing, first the recogniser and then the speaker engine, and hands back a copy with
 * a shared token. The token's use count is how a later release learns whether a lease is still
 * out.
 */
#include "model/transcriber_slot.hpp"

#include <chrono>

#include "common/log.hpp"

namespace pmx::model {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::model::transcriber_slot";

long long millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// The token's value is never read, only its reference count: the slot's own reference makes 1 the
// idle count.
TranscriberSlot::TranscriberSlot(std::shared_ptr<TranscriberLoader> loader)
    : loader_(std::move(loader)), lease_token_(std::make_shared<int>(0)) {}

std::expected<TranscriberLease, ModelError> TranscriberSlot::acquire(bool with_speaker) {
  std::lock_guard lock(mutex_);
  if (cached_ && cached_->asr_engine && cached_->asr_engine->needs_reload()) {
    log::warn(kTarget, "[model][transcriber_slot] model_released reason=needs_reload");
    cached_.reset();
  }
  if (!cached_) {
    log::info(kTarget, "[model][transcriber_slot] model_load_started");
    const auto start = std::chrono::steady_clock::now();
    auto loaded = loader_->load();
    // A failed load leaves the slot empty, so the next acquire tries again.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    log::info(kTarget, "[model][transcriber_slot] model_load_completed duration_ms={}", millis_since(start));
    cached_ = std::move(*loaded);
  }
  if (with_speaker && !cached_->speaker_engine) {
    log::info(kTarget, "[model][transcriber_slot] speaker_load_started");
    auto speaker = loader_->load_speaker();
    // The recogniser loaded above stays cached when only the speaker engine fails.
    if (!speaker) return std::unexpected(std::move(speaker.error()));
    cached_->speaker_engine = std::move(*speaker);
  }
  TranscriberLease lease{*cached_, lease_token_};
  // Only the lease's copy loses the engine; the cached one keeps it for the next borrower that
  // wants speakers.
  if (!with_speaker) lease.transcriber.speaker_engine.reset();
  return lease;
}

void TranscriberSlot::release_if_idle(std::string_view reason) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // With one lease out the count is 2. Acquire needs the mutex held here, so it cannot hand out a
  // new lease between this check and the reset.
  if (lease_token_.use_count() > 1) {
    log::debug(kTarget, "[model][transcriber_slot] release_skipped reason={} action=still_held", reason);
    return;
  }
  if (!cached_) return;
  // Reset in place (the lock is held either way): GCC 12 at -O3 reports a
  // false uninitialised read for a moved-out copy.
  const auto start = std::chrono::steady_clock::now();
  cached_.reset();
  log::info(kTarget, "[model][transcriber_slot] model_released reason={} duration_ms={}", reason, millis_since(start));
}

bool TranscriberSlot::is_ready(bool with_speaker) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!cached_ || (cached_->asr_engine && cached_->asr_engine->needs_reload())) return false;
  return !with_speaker || cached_->speaker_engine != nullptr;
}

}  // namespace pmx::model
