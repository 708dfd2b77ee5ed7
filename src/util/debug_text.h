// Debug forms of texts: a text in double quotes with backslash escapes.
#pragma once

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

}  // namespace qavrel
