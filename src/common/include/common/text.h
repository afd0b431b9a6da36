// The common module (this header is its entry): shared value helpers every other module may use: UTF-8 text
// (text.h), strict JSON reading (json.h), base64, RFC 3339 times and the clock, logging to standard error,
// randomness, the blocking pool with its helper and bounded permits (blocking.h, permits.h). Any thread; blocking.h
// states which thread its work runs on. It owns no state of the station, depends on no other module and never
// touches the register, the network or a file.
//
// Text helpers shared by every module. All functions take and return UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor {

// Length in UTF-16 code units: a character of 1-3 UTF-8 bytes counts 1, one of 4 bytes counts 2.
// REQUIRES: `text` is valid UTF-8 (every length limit on user text is applied to decoded JSON strings).
std::size_t utf16_length(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
// REQUIRES: valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// Replaces invalid UTF-8 sequences by U+FFFD (one per maximal invalid subpart).
std::string to_utf8_lossy(std::string_view bytes);

// ASCII-only lower-casing; other bytes are left as they are.
std::string ascii_lower(std::string_view text);

// Header-value text: every byte is visible ASCII (0x20-0x7E) or a horizontal tab.
bool is_visible_ascii(std::string_view text);

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace vantor
