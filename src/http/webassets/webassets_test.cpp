/*
 * Checks the embedded assets as built, through find_asset and the generated table. The page
 * document is the shared starting point: the UI module's path is read out of its HTML rather than
 * written here, then followed to the module and the bootstrap script. Attributes are found by
 * plain text search, not HTML parsing, which relies on the fixed page structure that one of the
 * tests pins down.
 */
#include "webassets/webassets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "webassets_table.h"

namespace vantor::webassets {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";

std::string_view page_document() {
  // A missing page gives an empty view, so callers fail on their content checks instead of
  // dereferencing null.
  const Asset* page = find_asset("/");
  return page == nullptr ? std::string_view{} : page->bytes;
}

// The value of the first `attribute="..."` after `from` in `text`.
std::string attribute_after(std::string_view text, std::string_view from, std::string_view attribute) {
  const auto start = text.find(from);
  if (start == std::string_view::npos) return {};
  const std::string key = std::string(attribute) + "=\"";
  // The search starts at the marker but is not confined to its tag: an attribute missing there is
  // taken from a later element if one has it. For `href="/x.js"` the key is 6 characters long, so
  // the value starts 6 past the match.
  const auto at = text.find(key, start);
  if (at == std::string_view::npos) return {};
  const auto value = at + key.size();
  return std::string(text.substr(value, text.find('"', value) - value));
}

std::string ui_module_path() {
  return attribute_after(page_document(), "rel=\"modulepreload\"", "href");
}

TEST(WebAssets, PagePathsServeOneDocument) {
  for (const std::string_view path : {"/", "/index.html", "/realtime"}) {
    SCOPED_TRACE(path);
    const Asset* asset = find_asset(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, kHtml);
    EXPECT_EQ(asset->bytes, page_document());
  }
}

TEST(WebAssets, PageDocumentHasTheFixedStructure) {
  const std::string_view doc = page_document();
  ASSERT_TRUE(doc.starts_with("<!doctype html>\r\n<html lang=\"zh-CN\"><head>")) << doc;
  EXPECT_TRUE(doc.ends_with("</head><body></body></html>")) << doc;
  EXPECT_EQ(doc.find('\n'), std::string_view("<!doctype html>\r").size()) << "only the doctype ends a line";

  // Elements of the head, in this order.
  const std::vector<std::string_view> order = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
      "<meta name=\"color-scheme\" content=\"light\">",
      "<title>Vantor · 本地登记与核验</title>",
      "<script type=\"module\" src=\"/bootstrap-0.js\"></script>",
      "<link rel=\"stylesheet\" href=\"/app.css\">",
      "<link rel=\"stylesheet\" href=\"/realtime.css\">",
      "<link rel=\"stylesheet\" href=\"/vendor/maplibre-gl.css\">",
      "<script type=\"module\" src=\"/map-loader.js\"></script>",
      "href=\"/vantor-icon.png\"",
      "<link rel=\"modulepreload\"",
  };
  // Each search starts where the previous match ended, so an element that is present but out of
  // order fails like a missing one. Other markup may stand in between.
  std::size_t at = 0;
  for (const std::string_view element : order) {
    SCOPED_TRACE(element);
    const auto found = doc.find(element, at);
    ASSERT_NE(found, std::string_view::npos) << doc;
    at = found + element.size();
  }

  // The content-security-policy allows no inline script or style, and there is no UI wasm to preload.
  EXPECT_EQ(doc.find("<style"), std::string_view::npos);
  EXPECT_EQ(doc.find("style="), std::string_view::npos);
  EXPECT_EQ(doc.find("<script>"), std::string_view::npos);
  EXPECT_EQ(doc.find(".wasm"), std::string_view::npos);
  EXPECT_EQ(doc.find("rel=\"preload\""), std::string_view::npos);
}

TEST(WebAssets, UiModuleIsNamedByHashAndPreloadedWithIntegrity) {
  const std::string path = ui_module_path();
  // 15 characters of prefix, 16 of hash and 3 of ".js" make 34.
  ASSERT_EQ(path.size(), std::string_view("/vantor-web-ui-").size() + 16 + 3) << path;
  ASSERT_TRUE(path.starts_with("/vantor-web-ui-") && path.ends_with(".js")) << path;
  // Index 15 is the first character after the prefix. Upper-case hex digits are refused.
  for (const char c : path.substr(15, 16)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << path;

  const Asset* module = find_asset(path);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->content_type, kJs);
  EXPECT_FALSE(module->bytes.empty());

  const std::string_view doc = page_document();
  EXPECT_EQ(attribute_after(doc, "rel=\"modulepreload\"", "crossorigin"), "anonymous");
  const std::string integrity = attribute_after(doc, "rel=\"modulepreload\"", "integrity");
  EXPECT_TRUE(integrity.starts_with("sha384-")) << integrity;
  // "sha384-" is 7 characters, and base64 turns each 3 bytes into 4 characters, so 48 bytes give
  // 64 with no padding.
  EXPECT_EQ(integrity.size(), 7u + 64u) << "base64 of 48 bytes";

  const Asset* bootstrap = find_asset("/bootstrap-0.js");
  ASSERT_NE(bootstrap, nullptr);
  // The script must name the same file as the preload link, or the browser would preload one
  // module and run another. The quotes demand the path as a complete string literal.
  EXPECT_NE(bootstrap->bytes.find("\"" + path + "\""), std::string_view::npos) << bootstrap->bytes;
}

TEST(WebAssets, ContentTypes) {
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/app.css", kCss},
      {"/realtime.css", kCss},
      {"/bootstrap-0.js", kJs},
      {"/map-loader.js", kJs},
      {"/map-adapter.js", kJs},
      {"/workers/entry.js", kJs},
      {"/workers/vantor_web_worker.js", kJs},
      {"/workers/vantor_web_worker_bg.wasm", "application/wasm"},
      {"/vendor/maplibre-gl.mjs", kJs},
      {"/vendor/maplibre-gl-worker.mjs", kJs},
      {"/vendor/maplibre-gl-shared.mjs", kJs},
      {"/vendor/maplibre-gl.css", kCss},
      {"/vantor-icon.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* asset = find_asset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, c.type);
  }
  // An asset may exist and still be empty, which is distinct from a null result. These lookups are
  // dereferenced unchecked because the loop above has already asserted that the three paths exist.
  EXPECT_TRUE(find_asset("/vendor/maplibre-gl-shared.mjs")->bytes.empty());
  EXPECT_FALSE(find_asset("/vendor/maplibre-gl.mjs")->bytes.empty());
  // The explicit length is needed: built from the bare literal, the view would end at the leading
  // NUL and be empty, and every string starts with an empty one.
  EXPECT_TRUE(find_asset("/workers/vantor_web_worker_bg.wasm")->bytes.starts_with(std::string_view("\0asm", 4)));
}

TEST(WebAssets, LookupIsExact) {
  // Near misses of real paths. "/app.cs" and "/r" are prefixes of served paths, which a search
  // without a final equality check could return; "/%61pp.css" is "/app.css" with its "a"
  // percent-encoded.
  for (const std::string_view path : {"", "/realtime/", "/index.html/", "/App.css", "/APP.CSS", "/app.css?v=1",
                                      "//app.css", "app.css", "/app.cs", "/app.css ", "/vendor/", "/vendor",
                                      "/index.htm", "/vantor-web-ui.js", "/%61pp.css", "/r"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_asset(path), nullptr);
  }
}

TEST(WebAssets, IconIs256SquareRgbaPng) {
  const Asset* icon = find_asset("/vantor-icon.png");
  ASSERT_NE(icon, nullptr);
  const std::string_view png = icon->bytes;
  // 8 bytes of signature and a 25-byte IHDR chunk (length, type, 13 bytes of data, CRC). Asserted
  // so that the fixed offsets below stay in range.
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Width and height are big-endian 32-bit numbers at offsets 16 and 20; 00 00 01 00 is 256.
  EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\x01\0\0\0\x01\0", 8)) << "256 x 256";
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 6) << "colour type RGBA";
}

TEST(WebAssets, TableIsSortedAndUnique) {
  const auto table = detail::asset_table();
  ASSERT_FALSE(table.empty());
  // Strictly less covers both order and uniqueness, since two equal neighbours fail too. The
  // binary search in find_asset relies on this order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  // Comparing addresses shows that each path leads to its own entry, not merely to one with equal
  // content.
  for (const auto& entry : table) EXPECT_EQ(find_asset(entry.path), &entry.asset) << entry.path;
}

}  // namespace
}  // namespace vantor::webassets
