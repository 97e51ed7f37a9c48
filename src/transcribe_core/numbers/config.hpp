#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pmx::transcribe_core::numbers {

struct NormalizerConfig {
  // Words that are left exactly as written (and block any replacement touching them).
  std::vector<std::string> blacklist;
  // Shortest digit-by-digit run that is rewritten (一二 stays, 一二三 becomes 123).
  std::size_t min_digit_sequence_len = 3;
  // Whether 两 counts as the digit 2 inside digit runs and letter/digit codes.
  bool digit_sequence_allow_liang = false;
  bool mixed_code_allow_liang = false;
};

}  // namespace pmx::transcribe_core::numbers
