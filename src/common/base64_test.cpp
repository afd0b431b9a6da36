/*
 * Checks that encoded bytes decode to themselves for each remainder modulo three, and that
 * malformed or non-canonical text is refused.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantor {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  // The explicit length keeps the string's leading NUL.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xFF\x10", 3)}) {
    SCOPED_TRACE(s);
    auto d = base64_decode_canonical(base64_encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  // A fixed result catches a mistake that both directions share.
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
}

TEST(Base64, RefusesNonCanonicalText) {
  for (const char* text : {"Zm9", "Zm9v\n", "Zg", "Zh==", "Zm9=", "Z===", "=Zm9", "Zm=v", "Zm9v YmFy", "Zm9-"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode_canonical(text));
  }
}

}  // namespace
}  // namespace vantor
