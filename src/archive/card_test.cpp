/*
 * Tests the card renderer against a temporary store, comparing exact fragments of the HTML. Most
 * tests register a module, adjust the returned view where a case needs it, and render that view
 * without writing it back. They cover layout and field texts, dashes for empty values, escaping,
 * both photo modes, and refusal of a record without a usable id.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "archive/archive.h"
#include "common/base64.h"
#include "common/scoped_time_zone.h"
#include "test_util.h"

namespace vantor::archive {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using store::testing::TempStore;
using testing::data_url;
using testing::image_bytes;
using testing::register_module;

// Unwraps the result for tests that expect success. A failure is thrown with its message, which
// GoogleTest reports as a failure of the running test.
std::string render(TempStore& t, const store::RecordView& view, PhotoMode mode = PhotoMode::Embedded) {
  auto r = render_record_card(t.store(), view, mode);
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return *r;
}

// Compares whole neighbouring tags rather than bare values, because the serial number appears in
// several places and a loose match could hit the wrong one.
TEST(RecordCard, DocumentHas24LinesAndShowsTheRecord) {
  TempStore t;
  auto view = register_module(t.store(), "ABC-123456", {{"modelName", "Avata 2"}});
  view["createdAt"] = "2026-12-14T10:54:16.123Z";
  // Has to be in place before rendering, since the time is converted then. Shanghai is eight hours
  // ahead of UTC, so 10:54:16.123 becomes 18:54:16, with the milliseconds dropped.
  const vantor::testing::ScopedTimeZone zone("Asia/Shanghai");
  const std::string html = render(t, view);

  // Holds only while no inserted value brings a line feed of its own, photo markup included.
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 24);
  EXPECT_TRUE(html.ends_with("</html>\n"));
  EXPECT_TRUE(html.starts_with("<!doctype html>\n<html lang=\"zh-CN\">\n"));
  EXPECT_THAT(html, HasSubstr("<title>ABC-123456 · 本地档案卡 · Mission Control</title>"));
  EXPECT_THAT(html, HasSubstr("<h1>ABC-123456</h1><div class=\"code\">" + view["uasCode"].get<std::string>()));
  EXPECT_THAT(html, HasSubstr("<dt>模块 SN</dt><dd>ABC-123456</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>机型</dt><dd>Avata 2</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>登记人 / 备注</dt><dd>—</dd>"));
  // Stored in UTC, shown in the station's local time.
  EXPECT_THAT(html, HasSubstr("<dt>登记时间</dt><dd>2026-12-14 18:54:16</dd>"));
  EXPECT_THAT(html, HasSubstr("<footer>档案 ID：" + view["id"].get<std::string>() + "</footer>"));
  // No placeholder is left over; this works as a check because none of this record's values
  // contains braces.
  EXPECT_THAT(html, Not(HasSubstr("{{")));
  // Every style rule sits on its own line, indented by four spaces.
  EXPECT_THAT(html, HasSubstr("\n    *{box-sizing:border-box}\n"));
  EXPECT_THAT(html, HasSubstr("\n    .photos{display:grid;grid-template-columns:1fr 1fr;gap:16px}\n"));
}

// Covers both ways a text can be absent: modelName is present but empty, ownerName is missing
// altogether. An empty time must give the dash as well, not reach the date formatter.
TEST(RecordCard, EmptyTextsShowDash) {
  TempStore t;
  auto view = register_module(t.store(), "ABC-123456");
  view["createdAt"] = "";
  view["modelName"] = "";
  view.erase("ownerName");
  const std::string html = render(t, view);
  EXPECT_THAT(html, HasSubstr("<dt>机型</dt><dd>—</dd><dt>登记人 / 备注</dt><dd>—</dd>"));
  EXPECT_THAT(html, HasSubstr("<dt>登记时间</dt><dd>—</dd>"));
}

// The owner text holds all five escaped characters plus two real placeholder names. A second pass
// over the output would replace those names with the id and the photo markup.
TEST(RecordCard, TextsAreEscapedAndNeverScannedAgain) {
  TempStore t;
  auto view = register_module(t.store(), "ABC-123456", {{"ownerName", "<b>A&B \"q\" 'x' {{id}} {{photos}}"}});
  const std::string html = render(t, view);
  EXPECT_THAT(html, HasSubstr("<dd>&lt;b&gt;A&amp;B &quot;q&quot; &#39;x&#39; {{id}} {{photos}}</dd>"));
}

// Only slot 2 gets a picture, so each render exercises the empty and the filled branch together
// and also fixes their order.
TEST(RecordCard, PhotoVariants) {
  TempStore t;
  const std::string png = image_bytes("png", 300);
  auto view = register_module(t.store(), "ABC-123456", {{"photo2", data_url("png", png)}});
  const std::string id = view["id"];

  const std::string empty1 = "<figure><div class=\"no-photo\">未上传照片 1</div><figcaption>照片 1</figcaption></figure>";
  const std::string embedded = render(t, view, PhotoMode::Embedded);
  EXPECT_THAT(embedded, HasSubstr("<div class=\"photos\">" + empty1 + "<figure><img src=\"data:image/png;base64," +
                                  base64_encode(png) +
                                  "\" alt=\"登记照片 2\"><figcaption>登记照片 2</figcaption></figure></div>"));
  // A saved card must open without the station, so neither a photo path nor the live link may
  // appear in it.
  EXPECT_THAT(embedded, Not(HasSubstr("/api/records/")));
  EXPECT_THAT(embedded, Not(HasSubstr("在实时态势中查看")));

  const std::string linked = render(t, view, PhotoMode::Linked);
  EXPECT_THAT(linked, HasSubstr("<div class=\"photos\">" + empty1 + "<figure><img src=\"/api/records/" + id +
                                "/photos/2\" alt=\"登记照片 2\"><figcaption>登记照片 2</figcaption></figure></div>"));
  EXPECT_THAT(linked, Not(HasSubstr("data:")));
  // The serial number is expected unchanged in the link: letters, digits and the hyphen need no
  // percent-encoding.
  EXPECT_THAT(linked, HasSubstr("<a href=\"/realtime?target=" + std::string(store::string_member(view, "serialNo")) +
                                "\" style=\"color:#30b6f5\">在实时态势中查看</a>"));
}

// One record lacks the id, the other has the number 12; both must give the same error. The store
// can stay empty because the check comes before any photo lookup.
TEST(RecordCard, RecordWithoutStringIdIsRefused) {
  TempStore t;
  for (const auto& view : {nlohmann::json{{"serialNo", "ABC-123456"}}, nlohmann::json{{"id", 12}}}) {
    auto r = render_record_card(t.store(), view, PhotoMode::Embedded);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), store::ApiError::bad_request("档案 ID 无效"));
  }
}

}  // namespace
}  // namespace vantor::archive
