/*
 * Turns JSON values into the text that librdkafka takes as property values.
 * stringify_configuration_map keeps a top-level string as it is and sends other values through
 * append_compact_json, which calls itself for nested arrays and objects and hands numbers to
 * append_integer or append_float. The append functions write to the end of the caller's string, so
 * nested values land in place.
 */
#include "kafka/configuration_strings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "util/json_string.h"

namespace qavrel::kafka {

namespace {

// The shortest round-trip digits of a positive finite value and the decimal exponent of the first
// digit (value = 0.d1d2... * 10^point).
struct ShortestDigits {
  std::string digits;
  int point = 0;
};

// Drops the point from the mantissa and counts the exponent from before the first digit, hence the
// + 1: 1234.5 prints as "1.2345e+03" and gives digits "12345" and point 4. The value must be
// positive, or the sign would end up among the digits.
ShortestDigits shortest_digits(double positive) {
  // Scientific form without a precision is the shortest text that reads back exactly, the nearest
  // one when several have that length: "1.2345e+20", "5e+09".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, positive, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double in scientific form
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  out.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return out;
}

template <class T>
void append_integer(std::string& out, T n) {
  // The longest 64-bit values, such as 18446744073709551615, take 20 characters, and to_chars
  // writes no terminator.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // Never built from JavaScript input; written as JSON writers write it.
    out += "null";
    return;
  }
  // signbit also sees the sign of -0.0, which a test for value < 0 would miss.
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return;
  }
  const auto [digits, p] = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(digits.size());
  const int k = p - length;  // exponent of the last digit
  // With k at 0 or above the value is whole and k zeros fill it up: 5e9 has digits "5", p 10 and k
  // 9. 1234.5 has p 4 and k -1, so the next branch puts the point after four digits.
  if (k >= 0 && p <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (p > 0 && p <= 16) {
    out.append(digits, 0, static_cast<size_t>(p));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(p));
  } else if (p > -5 && p <= 0) {
    // 0.00015 has digits "15" and p -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-p), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // One digit stands before the point here, so the exponent is one less than p: 1.5e-7 has p -6.
    append_integer(out, p - 1);
  }
}

}  // namespace

std::string float_text(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_compact_json(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case JsonValue::Kind::Unsigned: append_integer(out, value.as_uint64()); return;
    case JsonValue::Kind::Signed: append_integer(out, value.as_int64()); return;
    case JsonValue::Kind::Float: append_float(out, value.as_double()); return;
    case JsonValue::Kind::String: append_json_string(out, value.as_string()); return;
    case JsonValue::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Keys come out in the order as_object yields them; nothing is sorted here.
      for (const auto& [key, element] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_compact_json(out, element);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string compact_json(const JsonValue& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

// Taken by value so that strings can be moved out of the map. Only a top-level string goes without
// quotes: abc stays abc, but an array holding it becomes ["abc"].
std::map<std::string, std::string> stringify_configuration_map(ConfigurationMap map) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : map) {
    std::string text;
    if (value.is_string()) {
      text = std::move(value.as_string());
    } else {
      append_compact_json(text, value);
    }
    out.emplace(name, std::move(text));
  }
  return out;
}

}  // namespace qavrel::kafka
