#pragma once
// config.yaml of a punctuation model directory: only model_conf.punc_list is
// read (or a punc_list beside model_conf, as earlier configurations have it),
// other keys are ignored.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pmx::transcribe_core::punctuation {

// The punc_list entries in order (an entry's class id is its position); the
// error is the reader's description alone.
std::expected<std::vector<std::string>, std::string> parse_punc_list(std::string_view yaml_text);

}  // namespace pmx::transcribe_core::punctuation
