// Throughput of the number normaliser on about 1 MB of mixed Chinese
// transcript text: once as transcript segments (how the program calls it) and
// once as a single call. Reference: decoding the same text into character
// tokens and copying it, the least any normaliser has to do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe_core/numbers/numbers.hpp"
#include "transcribe_core/numbers/token.hpp"

namespace {

using namespace pmx::transcribe_core::numbers;

constexpr std::size_t kTargetBytes = 1 << 20;

// Sentences of the kind a recogniser produces, with and without numbers.
const std::vector<std::string>& sentences() {
  static const std::vector<std::string> pool = {
      "我们下午三点五分在会议室开会，请大家准时参加。",
      "今年的营业额增长了百分之三点五，比去年多了三万五千元。",
      "二零二四年五月一日是劳动节，放假三天。",
      "他跑了三公里，用了二十三分钟，心率一百五十。",
      "服务器地址是一九二点一六八点一点一，端口八零八零。",
      "请拨打幺三八零零一三八零零零联系客服。",
      "这个问题我们已经讨论过很多次了，大家还有什么意见吗？",
      "温度是三十六度五，没有发烧，可以正常上班。",
      "这件衣服三块五，那件一百二十块，一共一百二十三块五。",
      "大概有三分之一的人同意，负责人说还要再想想。",
      "明天两点我们去机场接客户，航班号是CA一二三四。",
      "好的，那就这样吧，谢谢大家，我们下次再聊。",
      "人口大约一亿两千万，面积三十七万平方公里。",
      "第一季度的利润率是千分之八，成本下降了百分之五十。",
      "晚上八点零五分出发，大约两小时后到达。",
      "我觉得这个方案还需要再完善一下，尤其是细节部分。",
  };
  return pool;
}

// Deterministic mix of the pool, split into segments of one to three sentences.
std::vector<std::string> make_segments() {
  std::vector<std::string> segments;
  std::uint32_t state = 12345;
  std::size_t total = 0;
  while (total < kTargetBytes) {
    std::string segment;
    state = state * 1664525u + 1013904223u;
    const std::size_t count = 1 + (state >> 16) % 3;
    for (std::size_t k = 0; k < count; ++k) {
      state = state * 1664525u + 1013904223u;
      segment += sentences()[(state >> 16) % sentences().size()];
    }
    total += segment.size();
    segments.push_back(std::move(segment));
  }
  return segments;
}

const std::vector<std::string>& segments() {
  static const std::vector<std::string> s = make_segments();
  return s;
}

const std::string& whole_text() {
  static const std::string text = [] {
    std::string t;
    for (const auto& s : segments()) t += s;
    return t;
  }();
  return text;
}

void BM_NormalizeSegments(benchmark::State& state) {
  const auto& normalizer = *NUMBER_NORMALIZER;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& segment : segments()) {
      auto out = normalizer.normalize(segment);
      benchmark::DoNotOptimize(out);
      bytes += segment.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NormalizeSegments)->Unit(benchmark::kMillisecond);

void BM_NormalizeWholeText(benchmark::State& state) {
  const auto& normalizer = *NUMBER_NORMALIZER;
  const auto& text = whole_text();
  for (auto _ : state) {
    auto out = normalizer.normalize(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeWholeText)->Unit(benchmark::kMillisecond);

void BM_TokenizeAndCopyReference(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& segment : segments()) {
      auto tokens = tokenize(segment);
      std::string copy(segment);
      benchmark::DoNotOptimize(tokens);
      benchmark::DoNotOptimize(copy);
      bytes += segment.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_TokenizeAndCopyReference)->Unit(benchmark::kMillisecond);

}  // namespace
