// The pure parts of reading a request: target split, query decoding, route patterns.
#include "http/request.h"

#include <gtest/gtest.h>

namespace vantor::http {
namespace {

TEST(RequestTarget, SplitsPathQueryAndAuthority) {
  struct Case {
    const char* name;
    std::string_view target, path, query;
    // Unset means that the target names no authority.
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"origin form", "/api/records?q=1", "/api/records", "q=1", std::nullopt},
      {"only the first ? splits", "/a?b?c", "/a", "b?c", std::nullopt},
      {"empty path", "?x", "/", "x", std::nullopt},
      {"absolute form", "http://127.0.0.1:8787/r/x?y", "/r/x", "y", "127.0.0.1:8787"},
      {"absolute form without path", "HTTP://h:1", "/", "", "h:1"},
      {"double slash stays a path", "//evil/path", "//evil/path", "", std::nullopt},
      {"scheme with a bad character", "a_b://h/p", "a_b://h/p", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT failures do not stop the loop, so the trace tells which case failed.
    SCOPED_TRACE(c.name);
    const RequestTarget t = split_request_target(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
    EXPECT_EQ(t.authority, c.authority);
  }
}

TEST(RequestTarget, DecodesQueriesAsForms) {
  using Map = std::map<std::string, std::string>;
  // The empty piece between "&&" is skipped, the later q replaces the first, and three escapes
  // join into one character.
  EXPECT_EQ(decode_query("q=a+b%20c&page=2&&q=%E5%BC%A0"), (Map{{"page", "2"}, {"q", "张"}}));
  // A bare name gets an empty value, and "=v" is stored under an empty name.
  EXPECT_EQ(decode_query("flag&=v&%zz=%4"), (Map{{"flag", ""}, {"", "v"}, {"%zz", "%4"}}));
  // 0xC3 needs a continuation byte, which '(' is not, so only 0xC3 is replaced.
  EXPECT_EQ(decode_query("x=%C3%28"), (Map{{"x", "\xEF\xBF\xBD("}}));  // invalid UTF-8 becomes U+FFFD
}

TEST(RequestTarget, MatchesRoutePatterns) {
  std::vector<std::string> params;
  const std::string_view tile = "/api/maps/tile/{layer}/{z}/{x}/{y}";
  ASSERT_TRUE(match_route(tile, "/api/maps/tile/vec_w/3/1/%32", params));
  // "%32" is captured undecoded, not as "2".
  EXPECT_EQ(params, (std::vector<std::string>{"vec_w", "3", "1", "%32"}));
  // In order: an empty last value, a '/' left over once the pattern is used up, an empty first
  // value, and a missing last segment.
  for (std::string_view path : {"/api/maps/tile/vec_w/3/1/", "/api/maps/tile/vec_w/3/1/2/", "/api/maps/tile//3/1/2",
                                "/api/maps/tile/vec_w/3/1"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(match_route(tile, path, params));
  }
  EXPECT_TRUE(match_route("/api/maps/status", "/api/maps/status", params));
  // The last failed match left three captured values behind, so this shows that a pattern without
  // parameters clears them too.
  EXPECT_TRUE(params.empty());
}

}  // namespace
}  // namespace vantor::http
