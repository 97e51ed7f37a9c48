/*
 * Parses JSON text strictly and reads records out of the result, handing failures back as message
 * strings. parse_strict turns both the parser's exceptions and those thrown from its own callback
 * into such strings. RecordReader takes a record's fields one at a time through next, noting the
 * keys asked for, until finish compares those keys or the element count with what the record
 * holds. The describing functions supply the wording.
 */
#include "common/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "common/log_text.hpp"

namespace pmx::json {
namespace {

struct DuplicateKey {
  std::string key;
};

struct TooDeep {};


std::string strip_exception_prefix(std::string_view what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the message.
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

Read<Json> parse_strict(std::string_view text) {
  // One key set per object still open, innermost last, so {"a":{"a":1}} passes while {"a":1,"a":2}
  // fails at the second key.
  std::vector<std::unordered_set<std::string>> open_objects;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Returning false would only drop the value and let parsing go on, so the callback throws to
    // stop it. The outermost value has depth 0, so depths 0 to 511 pass.
    if (depth >= kMaxDepth) throw TooDeep{};
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) throw DuplicateKey{parsed.get<std::string>()};
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(fmt::format("duplicate field `{}`", dup.key));
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_text());
  } catch (const Json::exception& e) {
    return std::unexpected(strip_exception_prefix(e.what()));
  }
}

std::string too_deep_text() {
  return fmt::format("the text is nested too deeply (more than {} levels)", kMaxDepth);
}

std::string parse_error_text(const std::exception& error) { return strip_exception_prefix(error.what()); }

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    // The text may be a peer's: redacted before the quoting escapes it.
    case Json::value_t::string:
      // Invalid UTF-8 is replaced because dump's default handler would throw on it, in the middle
      // of building an error message.
      return fmt::format("string {}", Json(log::redact_prefix(v.get_ref<const std::string&>(), SIZE_MAX, {.value = true}).text)
                                          .dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

Read<std::string> read_variant_name(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    auto only = v.begin();
    // Only null may follow the name: {"a":1} fails with "invalid type: integer `1`, expected unit
    // variant".
    if (!only->is_null()) return std::unexpected(invalid_type(*only, "unit variant"));
    return only.key();
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Keeps a reference to the value, and views of the keys passed in later, so both must outlive the
// reader's use. A value of the wrong type is recorded as a failure, not thrown, and finish reports
// it.
RecordReader::RecordReader(const Json& value, std::string_view name, Openness openness)
    : value_(value), name_(name), openness_(openness) {
  if (value.is_array()) positional_ = true;
  else if (!value.is_object()) fail(invalid_type(value, fmt::format("struct {}", name_)));
}

// Null means either a failure or a field that takes its empty or default value; optional and
// defaulted tell the two apart with ok().
const Json* RecordReader::next(std::string_view key, Presence presence) {
  if (!ok()) return nullptr;
  fields_.push_back(key);
  if (positional_) {
    const std::size_t at = index_++;
    if (at < value_.size()) {
      const Json& v = value_[at];
      if (presence == Presence::Optional && v.is_null()) return nullptr;
      return &v;
    }
    // Only a defaulted field may be missing from the end; an optional one needs an explicit null.
    // For a required integer followed by an optional field, [1] fails as invalid length 1, while
    // [1,null] passes.
    if (presence != Presence::Defaulted) {
      fail(fmt::format("invalid length {}, expected struct {} with more elements", value_.size(), name_));
    }
    return nullptr;
  }
  auto it = value_.find(key);
  if (it == value_.end()) {
    if (presence == Presence::Required) fail(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  // A null for a required or defaulted field is passed on, leaving the field type's reader to
  // accept or refuse it.
  if (presence == Presence::Optional && it->is_null()) return nullptr;
  return &*it;
}

std::expected<void, std::string> RecordReader::finish() {
  if (ok()) {
    if (positional_) {
      if (value_.size() > index_) fail(fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
    } else if (openness_ == Closed) {
      // Keys that were asked for but absent are in fields_ too. finish must come after the last
      // field call, or the key of a field not yet read counts as unknown.
      for (auto it = value_.begin(); it != value_.end(); ++it) {
        const std::string& key = it.key();
        if (std::find(fields_.begin(), fields_.end(), key) != fields_.end()) continue;
        fail(fields_.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                             : fmt::format("unknown field `{}`, expected {}", key, one_of(fields_)));
        break;
      }
    }
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace pmx::json
