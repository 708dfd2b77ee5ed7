// JSON string literals, shared by the configuration texts and the log lines.
#pragma once

#include <string>
#include <string_view>

namespace qavrel {

// Appends `text` as a JSON string: a double quote and a backslash get a backslash; backspace, form
// feed, line feed, carriage return and tab are written \b \f \n \r \t; every other byte below 0x20
// as \u00xx in lowercase hex; everything else, DEL and non-ASCII included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace qavrel
