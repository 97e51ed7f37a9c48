#pragma once
// The interfaces through which the pipeline drives any recognition engine.
// Engines are synchronous and thread-safe: each serialises its own inference
// (one mutex per ONNX session), so one engine may be shared by a file run and
// a live recording at once.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/language.hpp"
#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/resources.hpp"
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {

class AsrEngineType {
 public:
  enum class Kind { ParaformerChinese, ParaformerEnglish, ParaformerContextual, SenseVoice, Unsupported, Custom };

  AsrEngineType(Kind kind) : kind_(kind) {}  // NOLINT: the plain kinds read naturally
  static AsrEngineType custom(std::string name) { return AsrEngineType(Kind::Custom, std::move(name)); }

  Kind kind() const { return kind_; }
  // The name of a Custom kind; empty otherwise.
  const std::string& custom_name() const { return name_; }
  // "SenseVoice", "Custom(\"whisper\")", ...
  std::string debug() const;
  bool operator==(const AsrEngineType&) const = default;

 private:
  AsrEngineType(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

class TimedAsrEngine;

class AsrEngine {
 public:
  virtual ~AsrEngine() = default;
  virtual AsrEngineType engine_type() const = 0;
  virtual AudioSpec input_spec() const = 0;
  // The largest buffer one recognize call accepts; none means no limit.
  virtual std::optional<std::size_t> max_input_samples() const { return std::nullopt; }
  virtual bool needs_reload() const { return false; }
  // Audio in input_spec(); the text may be empty.
  virtual std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer& audio,
                                                                    TranscribeLanguage language) const = 0;
  // Engines with token times answer themselves; callers then use recognize_tokens.
  virtual const TimedAsrEngine* timed() const { return nullptr; }
};

class TimedAsrEngine : public AsrEngine {
 public:
  // Token times are relative to the start of `audio`.
  virtual std::expected<std::vector<TimedToken>, TranscribeCoreError> recognize_tokens(
      const AudioBuffer& audio, TranscribeLanguage language) const = 0;
  const TimedAsrEngine* timed() const override { return this; }
};

class AsrEngineFactory {
 public:
  virtual ~AsrEngineFactory() = default;
  // `option` is handed through from the builder unchanged.
  virtual std::expected<std::shared_ptr<AsrEngine>, TranscribeCoreError> create_asr(AsrEngineType type,
                                                                                   AsrModelResources resources,
                                                                                   bool option) const = 0;
};

// Physical cores (distinct package/core pairs under <sys_cpu>/cpu*/topology);
// none when they cannot be determined.
std::optional<std::size_t> physical_core_count(
    const std::filesystem::path& sys_cpu = "/sys/devices/system/cpu");

// min(physical cores, 4), or 4 when unknown: the intra-op threads of the
// recognition sessions. The cores count no more than the calling thread may
// run on. Asks afresh on every call.
std::size_t paraformer_intra_threads();
std::size_t paraformer_intra_threads(const std::function<std::optional<std::size_t>()>& physical_cores);

}  // namespace pmx::transcribe_core
