// Debug forms of texts: a text in double quotes with backslash escapes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qavrel {

// Appends `text` in double quotes. A double quote or backslash gets a backslash; tab, carriage
// return, line feed and NUL are written \t \r \n \0; other control characters \u{hex}.
void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

// The text shown for one entry's value: the value itself, or a stand-in.
using ShownValue = std::string_view (*)(std::string_view name, std::string_view value);

// {"name": "value", ...}: every entry, names and values quoted as above, in the map's order; with
// `shown`, each value is written as it says.
std::string debug_map_text(const std::map<std::string, std::string>& map, ShownValue shown = nullptr);

}  // namespace qavrel
