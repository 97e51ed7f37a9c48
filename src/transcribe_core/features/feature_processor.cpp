/*
 * Stacks neighbouring input frames into wider rows, then shifts and scales their columns with two
 * vectors read from a text file. create() loads and checks those vectors; process() asks
 * needed_input() which input rows the output needs and passes them to process_range(), which does
 * the work. A caller that holds only part of the input can take the same two steps itself, but
 * must give both the same total input_frames, because the repetition of the last frame depends on
 * it. The processing methods are const and change no member.
 */
#include "transcribe_core/features/feature_processor.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/log.hpp"
#include "transcribe_core/model/tokens.hpp"

namespace pmx::transcribe_core {

namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::feature_processor";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Decimal notation with optional sign, fraction and exponent; nothing else.
std::expected<float, std::string> parse_float(std::string_view piece) {
  std::string_view body = piece;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  float value = 0.0F;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The end check refuses a number followed by other text: from 1.5x, from_chars would read 1.5
  // and report success.
  if (body.empty() || body.front() == '+' || ec == std::errc::invalid_argument || end != body.data() + body.size()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  // from_chars leaves value unchanged on this error, so returning it would turn 1e99 into 0.
  if (ec == std::errc::result_out_of_range) {
    // Out of range reads as infinity or zero, like a plain float parse.
    return std::strtof(std::string(piece).c_str(), nullptr);
  }
  // from_chars also reads "inf"/"nan"; the am.mvn format is decimal only.
  for (char c : body) {
    if (std::isalpha(static_cast<unsigned char>(c)) && c != 'e' && c != 'E')
      return std::unexpected(std::string("invalid float literal"));
  }
  return value;
}

}  // namespace

// Text outside the brackets is ignored, so "<Tag> 0 [ 1 2 ]" gives {1, 2}. Empty brackets give an
// empty vector, and one unreadable piece fails the whole line.
std::expected<std::vector<float>, std::string> parse_kaldi_vector(std::string_view line) {
  const auto open = line.find('[');
  if (open == std::string_view::npos) return std::unexpected(std::string("未找到 '[' "));
  const auto close = line.rfind(']');
  if (close == std::string_view::npos) return std::unexpected(std::string("未找到 ']' "));
  // Without this check, close - open - 1 below would wrap around for a line such as "] [".
  if (close <= open) return std::unexpected(std::string("方括号位置错误"));

  std::vector<float> values;
  std::string_view body = line.substr(open + 1, close - open - 1);
  std::size_t i = 0;
  while (i < body.size()) {
    while (i < body.size() && is_space(body[i])) ++i;
    std::size_t j = i;
    while (j < body.size() && !is_space(body[j])) ++j;
    if (j > i) {
      auto value = parse_float(body.substr(i, j - i));
      if (!value) return std::unexpected(fmt::format("解析数值失败: {}", value.error()));
      values.push_back(*value);
    }
    i = j;
  }
  return values;
}

// Raises zero to 1 where create() reports an error. output_frames() divides by lfr_n_, and lfr_m_
// - 1 would wrap at zero.
FeatureProcessor::FeatureProcessor(std::vector<float> mean, std::vector<float> var, std::size_t lfr_m,
                                   std::size_t lfr_n)
    : mean_(std::move(mean)), var_(std::move(var)), lfr_m_(std::max<std::size_t>(lfr_m, 1)),
      lfr_n_(std::max<std::size_t>(lfr_n, 1)) {}

std::expected<FeatureProcessor, std::string> FeatureProcessor::create(const std::filesystem::path& cmvn_path,
                                                                      std::size_t lfr_m, std::size_t lfr_n) {
  log::debug(kTarget, "初始化特征处理器: lfr_m={}, lfr_n={}, cmvn_file={:?}", lfr_m, lfr_n, cmvn_path.string());
  // A broken config.yaml must not divide by zero later on.
  if (lfr_m == 0 || lfr_n == 0) return std::unexpected(std::string("lfr_m and lfr_n must be greater than 0"));
  auto bytes = read_utf8_file(cmvn_path);
  if (!bytes) return std::unexpected(fmt::format("读取 am.mvn 失败: {}", bytes.error()));
  const std::string_view text(*bytes);

  std::vector<std::string_view> tagged;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    // A last line without a newline ends at the text size, which moves pos past it and ends the
    // loop.
    if (nl == std::string_view::npos) nl = text.size();
    const auto line = text.substr(pos, nl - pos);
    if (line.find("<LearnRateCoef>") != std::string_view::npos) tagged.push_back(line);
    pos = nl + 1;
  }
  if (tagged.size() < 2)
    return std::unexpected(fmt::format("am.mvn 格式错误：需要2个 LearnRateCoef 块，实际: {}", tagged.size()));
  // Only the order tells the two vectors apart: the first tagged line is the mean, the second the
  // variance, and later ones are ignored.
  auto mean = parse_kaldi_vector(tagged[0]);
  if (!mean) return std::unexpected(std::move(mean.error()));
  auto var = parse_kaldi_vector(tagged[1]);
  if (!var) return std::unexpected(std::move(var.error()));
  if (mean->size() != var->size())
    return std::unexpected(fmt::format("CMVN 参数维度不匹配: mean={}, var={}", mean->size(), var->size()));
  log::emit(log::Level::Trace, kTarget, "CMVN 参数加载: mean 维度={}, var 维度={}", mean->size(), var->size());
  log::emit(log::Level::Trace, kTarget, "CMVN 参数加载成功，维度: {}", mean->size());
  return FeatureProcessor(std::move(*mean), std::move(*var), lfr_m, lfr_n);
}

// Rounds up, so a partial last step still gives a frame: 10 inputs with lfr_n 6 give (10 + 5) / 6
// = 2. No input gives 0.
std::size_t FeatureProcessor::output_frames(std::size_t input_frames) const {
  return (input_frames + lfr_n_ - 1) / lfr_n_;
}

// Output frame t is centred on input t * lfr_n. With lfr_m 7, lfr_n 6 and 100 inputs, range {1, 2}
// has left = 3, a = 6 - 3 = 3 and b = 13 - 3 = 10, so it needs the seven rows 3 to 9. Range {0, 1}
// is cut at the start and needs only rows 0 to 3.
FrameRange FeatureProcessor::needed_input(std::size_t input_frames, FrameRange range) const {
  if (range.start >= range.end) return {0, 0};
  const std::size_t left = (lfr_m_ - 1) / 2;
  const std::size_t first_pos = range.start * lfr_n_;
  const std::size_t a = first_pos > left ? first_pos - left : 0;
  const std::size_t last_reach = (range.end - 1) * lfr_n_ + lfr_m_;  // before subtracting left
  const std::size_t b = std::min(input_frames, last_reach > left ? last_reach - left : 0);
  // A range beyond the last output frame can put a past input_frames; the max then gives an empty
  // range, not a reversed one.
  return {a, std::max(a, b)};
}

FeatureMatrix FeatureProcessor::process_range(FeatureRows rows, std::size_t input_frames, FrameRange frames) const {
  if (!(frames.start <= frames.end && frames.end <= output_frames(input_frames))) {
    throw std::logic_error(
        "assertion failed: frames.start <= frames.end && frames.end <= self.output_frames(input_frames)");
  }
  const FrameRange need = needed_input(input_frames, frames);
  if (rows.rows() != need.end - need.start) {
    throw std::logic_error(fmt::format("process_range: expected {} input rows, got {}", need.end - need.start,
                                       rows.rows()));
  }
  const std::size_t d = rows.cols;
  const std::size_t width = lfr_m_ * d;
  const std::size_t left = (lfr_m_ - 1) / 2;
  // Columns beyond the shorter vector keep their stacked values, and no index runs past mean_ or
  // var_.
  const std::size_t normalised = std::min({width, mean_.size(), var_.size()});
  const std::size_t out_rows = frames.end - frames.start;
  // Appended row by row into reserved memory: every value is written once,
  // with no zero fill of the whole (large) array first.
  std::vector<float> data;
  data.reserve(out_rows * width);
  for (std::size_t i = 0; i < out_rows; ++i) {
    const std::size_t t = frames.start + i;
    for (std::size_t k = 0; k < lfr_m_; ++k) {
      const std::size_t pos = t * lfr_n_ + k;
      // Positions before the first frame repeat it: with lfr_m 7, output frame 0 stacks inputs 0,
      // 0, 0, 0, 1, 2, 3. The min below repeats the last frame in the same way.
      std::size_t j = pos > left ? pos - left : 0;
      // input_frames - 1 cannot wrap here: with no input, output_frames() is 0 and the check above
      // admits only an empty range, so this loop never runs.
      j = std::min(j, input_frames - 1);
      // rows begins at input row need.start, so the absolute index j has to be made relative to
      // it.
      const auto src = rows.row(j - need.start);
      data.insert(data.end(), src.begin(), src.end());
    }
    float* dst = data.data() + i * width;
    // The mean is added and the variance multiplied, exactly as stored: 5 with mean -3 and var 0.5
    // becomes 1.
    for (std::size_t c = 0; c < normalised; ++c) dst[c] = (dst[c] + mean_[c]) * var_[c];
  }
  return FeatureMatrix(out_rows, width, std::move(data));
}

// The view points into the by-value parameter, which lives until process_range() has built its own
// array.
FeatureMatrix FeatureProcessor::process(FeatureMatrix features) const {
  const std::size_t n = features.rows();
  const FrameRange all{0, output_frames(n)};
  const FrameRange need = needed_input(n, all);
  return process_range(FeatureRows::of(features, need.start, need.end - need.start), n, all);
}

}  // namespace pmx::transcribe_core
