/*
 * Measures, checks, trims and repairs UTF-8 text. Checking, trimming and repair share one strict
 * decoder, which reports either a character's byte length or how many bad bytes to step over. The
 * UTF-16 count looks at lead bytes alone, so it relies on input that was checked before. No state
 * is kept between calls.
 */
#include "common/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace vantor {
namespace {

// Decodes one scalar value at `i`. Returns its byte length, or 0 when the bytes there are not well-formed; then
// `*invalid` (when given) receives the length of the maximal invalid subpart at `i` (at least 1), as the U+FFFD
// substitution practice counts it.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out, std::size_t* invalid = nullptr) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // Range for the second byte. Some lead bytes narrow it: E0 and F0 to shut out overlongs, ED
  // surrogates, F4 values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    if (invalid) *invalid = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A position past the end reads as 0, which fails the range test, so a truncated character
    // needs no check of its own.
    const auto b = i + k < s.size() ? static_cast<std::uint8_t>(s[i + k]) : 0;
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
      // The k bytes before the mismatch form one bad unit: E7 99 followed by 'b' gives 2, and 'b'
      // is then decoded afresh.
      if (invalid) *invalid = k;
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return len;
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    // Continuation bytes add nothing. A lead byte from F0 up starts a character above U+FFFF,
    // which needs a surrogate pair.
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = decode_one(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = decode_one(text, begin, cp);
    if (len == 0 || !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    // The character found by stepping back must reach exactly to end; otherwise the tail is
    // malformed and stays.
    if (decode_one(text, start, cp) != end - start) break;
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t invalid = 0;
    if (const std::size_t len = decode_one(bytes, i, cp, &invalid)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

}  // namespace vantor
