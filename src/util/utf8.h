// Lossy UTF-8: texts from C libraries made safe to hand to JavaScript as strings.
#pragma once

#include <string>
#include <string_view>

namespace qavrel {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal subpart of an ill-formed sequence with one U+FFFD (the substitution
// practice that Unicode recommends and that browsers and most lossy decoders follow), so
// "\xE2\x82" becomes one replacement character while "\xC0\x80" becomes two.
std::string utf8_lossy(std::string_view bytes);

// `text` without leading and trailing Unicode white space; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace qavrel
