/*
 * Converts text between one byte per character and UTF-8, taking each byte's value as its code
 * point. StoredText decodes the whole input first, so malformed input comes back unchanged and a
 * code point above 0xFF refuses the entire text. ShownText cannot fail.
 */
#include "support/latin1.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace support {

namespace {

// The code points of `s`, or false when it is not valid UTF-8 (overlong forms and
// surrogates included).
bool DecodeUtf8(const std::string& s, std::vector<uint32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    int more;
    uint32_t cp;
    if (c < 0x80) {
      more = 0;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are excluded because they could only begin overlong forms.
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end, keeping the reads of s[i + m] in bounds.
    if (more > 0 && i + static_cast<size_t>(more) >= s.size()) return false;
    for (int m = 1; m <= more; ++m) {
      uint8_t d = static_cast<uint8_t>(s[i + m]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to
    // 0x110000.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.push_back(cp);
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

}  // namespace

std::string ShownText(const std::string& stored) {
  std::string out;
  for (char ch : stored) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // For example, 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Result<std::string> StoredText(const std::string& utf8) {
  std::vector<uint32_t> points;
  if (!DecodeUtf8(utf8, points)) return utf8;  // not UTF-8: the bytes as they were given
  std::string stored;
  for (uint32_t cp : points) {
    if (cp > 0xFF) {
      // DecodeUtf8 caps cp at six hex digits, so the message needs at most 54 characters.
      char buf[64];
      std::snprintf(buf, sizeof buf, "the character U+%04X cannot be stored (Latin-1 only)",
                    static_cast<unsigned>(cp));
      return Refused{buf};
    }
    stored += static_cast<char>(cp);
  }
  return stored;
}

}  // namespace support
