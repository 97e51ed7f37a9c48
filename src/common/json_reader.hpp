#pragma once
// The strict JSON reader every record of the program goes through: settings
// files, command arguments, model files, peer replies. Rules:
//  - duplicate keys fail when reading text (parse_strict);
//  - required / optional (absent or null) / defaulted fields; null only for optional;
//  - unknown keys skipped, except in closed records;
//  - strict types: an integer field refuses 1.0 and 1.5, an unsigned one refuses
//    negatives; a string field refuses numbers, and so on;
//  - enums read from "name" or {"name":null};
//  - records may be given as positional arrays in declaration order, trailing
//    defaulted fields omitted;
//  - the first failure fails the whole read.
// Error texts follow the usual "invalid type: {}, expected {}" style.
#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pmx::json {

using Json = nlohmann::ordered_json;
template <class T>
using Read = std::expected<T, std::string>;

// Deepest nesting of arrays and objects any text may have: outside input
// must not exhaust the stack of the code that walks what was parsed.
inline constexpr int kMaxDepth = 512;

// Parses text, refusing duplicate keys in any object ("duplicate field `k`")
// and nesting deeper than kMaxDepth.
Read<Json> parse_strict(std::string_view text);

// Parses outside text that keeps the usual JSON rules for duplicate keys (the
// last one wins), refusing nesting deeper than kMaxDepth. Any nlohmann flavour.
template <class J = Json>
Read<J> parse_bounded(std::string_view text);

// "integer `1`", "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

template <class T>
struct Traits;  // static Read<T> read(const Json&);

template <class T>
Read<T> read(const Json& value) {
  return Traits<T>::read(value);
}

// Parses text strictly and reads a T from it.
template <class T>
Read<T> read_text(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read<T>(*parsed);
}

std::string too_deep_text();
std::string parse_error_text(const std::exception& error);

template <class J>
Read<J> parse_bounded(std::string_view text) {
  struct TooDeep {};
  auto callback = [](int depth, typename J::parse_event_t, J&) {
    if (depth >= kMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_text());
  } catch (const typename J::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

// ---- scalars -------------------------------------------------------------

template <>
struct Traits<std::string> {
  static Read<std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

// A file-system path. A NUL would cut the path short for the system while every
// check made before saw the whole text, so it is refused here, first.
template <>
struct Traits<std::filesystem::path> {
  static Read<std::filesystem::path> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a path"));
    const auto& text = v.get_ref<const std::string&>();
    if (text.find('\0') != std::string::npos) return std::unexpected(invalid_value(v, "a path without NUL characters"));
    return std::filesystem::path(text);
  }
};

template <>
struct Traits<bool> {
  static Read<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct Traits<Json> {
  static Read<Json> read(const Json& v) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return "usize";
  else return "isize";
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Traits<T> {
  static Read<T> read(const Json& v) {
    constexpr auto name = integer_name<T>();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {  // signed storage: negative, or built in code
      const auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
        return static_cast<T>(s);
      } else {
        if (s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(invalid_value(v, name));
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return std::unexpected(invalid_value(v, name));
        return static_cast<T>(s);
      }
    }
    return std::unexpected(invalid_type(v, name));
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Traits<T> {
  static Read<T> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, sizeof(T) == 4 ? "f32" : "f64"));
    return v.get<T>();
  }
};

// ---- containers ----------------------------------------------------------

template <class T>
struct Traits<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = json::read<T>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct Traits<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = json::read<T>(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// A JSON object read as a map of string keys to T (keys kept in sorted order).
template <class T>
struct Traits<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      auto r = json::read<T>(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(key, std::move(*r));
    }
    return out;
  }
};

// ---- enumerations ----------------------------------------------------------
// Specialise EnumNames<E> with
//   static constexpr std::string_view type_name = "...";
//   static constexpr std::array<std::string_view, N> names = {...};  // index = value
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
  EnumNames<E>::type_name;
};

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// Reads a variant name from "name" or {"name":null}.
Read<std::string> read_variant_name(const Json& v);

template <NamedEnum E>
struct Traits<E> {
  static Read<E> read(const Json& v) {
    auto name = read_variant_name(v);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto e = enum_from_name<E>(*name)) return *e;
    const auto& names = EnumNames<E>::names;
    return std::unexpected(unknown_variant(*name, std::span<const std::string_view>(names.data(), names.size())));
  }
};

// ---- records ---------------------------------------------------------------
// Reads one record field by field in declaration order, from an object or a
// positional array; the first failure sticks and later calls do nothing.
//
//   RecordReader r(value, "ModelConfig", RecordReader::Closed);
//   r.required("id", out.id);
//   r.optional("note", out.note);
//   r.defaulted("enabled", out.enabled, true);
//   if (auto done = r.finish(); !done) return std::unexpected(done.error());
class RecordReader {
 public:
  enum Openness { Open, Closed };
  RecordReader(const Json& value, std::string_view name, Openness openness = Open);

  template <class T>
  void required(std::string_view key, T& out) {
    if (const Json* v = next(key, Presence::Required)) assign(*v, out);
  }
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    const Json* v = next(key, Presence::Optional);
    if (!v) {
      if (ok()) out.reset();
      return;
    }
    assign(*v, out);
  }
  template <class T, class U>
  void defaulted(std::string_view key, T& out, U&& fallback) {
    const Json* v = next(key, Presence::Defaulted);
    if (!v) {
      if (ok()) out = std::forward<U>(fallback);
      return;
    }
    assign(*v, out);
  }

  bool ok() const { return !error_.has_value(); }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  // Checks what is left over (unknown keys of a closed record, extra array
  // elements) and returns the first failure.
  std::expected<void, std::string> finish();
  // finish(), then hands back the record that was read into.
  template <class T>
  Read<std::remove_cvref_t<T>> finish(T&& record) {
    if (auto done = finish(); !done) return std::unexpected(std::move(done.error()));
    return std::forward<T>(record);
  }

 private:
  enum class Presence { Required, Optional, Defaulted };
  const Json* next(std::string_view key, Presence presence);
  template <class T>
  void assign(const Json& v, T& out) {
    auto r = json::read<T>(v);
    if (r) out = std::move(*r);
    else fail(std::move(r.error()));
  }

  const Json& value_;
  std::string name_;
  Openness openness_;
  bool positional_ = false;
  std::size_t index_ = 0;
  std::vector<std::string_view> fields_;
  std::optional<std::string> error_;
};

}  // namespace pmx::json
