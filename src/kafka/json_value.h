// JSON values of configuration maps, as JavaScript hands them over.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qavrel::kafka {

class JsonValue;

using JsonArray = std::vector<JsonValue>;
// std::string compares through char_traits<char>, which orders as unsigned char: the keys are in
// ascending byte order, as the JSON texts of objects require.
using JsonObject = std::map<std::string, JsonValue>;

// Null, a boolean, an integer, a finite float, a string, an array or an object. Integers that fit
// an unsigned 64-bit value are held unsigned; the signed kind holds negative values only, so one
// number has one representation and equality means equal values.
class JsonValue {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT
  // A template so that pointers and integers do not silently become booleans.
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  JsonValue(B b) : v_(b) {}  // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}  // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}  // NOLINT

  static JsonValue null() { return JsonValue(); }
  static JsonValue from_uint64(uint64_t n) { return JsonValue(Tag{}, n); }
  // A non-negative value is held as unsigned.
  static JsonValue from_int64(int64_t n) {
    return n >= 0 ? JsonValue(Tag{}, static_cast<uint64_t>(n)) : JsonValue(Tag{}, n);
  }
  // `d` must be finite: JavaScript's NaN and infinities are refused before they get here.
  static JsonValue from_double(double d) { return JsonValue(Tag{}, d); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_signed() const { return kind() == Kind::Signed; }
  bool is_integer() const { return is_unsigned() || is_signed(); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint64() const { return std::get<uint64_t>(v_); }
  int64_t as_int64() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Same kind and same value; a float never equals an integer (5.0 is not 5).
  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  struct Tag {};
  template <class T>
  JsonValue(Tag, T value) : v_(value) {}

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>
      v_;
};

// librdkafka property name to value; a name occurs once.
using ConfigurationMap = std::map<std::string, JsonValue>;

}  // namespace qavrel::kafka
