#include "util/utf8.h"

#include <cstddef>

namespace qavrel {

namespace {

// Length of the well-formed sequence starting at `pos`; when ill-formed, 0 with `maximal_subpart`
// set to the number of bytes that form the longest valid prefix (at least 1).
size_t sequence_length(std::string_view s, size_t pos, size_t& maximal_subpart) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;

  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (lead == 0xF0) {
    need = 3, lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    maximal_subpart = 1;
    return 0;
  }

  for (size_t k = 1; k <= need; ++k) {
    const unsigned char want_lo = k == 1 ? lo : 0x80;
    const unsigned char want_hi = k == 1 ? hi : 0xBF;
    if (pos + k >= s.size() || byte(pos + k) < want_lo || byte(pos + k) > want_hi) {
      maximal_subpart = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t pos = 0; pos < bytes.size();) {
    size_t bad = 0;
    const size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    size_t bad = 0;
    const size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) {
      out += kReplacementCharacter;
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

// Unicode White_Space, the set that trimming of log texts removes.
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t first = text.size(), last = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    if (!is_white_space(c)) {
      if (first == text.size()) first = pos;
      last = pos + len;
    }
    pos += len;
  }
  return first == text.size() ? std::string_view() : text.substr(first, last - first);
}

}  // namespace qavrel
