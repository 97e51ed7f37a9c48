// End-to-end examples through the process-wide normaliser: each row is the
// whole input and the whole output.
#include <gtest/gtest.h>

#include <string>

#include "transcribe_core/numbers/numbers.hpp"

namespace pmx::transcribe_core::numbers {
namespace {

struct Example {
  std::string input;
  std::string expected;
};

// googletest finds this overload by argument-dependent lookup and uses it to name the parameter,
// so a failing row prints as 三点半 -> 3:30 instead of as raw bytes.
void PrintTo(const Example& e, std::ostream* os) { *os << e.input << " -> " << e.expected; }

class NormalizeExamples : public testing::TestWithParam<Example> {};

// The rows share one process-wide object, so they also rely on normalize giving the same answer
// whatever was rewritten before; a row must not need another row to run first.
TEST_P(NormalizeExamples, RewritesNumbers) {
  EXPECT_EQ(NUMBER_NORMALIZER->normalize(GetParam().input), GetParam().expected);
}

// Rows whose output equals the input matter as much as the rewrites: they pin where the normaliser
// has to hold back. Context decides many of them. 三点 alone stays, while 下午三点 becomes 下午3点. 三点五分 is
// the decimal 3.5分, but after 下午 it is the time 3:05. 三万 keeps its unit as 3万, yet 三万五 is written
// out as 35000, with the five taken as thousands. 一二 is left alone and 一二三 becomes 123. When
// adding a rewrite, add its nearest unchanged neighbour too.
INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeExamples,
    testing::Values(
        // Times.
        Example{"下午三点", "下午3点"}, Example{"三点", "三点"}, Example{"明天一点", "明天一点"},
        Example{"明天两点", "明天2点"}, Example{"三点半", "3:30"}, Example{"三点十五分", "3:15"},
        Example{"晚上八点零五", "晚上8:05"}, Example{"三点零五", "3.05"}, Example{"三点钟", "3点钟"},
        Example{"二十五点", "二十五点"}, Example{"下午三点五分", "下午3:05"}, Example{"周三下午两点开会", "周三下午2点开会"},
        Example{"星期天三点", "星期天3点"}, Example{"三点十五分钟", "三点十五分钟"},
        // Dates.
        Example{"二零二四年五月一日", "2024年5月1日"}, Example{"二零二四年", "2024年"},
        Example{"五月一号", "5月1号"}, Example{"五月", "五月"},
        // Addresses and codes.
        Example{"一九二点一六八点一点一", "192.168.1.1"},
        Example{"一百九十二点一百六十八点一点一", "一百九十二点一百六十八点一点一"},
        Example{"A三五", "A35"}, Example{"AB一", "AB一"}, Example{"A两B", "A两B"},
        Example{"幺三八零零", "13800"}, Example{"一二", "一二"}, Example{"负一二三", "负123"},
        // Rates and fractions.
        Example{"百分之五十", "50%"}, Example{"百分之三点五", "3.5%"}, Example{"百分之点五", "0.5%"},
        Example{"百分之一百五", "150%"}, Example{"负百分之五", "-5%"}, Example{"千分之三", "3‰"},
        Example{"三分之一", "1/3"}, Example{"一百分之五", "5/100"},
        // Decimals.
        Example{"三点五", "3.5"}, Example{"负三点五", "-3.5"}, Example{"三点五万", "3.5万"},
        Example{"三点五分", "3.5分"}, Example{"一点一滴", "一点一滴"},
        Example{"五点一刻", "五点一刻"}, Example{"两点二刻", "两点二刻"}, Example{"下午三点三刻到", "下午三点三刻到"},
        // Measures.
        Example{"三分十五秒", "3分15秒"}, Example{"三十六度五", "36.5度"}, Example{"三块五", "3块5"},
        Example{"一米八", "1米8"}, Example{"三公里", "3公里"}, Example{"两小时", "2小时"},
        Example{"一块", "一块"}, Example{"三十公里", "30公里"}, Example{"十公斤", "10公斤"},
        // Abbreviated and full numbers.
        Example{"三万五", "35000"}, Example{"负三万五", "-35000"}, Example{"一千二百", "1200"},
        Example{"二十三", "23"}, Example{"负二十三", "-23"}, Example{"三万", "3万"},
        Example{"三十五万", "35万"}, Example{"一百二十万亿", "120万亿"}, Example{"一亿两千万", "120000000"},
        Example{"三万五千", "35000"}, Example{"一百五十千米", "150千米"}, Example{"一二三", "123"},
        Example{"三", "三"}, Example{"三百六十五天", "365天"},
        // Text around numbers, weekdays and nothing at all.
        Example{"", ""}, Example{"没有数字的句子。", "没有数字的句子。"}, Example{"星期三开会", "星期三开会"},
        Example{"他跑了三公里，用了二十三分钟。", "他跑了3公里，用了23分钟。"}));

}  // namespace
}  // namespace pmx::transcribe_core::numbers
