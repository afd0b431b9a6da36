/*
 * Pins the UTF-8 helpers to byte-level cases for length, validity, repair and trimming.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Utf16Length, CountsSurrogatePairsAsTwo) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("登记站"), 3u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x9A\x81"), 2u);  // U+1F681
  // One unit for 'a', one for the two-byte character and two for the four-byte one.
  EXPECT_EQ(utf16_length("a\xC3\xA9\xF0\x9F\x9A\x81"), 4u);
}

TEST(Utf8, ValidityTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "abc", true},
      {"two byte", "\xC3\xA9", true},
      {"max scalar", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above max", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE7\x99", false},
      {"stray continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
  // The literal is split before 'b' because a hex escape would take it as a further digit. The
  // truncated pair E7 99 yields one U+FFFD and the lone FF another.
  EXPECT_EQ(to_utf8_lossy("a\xE7\x99" "b\xFF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_space("  abc \t\n"), "abc");
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80" "登记\xE3\x80\x80"), "登记");  // ideographic space
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xC2\x85"), "x");                  // NBSP and NEL
  EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");     // zero-width space is not White_Space
  // The forward pass consumes the whole text, so the backward loop does not run.
  EXPECT_EQ(trim_unicode_space(" \xE2\x80\xA8 "), "");
}

}  // namespace
}  // namespace vantor
