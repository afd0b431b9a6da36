#include "index_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/station.h"

namespace vantor::archive::detail {
namespace {

using nlohmann::json;

// The index as the JSON library writes it from the records' public views.
std::string library_index(const std::vector<store::RecordRow>& rows) {
  json array = json::array();
  for (const auto& r : rows) {
    json view = {{"id", r.id},           {"serialNo", r.serial_no}, {"uasCode", r.uas_code},
                 {"modelName", r.model_name}, {"ownerName", r.owner_name}, {"createdAt", r.created_at},
                 {"photo1", r.photo1},   {"photo2", r.photo2}};
    array.push_back(records::public_record(view));
  }
  return array.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string streamed_index(const std::vector<store::RecordRow>& rows) {
  std::string out;
  IndexText index(out);
  for (const auto& r : rows) index.add(r);
  index.finish();
  return out;
}

TEST(IndexText, SameBytesAsTheJsonLibrary) {
  const std::string id = "0123456789abcdef0123456789abcdef0123";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "Model X-1"},
      {"empty", ""},
      {"chinese and emoji", "测试登记人 🚁"},
      {"quotation mark and backslash", "a\"b\\c"},
      {"short escapes", "\b\f\n\r\t"},
      {"other control characters", std::string("\x01\x1f\x7f", 3) + std::string(1, '\0')},
      {"html", "<b>&'</b>"},
      {"invalid: lone continuation", "a\x80z"},
      {"invalid: truncated sequence at the end", "ab\xe6\xb5"},
      {"invalid: overlong slash", "\xc0\xaf"},
      {"invalid: surrogate", "\xed\xa0\x80"},
      {"invalid: above U+10FFFF", "\xf4\x90\x80\x80"},
      {"invalid: lead byte then ASCII", "\xe6z\xe6\xb5z"},
      {"largest code point", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, json(c.text).dump(-1, ' ', false, json::error_handler_t::replace));
    const std::vector<store::RecordRow> rows = {
        {id, "SN-000001", "FPV00000001", c.text, "", "2026-05-01T08:30:00.000Z", true, false},
        {id, c.text, "FPV00000002", "m", c.text, c.text, false, true},
    };
    EXPECT_EQ(streamed_index(rows), library_index(rows));
  }
}

TEST(IndexText, EmptyAndSingleRegister) {
  EXPECT_EQ(streamed_index({}), "[]");
  const std::vector<store::RecordRow> one = {
      {"ffffffffffffffffffffffffffffffffffff", "SN-1234567", "FPV12345678", "", "", "t", false, false}};
  EXPECT_EQ(streamed_index(one), library_index(one));
}

}  // namespace
}  // namespace vantor::archive::detail
