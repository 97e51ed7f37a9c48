#include "transcribe_core/features/fbank_extractor.hpp"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::fbank_extractor";
constexpr float kMelLow = 31.748642F;  // mel(20 Hz) in single precision
constexpr float kLogFloor = 1e-10F;

float mel_scale(float hz) { return 1127.0F * std::log(1.0F + hz / 700.0F); }

std::size_t to_size(float value) {
  if (!(value > 0.0F)) return 0;
  return static_cast<std::size_t>(value);
}

std::vector<MelFilterBank> build_filters(float sample_rate, std::size_t n_mels, std::size_t fft_size) {
  const float mel_high = mel_scale(0.5F * sample_rate);
  const float delta = (mel_high - kMelLow) / static_cast<float>(n_mels + 1);
  const float bin_width = sample_rate / static_cast<float>(fft_size);
  const std::size_t bins = fft_size / 2;
  std::vector<MelFilterBank> banks;
  banks.reserve(n_mels);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const float left = kMelLow + static_cast<float>(m) * delta;
    const float centre = kMelLow + static_cast<float>(m + 1) * delta;
    const float right = kMelLow + static_cast<float>(m + 2) * delta;
    std::vector<float> weights(bins, 0.0F);
    std::size_t first = bins;
    std::size_t last = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      const float b = mel_scale(static_cast<float>(k) * bin_width);
      if (left < b && b < right) {
        weights[k] = b <= centre ? (b - left) / (centre - left) : (right - b) / (right - centre);
        if (weights[k] != 0.0F) {
          first = std::min(first, k);
          last = k;
        }
      }
    }
    if (first == bins) {
      banks.push_back({0, {0.0F}});
    } else {
      banks.push_back({first, std::vector<float>(weights.begin() + static_cast<std::ptrdiff_t>(first),
                                                 weights.begin() + static_cast<std::ptrdiff_t>(last + 1))});
    }
  }
  return banks;
}

std::vector<float> build_window(std::size_t n, FbankWindowType type) {
  if (n == 0) return {};
  if (n == 1) return {1.0F};
  const float a = 6.2831855F / static_cast<float>(n - 1);
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float c = std::cos(a * static_cast<float>(i));
    w[i] = type == FbankWindowType::Hamming ? 0.54F - 0.46F * c : std::pow(0.5F - 0.5F * c, 0.85F);
  }
  return w;
}

double thread_normal() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  thread_local std::normal_distribution<double> normal(0.0, 1.0);
  return normal(engine);
}

}  // namespace

// The power spectrum of a real frame through a complex FFT of half the size:
// even samples as real parts, odd samples as imaginary parts, then the usual
// split into even and odd spectra. The plan is read-only, so one serves all
// threads (kiss_fft keeps no scratch in its state when input and output differ).
struct FbankExtractor::FftPlan {
  std::size_t size = 0;   // N, real points
  std::size_t half = 0;   // N / 2, complex points
  kiss_fft_cfg cfg = nullptr;
  std::vector<std::complex<float>> twiddles;  // exp(-2*pi*i*k/N), k < N/2

  explicit FftPlan(std::size_t n) : size(n), half(n / 2) {
    if (half > 0) cfg = kiss_fft_alloc(static_cast<int>(half), 0, nullptr, nullptr);
    twiddles.resize(half);
    for (std::size_t k = 0; k < half; ++k) {
      const double angle = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
      twiddles[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
  }
  ~FftPlan() { kiss_fft_free(cfg); }
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
};

// Scratch buffers of one computation, reused for every frame.
class FbankExtractor::Workspace {
 public:
  explicit Workspace(const FbankExtractor& fx)
      : frame(fx.frame_len_), packed(fx.fft_plan_->half), spectrum(fx.fft_plan_->half), power(fx.fft_plan_->half) {}
  std::vector<float> frame;
  std::vector<kiss_fft_cpx> packed;
  std::vector<kiss_fft_cpx> spectrum;
  std::vector<float> power;
};

std::string_view window_name(FbankWindowType type) {
  return type == FbankWindowType::Hamming ? "Hamming" : "Povey";
}

FbankExtractor FbankExtractor::with_dither_and_window(float sample_rate, std::size_t n_mels, float dither,
                                                      FbankWindowType window, NormalSource normal) {
  FbankExtractor fx;
  fx.frame_len_ = to_size(sample_rate * 0.025F);
  fx.frame_shift_ = to_size(sample_rate * 0.01F);
  fx.fft_size_ = 1;
  while (fx.fft_size_ < fx.frame_len_) fx.fft_size_ *= 2;
  fx.dither_ = dither;
  fx.mel_banks_ = build_filters(sample_rate, n_mels, fx.fft_size_);
  fx.window_ = build_window(fx.frame_len_, window);
  fx.fft_plan_ = std::make_shared<const FftPlan>(fx.fft_size_);
  fx.normal_ = std::move(normal);
  log::debug(kTarget,
             "初始化 Fbank 提取器（对齐kaldi_native_fbank）: sr={}, frame_len={}, frame_shift={}, fft={}, n_mels={}, "
             "dither={}, window={}",
             sample_rate, fx.frame_len_, fx.frame_shift_, fx.fft_size_, n_mels, dither, window_name(window));
  return fx;
}

std::size_t FbankExtractor::frame_count(std::size_t samples) const {
  if (frame_len_ == 0 || frame_shift_ == 0 || samples < frame_len_) return 0;
  return (samples - frame_len_) / frame_shift_ + 1;
}

void FbankExtractor::add_dither_gaussian(std::span<float> values, float dither, const NormalSource& normal) {
  const double scale = dither;
  for (float& v : values) {
    const double draw = normal ? normal() : thread_normal();
    v += static_cast<float>(draw * scale);
  }
}

void FbankExtractor::frame_features(Workspace& ws, const float* frame, std::span<float> out) const {
  const FftPlan& plan = *fft_plan_;
  const std::size_t half = plan.half;
  if (half > 0) {
    // Window and pack pairs of real samples into complex points; the rest of
    // the FFT frame is zero padding.
    std::fill(ws.packed.begin(), ws.packed.end(), kiss_fft_cpx{0.0F, 0.0F});
    for (std::size_t i = 0; i < frame_len_; ++i) {
      const float v = frame[i] * window_[i];
      if (i % 2 == 0) ws.packed[i / 2].r = v;
      else ws.packed[i / 2].i = v;
    }
    kiss_fft(plan.cfg, ws.packed.data(), ws.spectrum.data());
    for (std::size_t k = 0; k < half; ++k) {
      const kiss_fft_cpx zk = ws.spectrum[k];
      const kiss_fft_cpx zm = ws.spectrum[k == 0 ? 0 : half - k];
      // Even part (zk + conj(zm))/2, odd part (zk - conj(zm))/(2i).
      const float er = 0.5F * (zk.r + zm.r);
      const float ei = 0.5F * (zk.i - zm.i);
      const float orr = 0.5F * (zk.i + zm.i);
      const float oi = -0.5F * (zk.r - zm.r);
      const std::complex<float> w = plan.twiddles[k];
      const float xr = er + (w.real() * orr - w.imag() * oi);
      const float xi = ei + (w.real() * oi + w.imag() * orr);
      ws.power[k] = xr * xr + xi * xi;
    }
  }
  for (std::size_t m = 0; m < mel_banks_.size(); ++m) {
    const MelFilterBank& bank = mel_banks_[m];
    const std::size_t avail = half > bank.start ? half - bank.start : 0;
    const std::size_t n = std::min(bank.weights.size(), avail);
    float sum = 0.0F;
    for (std::size_t j = 0; j < n; ++j) sum += bank.weights[j] * ws.power[bank.start + j];
    out[m] = std::log(std::max(sum, kLogFloor));
  }
}

std::expected<FeatureMatrix, std::string> FbankExtractor::compute_owned(std::vector<float> samples) const {
  for (float& s : samples) s *= 32768.0F;
  if (dither_ > 0.0F) add_dither_gaussian(samples, dither_, normal_);
  const std::size_t len = samples.size();
  if (len < frame_len_ || frame_len_ == 0) return std::unexpected(std::string("音频太短，无法提取特征"));

  if (remove_dc_offset_) {
    float sum = 0.0F;
    for (float s : samples) sum += s;
    const float mean = sum / static_cast<float>(len);
    for (float& s : samples) s -= mean;
  }
  if (preemph_coeff_ > 0.0F) {
    for (std::size_t i = len - 1; i >= 1; --i) samples[i] -= preemph_coeff_ * samples[i - 1];
    samples[0] -= preemph_coeff_ * samples[0];
  }

  const std::size_t frames = frame_count(len);
  FeatureMatrix features(frames, mel_banks_.size());
  Workspace ws(*this);
  for (std::size_t t = 0; t < frames; ++t) frame_features(ws, samples.data() + t * frame_shift_, features.row(t));
  log::emit(log::Level::Trace, kTarget, "Fbank 特征提取完成: {} 帧 x {} 维", frames, mel_banks_.size());
  return features;
}

FeatureMatrix FbankExtractor::compute_frames(std::span<const float> samples) const {
  const std::size_t frames = frame_count(samples.size());
  FeatureMatrix features(frames, mel_banks_.size());
  Workspace ws(*this);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = samples.data() + t * frame_shift_;
    for (std::size_t i = 0; i < frame_len_; ++i) ws.frame[i] = src[i] * 32768.0F;
    if (dither_ > 0.0F) add_dither_gaussian(ws.frame, dither_, normal_);
    if (remove_dc_offset_) {
      float sum = 0.0F;
      for (float s : ws.frame) sum += s;
      const float mean = sum / static_cast<float>(frame_len_);
      for (float& s : ws.frame) s -= mean;
    }
    if (preemph_coeff_ > 0.0F) {
      for (std::size_t i = frame_len_ - 1; i >= 1; --i) ws.frame[i] -= preemph_coeff_ * ws.frame[i - 1];
      ws.frame[0] -= preemph_coeff_ * ws.frame[0];
    }
    frame_features(ws, ws.frame.data(), features.row(t));
  }
  log::emit(log::Level::Trace, kTarget, "Fbank 特征提取完成: {} 帧 x {} 维", frames, mel_banks_.size());
  return features;
}

}  // namespace pmx::transcribe_core
