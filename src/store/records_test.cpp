#include "store/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>
#include <string>

#include "temp_store.h"

namespace vantor::store {
namespace {

using nlohmann::json;
using testing::TempStore;

std::string make_id(int n) {
  std::string digits = std::to_string(n);
  return std::string(36 - digits.size(), 'a') + digits;
}

void insert(TempStore& t, const std::string& id, const std::string& sn, const std::string& code,
            const std::string& model, const std::string& owner, const std::string& created_at) {
  auto r = execute(t.store().db,
                   "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) VALUES(?,?,?,?,?,?)",
                   {id, sn, code, model, owner, created_at});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

void insert_photo(TempStore& t, const std::string& id, int slot, const std::string& mime, const std::string& bytes) {
  auto r = execute(t.store().db, "INSERT INTO photos VALUES(?,?,?,?)",
                   {id, std::int64_t{slot}, mime, Blob(std::string_view(bytes))});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

std::vector<std::string> serials(const json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("serialNo").get<std::string>());
  return out;
}

TEST(RecordView, HasEveryMemberInByteOrderAndReflectsPhotos) {
  TempStore t;
  const std::string id = make_id(1);
  insert(t, id, "ABC-123456", "FPV00012345", "机型", "张三", "2026-05-01T08:30:00.250Z");

  auto v = get_record(t.store(), id);
  ASSERT_TRUE(v.ok());
  const std::string expected = R"({"createdAt":"2026-05-01T08:30:00.250Z","id":")" + id +
                               R"(","modelName":"机型","ownerName":"张三","photo1":false,"photo2":false,)"
                               R"("serialNo":"ABC-123456","uasCode":"FPV00012345"})";
  EXPECT_EQ(v->dump(), expected);

  insert_photo(t, id, 2, "image/png", "x");
  v = get_record(t.store(), id);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["photo1"], false);
  EXPECT_EQ((*v)["photo2"], true);

  auto slots = photo_slots(t.store(), id);
  ASSERT_TRUE(slots.ok());
  ASSERT_EQ(slots->size(), 1u);
  EXPECT_EQ((*slots)[0].slot, 2);
  EXPECT_EQ((*slots)[0].mime_type, "image/png");
}

TEST(GetRecord, MissingIdIsNotFound) {
  TempStore t;
  auto v = get_record(t.store(), make_id(9));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), ApiError::not_found("档案不存在"));
}

TEST(GetPhoto, ReturnsStoredBytesOrNothing) {
  TempStore t;
  insert(t, make_id(1), "SN-000001", "FPV00000001", "", "", "2026-01-01T00:00:00.000Z");
  const std::string bytes("\x89PNG\r\n\x1A\n\0\x01", 10);
  insert_photo(t, make_id(1), 1, "image/png", bytes);

  auto p = get_photo(t.store(), make_id(1), 1);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->mime_type, "image/png");
  EXPECT_EQ((*p)->bytes, bytes);

  auto none = get_photo(t.store(), make_id(1), 2);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto other = get_photo(t.store(), make_id(2), 1);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    insert(t, make_id(1), "alpha-0001", "FPV00012345", "Mavic Ä", "王五", "2026-05-01T08:00:00.000Z");
    insert(t, make_id(2), "BETA-0002", "FPV99990000", "天空", "Bob", "2026-04-30T23:59:59.999Z");
    insert(t, make_id(3), "gamma-0003", "FPV55550000", "", "", "2026-05-02T00:00:00.000Z");
  }
  std::vector<std::string> find(std::string_view q) {
    auto r = list_all_records(t.store(), q);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return {};
    return serials(json(*r));
  }
  TempStore t;
};

TEST_F(SearchTest, MatchesSubstringsOfEveryTextColumnWithAsciiCaseFolding) {
  using V = std::vector<std::string>;
  EXPECT_EQ(find(""), (V{"gamma-0003", "alpha-0001", "BETA-0002"}));
  EXPECT_EQ(find("fpv0001"), V{"alpha-0001"});
  EXPECT_EQ(find("beta"), V{"BETA-0002"});
  EXPECT_EQ(find("MAVIC"), V{"alpha-0001"});
  EXPECT_EQ(find("天空"), V{"BETA-0002"});
  EXPECT_EQ(find("王"), V{"alpha-0001"});
  EXPECT_EQ(find("bob"), V{"BETA-0002"});
  EXPECT_EQ(find("2026-05"), (V{"gamma-0003", "alpha-0001"}));
  EXPECT_EQ(find("t23:59"), V{"BETA-0002"});
  // Only ASCII letters fold: a lower-case umlaut does not find the upper-case one.
  EXPECT_EQ(find("ä"), V{});
  EXPECT_EQ(find("Ä"), V{"alpha-0001"});
  EXPECT_EQ(find("nothing"), V{});
  // The search text is a literal, not a pattern.
  EXPECT_EQ(find("%"), V{});
  EXPECT_EQ(find("_"), V{});
}

TEST_F(SearchTest, ListAllAndPagesGiveTheSameViews) {
  auto all = list_all_records(t.store(), "");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].contains("photo1"));

  auto page = list_records_page(t.store(), "", 1, 20);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["records"], json(*all));
}

TEST(SearchLimit, CountsUtf16Units) {
  TempStore t;
  std::string han60, han61, astral31;
  for (int i = 0; i < 60; ++i) han60 += "中";
  han61 = han60 + "中";
  for (int i = 0; i < 31; ++i) astral31 += "\xF0\x9F\x9A\x81";  // U+1F681, two UTF-16 units

  EXPECT_TRUE(list_all_records(t.store(), han60).ok());
  EXPECT_TRUE(list_records_page(t.store(), han60, 1, 20).ok());
  for (const std::string& q : {han61, astral31}) {
    const ApiError want = ApiError::bad_request("搜索关键词不能超过 60 字");
    auto all = list_all_records(t.store(), q);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error(), want);
    auto page = list_records_page(t.store(), q, 1, 20);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), want);
  }
}

TEST(Paging, PagesCountsAndRanges) {
  TempStore t;
  for (int i = 0; i < 45; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2026-05-01T08:%02d:00.000Z", i);
    char code[16];
    std::snprintf(code, sizeof code, "FPV%08d", i);
    insert(t, make_id(i), "SN-" + std::to_string(100000 + i), code, "", "", created);
  }

  auto p3 = list_records_page(t.store(), "", 3, 20);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ((*p3)["records"].size(), 5u);
  EXPECT_EQ((*p3)["total"], 45);
  EXPECT_EQ((*p3)["totalPages"], 3);
  EXPECT_EQ((*p3)["page"], 3);
  EXPECT_EQ((*p3)["pageSize"], 20);
  EXPECT_EQ((*p3)["records"][0]["serialNo"], "SN-100004");  // newest first: 44..25, 24..5, 4..0

  auto p4 = list_records_page(t.store(), "", 4, 20);
  ASSERT_TRUE(p4.ok());
  EXPECT_TRUE((*p4)["records"].empty());
  EXPECT_EQ((*p4)["total"], 45);
  EXPECT_EQ((*p4)["totalPages"], 3);
  EXPECT_EQ(p4->dump().substr(0, 40), R"({"page":4,"pageSize":20,"records":[],"to)");

  auto none = list_records_page(t.store(), "no-such-record", 1, 20);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["total"], 0);
  EXPECT_EQ((*none)["totalPages"], 0);

  auto exact = list_records_page(t.store(), "", 1, 45);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)["totalPages"], 1);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::uint64_t page, size;
    bool ok;
  };
  for (const Case& c : {Case{0, 20, false}, Case{1, 0, false}, Case{1, 101, false}, Case{1, 100, true},
                        Case{kMax, 1, false}, Case{kI64 + 1, 1, true}, Case{kI64 + 2, 1, false},
                        Case{kI64 / 100 + 1, 100, true}, Case{kI64 / 100 + 2, 100, false}}) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.size));
    auto r = list_records_page(t.store(), "", c.page, c.size);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ((*r)["page"].get<std::uint64_t>(), c.page);
    } else {
      EXPECT_EQ(r.error(), ApiError::bad_request("分页参数无效"));
    }
  }
}

TEST(Ordering, SameTimeListsLargerIdFirst) {
  TempStore t;
  insert(t, make_id(1), "SN-000001", "FPV00000001", "", "", "2026-05-01T08:00:00.000Z");
  insert(t, make_id(3), "SN-000003", "FPV00000003", "", "", "2026-05-01T08:00:00.000Z");
  insert(t, make_id(2), "SN-000002", "FPV00000002", "", "", "2026-05-01T08:00:00.000Z");
  auto all = list_all_records(t.store(), "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(serials(json(*all)), (std::vector<std::string>{"SN-000003", "SN-000002", "SN-000001"}));
}

}  // namespace
}  // namespace vantor::store

namespace vantor::store {
namespace {

// Three records whose serial numbers differ only in letter case, registered in the order given by createdAt, and one
// unrelated record.
class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    insert(t, make_id(1), "abc-123456", "FPV00000001", "五寸", "张三", "2026-05-01T08:30:00.300Z");
    insert(t, make_id(2), "ABC-123456", "FPV00000002", "", "李四", "2026-05-01T08:30:00.100Z");
    insert(t, make_id(3), "Abc-123456", "FPV00000003", "", "王五", "2026-05-01T08:30:00.200Z");
    insert(t, make_id(4), "ZZ-999999", "FPV00000004", "七寸", "赵六", "2026-04-01T00:00:00.000Z");
  }
  // The matched record's id for each target id ("" when the id matched nothing).
  std::map<std::string, std::string> matched(const std::vector<std::string>& ids) {
    auto r = match_serial_numbers(t.store(), ids);
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::map<std::string, std::string> out;
    for (const auto& id : ids) out[id] = r.ok() && r->contains(id) ? (*r)[id]["id"].get<std::string>() : "";
    return out;
  }
  TempStore t;
};

TEST_F(MatchTest, ExactCaseWinsElseTheOldestRecord) {
  const struct {
    const char* target;
    int record;  // make_id(n), 0 for none
  } cases[] = {
      {"abc-123456", 1},   // exact, although the newest
      {"ABC-123456", 2},   // exact, the oldest as well
      {"Abc-123456", 3},   // exact
      {"aBC-123456", 2},   // no exact match: the oldest of the three
      {"zz-999999", 4},    // case-insensitive
      {"ZZ-99999", 0},     // a prefix is no match
      {"ZZ-9999999", 0},   // nor a longer text
      {"ZZ_999999", 0},    // a target id may hold "_", a serial number never
      {"", 0},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.emplace_back(c.target);
  const auto got = matched(ids);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(got.at(c.target), c.record == 0 ? "" : make_id(c.record));
  }
}

TEST_F(MatchTest, OldestByTextThenIdAndOnlyAsciiLettersFold) {
  // Same registration text: the smaller id is the older record.
  insert(t, make_id(9), "dup-000001", "FPV00000009", "", "", "2026-05-01T00:00:00.000Z");
  insert(t, make_id(8), "DUP-000001", "FPV00000008", "", "", "2026-05-01T00:00:00.000Z");
  EXPECT_EQ(matched({"Dup-000001"}).at("Dup-000001"), make_id(8));
  // A non-ASCII letter that resembles one is not folded (and can never be part of a serial number).
  EXPECT_EQ(matched({"ＡBC-123456"}).at("ＡBC-123456"), "");
}

TEST_F(MatchTest, ReplyHoldsTheRegistrySummaryOfMatchedIdsOnly) {
  auto r = match_serial_numbers(t.store(), {"zz-999999", "nobody-1", "zz-999999"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"zz-999999":{"id":")" + make_id(4) +
                           R"(","modelName":"七寸","ownerName":"赵六","serialNo":"ZZ-999999","uasCode":"FPV00000004"}})");
  auto none = match_serial_numbers(t.store(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->dump(), "{}");
}

TEST_F(MatchTest, TheQueryLooksUpEachIdInTheSerialNumberIndex) {
  std::string plan;
  const std::string sql = "EXPLAIN QUERY PLAN " + std::string(kMatchQuery);
  auto r = for_each_row(t.store().db, sql, {std::string_view(R"(["abc-123456"])")},
                        [&](const Row& row) { plan += row.text(3) + "\n"; });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(plan.find("USING INDEX records_serial_no_lower"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN r"), std::string::npos) << plan;
}

}  // namespace
}  // namespace vantor::store
