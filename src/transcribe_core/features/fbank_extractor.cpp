#include "transcribe_core/features/fbank_extractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "common/log.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::fbank_extractor";
constexpr float kMelLow = 31.748642F;  // mel(20 Hz) in single precision
// Kaldi's floor: the single-precision epsilon, ln of it about -15.9424.
constexpr float kLogFloor = std::numeric_limits<float>::epsilon();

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

// The power spectrum of real frames through a complex FFT of half the size:
// even samples as real parts, odd samples as imaginary parts, then the usual
// split into even and odd spectra. Frames are transformed kBatch at a time,
// interleaved so that every butterfly works on all of them at once (the inner
// loops over the batch vectorise). The plan is read-only and serves all threads.
namespace {

constexpr std::size_t kBatch = 8;

// The loops over the batch below touch disjoint rows; restrict parameters say
// so, which lets the compiler vectorise them.
inline void butterfly(float* __restrict ar, float* __restrict ai, float* __restrict br, float* __restrict bi,
                      float wr, float wi) {
  for (std::size_t b = 0; b < kBatch; ++b) {
    const float tr = br[b] * wr - bi[b] * wi;
    const float ti = br[b] * wi + bi[b] * wr;
    br[b] = ar[b] - tr;
    bi[b] = ai[b] - ti;
    ar[b] += tr;
    ai[b] += ti;
  }
}

// Power of bin k from Z[k] and Z[M-k]: even part (Z[k] + conj(Z[M-k]))/2,
// odd part (Z[k] - conj(Z[M-k]))/(2i), X[k] = even + W^k odd.
inline void split_power(const float* __restrict zr, const float* __restrict zi, const float* __restrict mr,
                        const float* __restrict mi, float wr, float wi, float* __restrict power) {
  for (std::size_t b = 0; b < kBatch; ++b) {
    const float er = 0.5F * (zr[b] + mr[b]);
    const float ei = 0.5F * (zi[b] - mi[b]);
    const float odr = 0.5F * (zi[b] + mi[b]);
    const float odi = -0.5F * (zr[b] - mr[b]);
    const float xr = er + (wr * odr - wi * odi);
    const float xi = ei + (wr * odi + wi * odr);
    power[b] = xr * xr + xi * xi;
  }
}

inline void accumulate(float* __restrict sums, const float* __restrict power, float weight) {
  for (std::size_t b = 0; b < kBatch; ++b) sums[b] += weight * power[b];
}

}  // namespace

struct FbankExtractor::FftPlan {
  std::size_t size = 0;  // N, real points
  std::size_t half = 0;  // M = N / 2, complex points
  std::vector<std::uint32_t> bitrev;         // M
  std::vector<float> tw_re, tw_im;           // exp(-2*pi*i*j/M), j < M/2
  std::vector<float> post_re, post_im;       // exp(-2*pi*i*k/N), k < M

  explicit FftPlan(std::size_t n) : size(n), half(n / 2) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < half) ++bits;
    bitrev.resize(half);
    for (std::size_t i = 0; i < half; ++i) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < bits; ++b)
        if (i & (std::size_t{1} << b)) r |= std::size_t{1} << (bits - 1 - b);
      bitrev[i] = static_cast<std::uint32_t>(r);
    }
    for (std::size_t j = 0; j < half / 2; ++j) {
      const double angle = -2.0 * M_PI * static_cast<double>(j) / static_cast<double>(half);
      tw_re.push_back(static_cast<float>(std::cos(angle)));
      tw_im.push_back(static_cast<float>(std::sin(angle)));
    }
    for (std::size_t k = 0; k < half; ++k) {
      const double angle = -2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
      post_re.push_back(static_cast<float>(std::cos(angle)));
      post_im.push_back(static_cast<float>(std::sin(angle)));
    }
  }
};

// Scratch buffers of one computation, reused for every batch of frames.
class FbankExtractor::Workspace {
 public:
  explicit Workspace(const FbankExtractor& fx)
      : frames(fx.frame_len_ * kBatch),
        scaled(fx.frame_len_),
        re(fx.fft_plan_->half * kBatch),
        im(fx.fft_plan_->half * kBatch),
        power(fx.fft_plan_->half * kBatch),
        logs(fx.mel_banks_.size() * kBatch) {}
  std::vector<float> frames;  // prepared samples, one frame after another
  std::vector<float> scaled;  // one frame's samples before pre-emphasis
  std::vector<float> re, im;  // point p of frame b at p * kBatch + b
  std::vector<float> power;   // bin k of frame b at k * kBatch + b
  std::vector<float> logs;    // the batch's rows, row after row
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

FbankExtractor FbankExtractor::with_sample_scale(float scale) && {
  sample_scale_ = scale;
  return std::move(*this);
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

// An AVX2 clone where the processor has it. Not under ThreadSanitizer: it
// instruments the clones' resolver, which runs before its runtime is up.
#if defined(__SANITIZE_THREAD__)
#define PMX_FBANK_CLONES
#else
#define PMX_FBANK_CLONES __attribute__((target_clones("avx2", "default")))
#endif

PMX_FBANK_CLONES void FbankExtractor::batch_features(
    Workspace& ws, const float* const* frames, std::size_t count, std::vector<float>& out) const {
  const FftPlan& plan = *fft_plan_;
  const std::size_t half = plan.half;
  float* re = ws.re.data();
  float* im = ws.im.data();
  if (half > 0) {
    // Window, pack pairs of samples into complex points, in bit-reversed order.
    std::fill(ws.re.begin(), ws.re.end(), 0.0F);
    std::fill(ws.im.begin(), ws.im.end(), 0.0F);
    for (std::size_t b = 0; b < count; ++b) {
      const float* frame = frames[b];
      for (std::size_t i = 0; i + 1 < frame_len_; i += 2) {
        const std::size_t p = plan.bitrev[i / 2] * kBatch + b;
        re[p] = frame[i] * window_[i];
        im[p] = frame[i + 1] * window_[i + 1];
      }
      if (frame_len_ % 2 == 1) {
        re[plan.bitrev[frame_len_ / 2] * kBatch + b] = frame[frame_len_ - 1] * window_[frame_len_ - 1];
      }
    }
    // Radix-2 decimation in time, all frames of the batch side by side.
    for (std::size_t len = 2; len <= half; len <<= 1) {
      const std::size_t h = len / 2;
      const std::size_t step = half / len;
      for (std::size_t start = 0; start < half; start += len) {
        for (std::size_t j = 0; j < h; ++j) {
          const float wr = plan.tw_re[j * step];
          const float wi = plan.tw_im[j * step];
          butterfly(re + (start + j) * kBatch, im + (start + j) * kBatch, re + (start + j + h) * kBatch,
                    im + (start + j + h) * kBatch, wr, wi);
        }
      }
    }
    for (std::size_t k = 0; k < half; ++k) {
      const std::size_t m = k == 0 ? 0 : half - k;
      split_power(re + k * kBatch, im + k * kBatch, re + m * kBatch, im + m * kBatch, plan.post_re[k],
                  plan.post_im[k], ws.power.data() + k * kBatch);
    }
  }
  // Filters over all frames of the batch at once, then the logarithm.
  const std::size_t n_mels = mel_banks_.size();
  for (std::size_t m = 0; m < n_mels; ++m) {
    const MelFilterBank& bank = mel_banks_[m];
    const std::size_t avail = half > bank.start ? half - bank.start : 0;
    const std::size_t n = std::min(bank.weights.size(), avail);
    float sums[kBatch] = {};
    for (std::size_t j = 0; j < n; ++j) accumulate(sums, ws.power.data() + (bank.start + j) * kBatch, bank.weights[j]);
    for (std::size_t b = 0; b < count; ++b) ws.logs[b * n_mels + m] = std::log(std::max(sums[b], kLogFloor));
  }
  out.insert(out.end(), ws.logs.begin(), ws.logs.begin() + static_cast<std::ptrdiff_t>(count * n_mels));
}

// Every frame is prepared by itself, as the models were trained: scaled (to
// 16-bit units unless the extractor says otherwise), dithered when asked (fresh noise in every frame), its own mean
// removed and pre-emphasised within the frame. The loops run over blocks of
// kBatch samples so that they vectorise; the mean is summed in kBatch partial
// sums.
PMX_FBANK_CLONES void FbankExtractor::prepare_frame(const float* __restrict src, float* __restrict scaled,
                                                    float* __restrict frame) const {
  const std::size_t n = frame_len_;
  const std::size_t blocks = n / kBatch * kBatch;
  const float scale = sample_scale_;
  for (std::size_t i = 0; i < blocks; i += kBatch)
    for (std::size_t l = 0; l < kBatch; ++l) scaled[i + l] = src[i + l] * scale;
  for (std::size_t i = blocks; i < n; ++i) scaled[i] = src[i] * scale;
  if (dither_ > 0.0F) add_dither_gaussian(std::span<float>(scaled, n), dither_, normal_);
  if (remove_dc_offset_) {
    float lanes[kBatch] = {};
    for (std::size_t i = 0; i < blocks; i += kBatch)
      for (std::size_t l = 0; l < kBatch; ++l) lanes[l] += scaled[i + l];
    float sum = 0.0F;
    for (const float lane : lanes) sum += lane;
    for (std::size_t i = blocks; i < n; ++i) sum += scaled[i];
    const float mean = sum / static_cast<float>(n);
    for (std::size_t i = 0; i < blocks; i += kBatch)
      for (std::size_t l = 0; l < kBatch; ++l) scaled[i + l] -= mean;
    for (std::size_t i = blocks; i < n; ++i) scaled[i] -= mean;
  }
  const float c = preemph_coeff_ > 0.0F ? preemph_coeff_ : 0.0F;
  frame[0] = scaled[0] - c * scaled[0];
  std::size_t i = 1;
  for (; i + kBatch <= n; i += kBatch)
    for (std::size_t l = 0; l < kBatch; ++l) frame[i + l] = scaled[i + l] - c * scaled[i + l - 1];
  for (; i < n; ++i) frame[i] = scaled[i] - c * scaled[i - 1];
}

FeatureMatrix FbankExtractor::frame_features(std::span<const float> samples) const {
  const std::size_t frames = frame_count(samples.size());
  std::vector<float> rows;
  rows.reserve(frames * mel_banks_.size());
  Workspace ws(*this);
  const float* batch[kBatch];
  for (std::size_t t = 0; t < frames; t += kBatch) {
    const std::size_t count = std::min(kBatch, frames - t);
    for (std::size_t b = 0; b < count; ++b) {
      float* frame = ws.frames.data() + b * frame_len_;
      prepare_frame(samples.data() + (t + b) * frame_shift_, ws.scaled.data(), frame);
      batch[b] = frame;
    }
    batch_features(ws, batch, count, rows);
  }
  log::emit(log::Level::Trace, kTarget, "Fbank 特征提取完成: {} 帧 x {} 维", frames, mel_banks_.size());
  return FeatureMatrix(frames, mel_banks_.size(), std::move(rows));
}

std::expected<FeatureMatrix, std::string> FbankExtractor::compute_owned(std::vector<float> samples) const {
  if (samples.size() < frame_len_ || frame_len_ == 0) return std::unexpected(std::string("音频太短，无法提取特征"));
  return frame_features(samples);
}

FeatureMatrix FbankExtractor::compute_frames(std::span<const float> samples) const {
  return frame_features(samples);
}

}  // namespace pmx::transcribe_core
