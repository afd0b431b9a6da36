/*
 * Runs the record queries against a SQLite store and checks single views, photos, search, paging
 * and serial-number matching. Rows go in as plain SQL, so only the table constraints judge them,
 * while the triggers on records still feed the search index; the results are read back through the
 * store's own functions. Large searches have no hand-written answers: the unindexed scan of the
 * same data supplies them. The tests of opening change the schema over the TempStore's connection
 * and then open the same directory again, so the steps of an open run on a register that already
 * has content.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <vector>
#include <string>

#include "common/text.h"
#include "temp_store.h"

namespace vantor::store {
namespace {

using nlohmann::json;
using testing::TempStore;

// Pads the number on the left with 'a' to the 36 characters that is_record_id asks for. Ids with
// the same number of digits sort as their numbers do, but 'a' sorts after the digits, so
// make_id(9) is greater than make_id(10).
std::string make_id(int n) {
  std::string digits = std::to_string(n);
  return std::string(36 - digits.size(), 'a') + digits;
}

// The ASSERT returns from this helper only: after a failed insert the calling test is marked
// failed but runs on.
void insert(TempStore& t, const std::string& id, const std::string& sn, const std::string& code,
            const std::string& model, const std::string& owner, const std::string& created_at) {
  auto r = execute(t.store().db,
                   "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) VALUES(?,?,?,?,?,?)",
                   {id, sn, code, model, owner, created_at});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// The values go in by column position: record_id, slot, mime_type, image. The schema takes only
// slots 1 and 2, and its foreign key wants the record to be inserted first.
void insert_photo(TempStore& t, const std::string& id, int slot, const std::string& mime, const std::string& bytes) {
  auto r = execute(t.store().db, "INSERT INTO photos VALUES(?,?,?,?)",
                   {id, std::int64_t{slot}, mime, Blob(std::string_view(bytes))});
  ASSERT_TRUE(r.ok()) << r.error().message;
}

// Keeps the order of the list, so a comparison with the result checks the sorting too. at() throws
// on a record without the key, which fails the test.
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
  // Compared as text rather than as parsed JSON, because equal JSON values would hide a change in
  // member order or spacing.
  const std::string expected = R"({"createdAt":"2026-05-01T08:30:00.250Z","id":")" + id +
                               R"(","modelName":"机型","ownerName":"张三","photo1":false,"photo2":false,)"
                               R"("serialNo":"ABC-123456","uasCode":"FPV00012345"})";
  EXPECT_EQ(v->dump(), expected);

  // Only slot 2 is filled, so a view that mixed up the two flags would fail here.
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

// A missing record is an error for get_record, whereas a missing photo is a successful but empty
// answer, as the next test shows.
TEST(GetRecord, MissingIdIsNotFound) {
  TempStore t;
  auto v = get_record(t.store(), make_id(9));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), ApiError::not_found("档案不存在"));
}

TEST(GetPhoto, ReturnsStoredBytesOrNothing) {
  TempStore t;
  insert(t, make_id(1), "SN-000001", "FPV00000001", "", "", "2026-01-01T00:00:00.000Z");
  // The length is given because the bytes hold a NUL at index 8; without it the string would end
  // there and the test could not notice a blob cut short.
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
  // Record 2 does not exist at all, and the answer is the same as for an empty slot of an existing
  // record.
  auto other = get_photo(t.store(), make_id(2), 1);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

// Three records whose creation order differs from their id order: the newest is 3, then 1, then 2.
// Each search result below is expected in that order.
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
    // A failed search yields an empty list, which would equal V{}; the EXPECT above is what marks
    // the test as failed in that case.
    if (!r.ok()) return {};
    return serials(json(*r));
  }
  TempStore t;
};

TEST_F(SearchTest, MatchesSubstringsOfEveryTextColumnWithAsciiCaseFolding) {
  using V = std::vector<std::string>;
  // An empty search text matches every record, so this line also fixes the list order, newest
  // first.
  EXPECT_EQ(find(""), (V{"gamma-0003", "alpha-0001", "BETA-0002"}));
  // Found inside FPV00012345, whose first seven characters are FPV0001; the other two codes go on
  // with 9 and 5 after the prefix.
  EXPECT_EQ(find("fpv0001"), V{"alpha-0001"});
  EXPECT_EQ(find("beta"), V{"BETA-0002"});
  EXPECT_EQ(find("MAVIC"), V{"alpha-0001"});
  EXPECT_EQ(find("天空"), V{"BETA-0002"});
  EXPECT_EQ(find("王"), V{"alpha-0001"});
  EXPECT_EQ(find("bob"), V{"BETA-0002"});
  EXPECT_EQ(find("2026-05"), (V{"gamma-0003", "alpha-0001"}));
  // The T between date and time is folded like any other ASCII letter, because created_at is
  // searched as text.
  EXPECT_EQ(find("t23:59"), V{"BETA-0002"});
  // Only ASCII letters fold: a lower-case umlaut does not find the upper-case one.
  EXPECT_EQ(find("ä"), V{});
  EXPECT_EQ(find("Ä"), V{"alpha-0001"});
  EXPECT_EQ(find("nothing"), V{});
  // The search text is a literal, not a pattern.
  EXPECT_EQ(find("%"), V{});
  // As a LIKE pattern "_" would stand for any one character and find all three records, though
  // none of them holds an underscore.
  EXPECT_EQ(find("_"), V{});
}

// Three records fit on one page of 20, so the page must equal the whole list, photo flags
// included.
TEST_F(SearchTest, ListAllAndPagesGiveTheSameViews) {
  auto all = list_all_records(t.store(), "");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_TRUE((*all)[0].contains("photo1"));

  auto page = list_records_page(t.store(), "", 1, 20);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["records"], json(*all));
}

std::vector<std::string> ids_of(const json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.at("id").get<std::string>());
  return out;
}

// The plain scan is the reference: every indexed answer (all, count, the pages of `page_size`) must equal it.
void expect_search_equals_scan(TempStore& t, const std::string& q, std::uint64_t page_size,
                               std::initializer_list<std::uint64_t> pages) {
  // Names the query in each failure message below; without it, a failure among hundreds of queries
  // could not be traced to its text.
  SCOPED_TRACE("query \"" + q + "\"");
  auto scan = list_plain_scan(t.store(), q);
  auto all = list_all_records(t.store(), q);
  auto count = count_records_matching(t.store(), q);
  ASSERT_TRUE(scan.ok() && all.ok() && count.ok());
  const std::vector<std::string> want = ids_of(json(*scan));
  EXPECT_EQ(ids_of(json(*all)), want);
  // The count has a query of its own, so it is held against the scan separately from the list.
  EXPECT_EQ(*count, static_cast<std::int64_t>(want.size()));
  for (const std::uint64_t page : pages) {
    auto listed = list_records_page(t.store(), q, page, page_size);
    ASSERT_TRUE(listed.ok());
    // The total must be the same on every page, also on one past the end that lists nothing.
    EXPECT_EQ((*listed)["total"], want.size());
    // Both ends are clamped to the number of matches, so the slice stays inside the vector. With
    // 10 matches and pages of 7, page 2 is 7 to 10, and page 7 would start at 42, is cut to 10 and
    // comes out empty.
    const std::size_t from = std::min<std::size_t>(want.size(), (page - 1) * page_size);
    const std::size_t to = std::min(want.size(), from + page_size);
    const std::vector<std::string> slice(want.begin() + static_cast<std::ptrdiff_t>(from),
                                         want.begin() + static_cast<std::ptrdiff_t>(to));
    EXPECT_EQ(ids_of((*listed)["records"]), slice) << "page " << page;
  }
}

// A register of a few thousand records whose texts mix Chinese, ASCII letters of both cases, hyphens, digits,
// letters that Unicode folds onto ASCII ones (Kelvin sign, long s, dotted capital I), quotes and LIKE/GLOB signs.
class IndexedSearchTest : public ::testing::Test {
 protected:
  static constexpr int kRecords = 3000;

  void SetUp() override {
    // The seed is fixed, so a failing query comes back when the same build runs again.
    std::mt19937 rng(20261215);
    const std::vector<std::string> pieces = {
        "天空",  "无人机", "登记", "王五", "李", "Mavic", "mavic", "AIR", "Air-2S", "FPV", "fpv", "Ä",  "ä",
        "\xE2\x84\xAA" /* Kelvin sign */,   "\xC5\xBF" /* long s */, "\xC4\xB0" /* dotted I */,
        "k", "s", "i", "K", "S", "I", "%", "_", "*", "\"", "\"\"", "-", "--", " ", "0", "12", "2026", "NEAR",
        "OR", "^", "(", ")", ":", "中文测试", "型号"};
    // Draws 0 to max_pieces pieces, so some model and owner names are empty.
    auto text = [&](int max_pieces) {
      std::string out;
      const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces + 1));
      for (int i = 0; i < n && utf16_length(out) < 30; ++i) out += pieces[rng() % pieces.size()];
      return out;
    };
    // The index is taken modulo sizeof minus 1, which leaves out the terminating NUL of the array.
    static const char kSnChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-";
    auto exec = [&](std::string_view sql) { ASSERT_TRUE(execute(t.store().db, sql).ok()); };
    // One transaction around all the inserts; otherwise SQLite would commit each of the 3000 rows
    // on its own, which is far slower.
    exec("BEGIN");
    for (int i = 0; i < kRecords; ++i) {
      std::string sn = "SN";
      // The target length, 6 to 15, is drawn once in the loop's initializer, and the loop then
      // fills the text up to it.
      for (unsigned k = 6 + rng() % 10; sn.size() < k;) sn += kSnChars[rng() % (sizeof kSnChars - 1)];
      // The number after the last hyphen is different for each record, which keeps serial_no
      // unique whatever the random part holds. At most 15 + 1 + 4 = 20 characters result, within
      // the limit of 40.
      sn += "-" + std::to_string(i);
      char code[16], created[40];
      // The codes must be unique. The largest product, 2999 * 7919 = 23749081, stays below the
      // modulus, so no two values of i give the same code; i = 2 gives FPV00015838.
      std::snprintf(code, sizeof code, "FPV%08d", i * 7919 % 100'000'000);
      // Days stop at 28 so that the date exists in every month.
      std::snprintf(created, sizeof created, "2026-%02u-%02uT%02u:%02u:00.%03uZ", unsigned(1 + rng() % 12),
                    unsigned(1 + rng() % 28), unsigned(rng() % 24), unsigned(rng() % 60), unsigned(rng() % 3));  // same texts now and then: the id orders them
      insert(t, make_id(i), sn, code, text(4), text(3), created);
    }
    exec("COMMIT");
    // Must come after the fill, because most of the queries are cut out of the stored texts.
    queries = query_table(rng);
  }

  // Substrings of stored texts (1 to 8 characters, ASCII case flipped at random), texts found nowhere, and texts
  // that would be syntax to FTS5, LIKE or GLOB.
  std::vector<std::string> query_table(std::mt19937& rng) {
    std::vector<std::string> out = {"%", "_", "*", "\"", "\"\"", "a\"b", "\"OR\"", "NEAR(", "sn-1 OR fpv", "^",
                                    "-", "--", "2026-", "FPV", "fpv0000", "天空无", "无人机", "型号", "中文测试",
                                    "\xE2\x84\xAA", "k", "ks", "kkk", "\xC5\xBF", "sss", "ä", "Ä", "AIR", "aIr-2",
                                    "* OR *", "( )", ":", "col:abc", "no such text", "zzzz-qqqq", "ÄÄÄ"};
    // Bit 0x20 is the only difference between the two cases of an ASCII letter: 'a' is 0x61 and
    // 'A' is 0x41. The bytes of multi-byte UTF-8 characters lie outside both ranges, so they stay
    // as they are.
    auto flip = [&](std::string q) {
      for (char& c : q)
        if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && rng() % 2) c = static_cast<char>(c ^ 0x20);
      return q;
    };
    // Splits UTF-8 text into characters: a byte of the form 10xxxxxx belongs to the character
    // before it, so the three bytes of "天" become one element. Cutting by bytes could leave a
    // query that is not valid UTF-8.
    auto chars_of = [](const std::string& text) {
      std::vector<std::string> cs;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        cs.push_back(text.substr(i, n));
        i += n;
      }
      return cs;
    };
    std::vector<std::string> stored;
    (void)for_each_row(t.store().db, "SELECT serial_no||model_name,uas_code,owner_name,created_at FROM records", {},
                 [&](const Row& r) {
                   // Column 0 is serial number and model name joined. A piece cut across the joint
                   // need not occur in any single column, which supplies queries that look real
                   // but may match nothing.
                   for (int c = 0; c < 4; ++c) stored.push_back(r.text(c));
                 });
    while (out.size() < 400) {
      const auto cs = chars_of(stored[rng() % stored.size()]);
      // Owner names can be empty. Going on with no characters would take a remainder by min(8, 0)
      // on the next line, a division by zero.
      if (cs.empty()) continue;
      // The length is 1 to 8 but never more than the text has, and the start leaves room for it. A
      // code of 11 characters with length 8 can start at 0 to 3.
      const std::size_t len = 1 + rng() % std::min<std::size_t>(8, cs.size());
      const std::size_t at = rng() % (cs.size() - len + 1);
      std::string q;
      for (std::size_t k = at; k < at + len; ++k) q += cs[k];
      if (trim_unicode_space(q) != q) continue;  // the HTTP layer trims; the store never sees such a text
      out.push_back(flip(q));
    }
    return out;
  }

  // Small pages of 7 make even modest results spill over: page 1, the one after it, and page 7,
  // which starts at offset 42 and is past the end for most narrow queries.
  void expect_index_equals_scan(const std::string& q) { expect_search_equals_scan(t, q, 7, {1, 2, 7}); }

  TempStore t;
  std::vector<std::string> queries;
};

TEST_F(IndexedSearchTest, EveryQueryFindsWhatThePlainScanFinds) {
  std::size_t hits = 0, misses = 0;
  for (const std::string& q : queries) {
    expect_index_equals_scan(q);
    auto n = count_records_matching(t.store(), q);
    (n.ok() && *n > 0 ? hits : misses) += 1;
  }
  // The table exercises both outcomes, and matches big enough for the table-ordered page plan.
  EXPECT_GT(hits, 300u);
  // Guards the test itself: if the generated texts drifted to all hits or all misses, the
  // comparisons would pass while proving little.
  EXPECT_GT(misses, 10u);
  auto broad = count_records_matching(t.store(), "2026-");
  ASSERT_TRUE(broad.ok());
  // Every created_at begins with "2026-", so this query must count the whole register.
  EXPECT_EQ(*broad, kRecords);
}

// The edits go through plain SQL, so only the triggers can bring them into the index. The scan
// reads the records table itself, so an entry left over or left out shows as a difference.
TEST_F(IndexedSearchTest, TheIndexFollowsEditsAndDeletes) {
  auto exec = [&](std::string_view sql, std::initializer_list<Param> params) {
    auto r = execute(t.store().db, sql, params);
    ASSERT_TRUE(r.ok()) << r.error().message;
  };
  // Every tenth record is edited: 10, 30, 50 and so on get the new model name, while 0, 20, 40 and
  // so on get an empty one, so that texts both enter and leave the index. The owner name is
  // rewritten in the same statement.
  for (int i = 0; i < kRecords; i += 10)
    exec("UPDATE records SET model_name=?2,owner_name=lower(owner_name) WHERE id=?1",
         {make_id(i), i % 20 ? std::string_view("改过 Model-X") : std::string_view("")});
  // Starts at 5, so the deleted records are never among the edited ones.
  for (int i = 5; i < kRecords; i += 10) exec("DELETE FROM records WHERE id=?1", {make_id(i)});
  for (const char* q : {"改过", "model-x", "MODEL", "天空", "2026-0", "sn", "fpv0"}) expect_index_equals_scan(q);
  // A quarter of the table is enough here; its queries were cut from the texts as they stood
  // before the edits, so some now ask for text that has gone.
  for (std::size_t i = 0; i < queries.size(); i += 4) expect_index_equals_scan(queries[i]);
}

// Pages of searches with more than a thousand matches, where the list order is walked: matches spread over the
// list, matches only among the oldest records (past what an even spread needs, so the walk hands over to a sort, or
// with too many of them to sort, walks on), and every record; deep pages and pages past the end.
TEST(IndexedSearch, PagesOfManyMatchesWhereverTheySitInTheList) {
  TempStore t;
  // Record i registered at second i: the oldest records come last in the list.
  auto filled = write_transaction(t.store().db, [&] {
    // The id is the number in 36 hex digits, so ids sort as the numbers do, and times lie one
    // second apart. Out of 6000 records, "Gamma 型" is in the 1200 oldest, "delta" in the 2000
    // oldest and "spread" in every fourth, 1500 in all.
    return execute(t.store().db,
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<5999) "
                   "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) "
                   "SELECT printf('%036x',i),printf('SN-%06d',i),printf('FPV%08d',i),"
                   "CASE WHEN i<1200 THEN 'Gamma 型' ELSE '' END||CASE WHEN i%4=0 THEN ' spread' ELSE '' END,"
                   "CASE WHEN i<2000 THEN '德尔塔 delta' ELSE '' END,"
                   "strftime('%Y-%m-%dT%H:%M:%S.000Z',1798761600+i,'unixepoch') FROM n");
  });
  ASSERT_TRUE(filled.ok()) << filled.error().message;
  // "sn-0" matches all 6000. With pages of 20, "gamma 型" fills exactly 60 pages, so 61 is its
  // first empty one; "DELTA" ends at page 100, "spread" at 75, and "sn-0" at 300, with 301 past
  // the end.
  for (const char* q : {"spread", "gamma 型", "DELTA", "sn-0"}) {
    expect_search_equals_scan(t, q, 20, {1, 2, 60, 61, 100, 301});
  }
  // 2000 matches in pages of 100: page 20 is the last full one and 21 is empty.
  expect_search_equals_scan(t, "德尔塔", 100, {1, 19, 20, 21});
  // With one record a page, page 6000 holds the oldest record and 6001 nothing. Page 2^63 gives
  // the offset 2^63 - 1, the largest signed 64-bit value.
  expect_search_equals_scan(t, "sn-0", 1, {1, 6000, 6001, std::uint64_t{1} << 63});  // the last offset there is
}

// A register whose search index was made by an earlier definition (positions not kept) gets it made again, once.
TEST(IndexedSearch, AnOpenRemakesAnIndexOfAnotherDefinitionOnce) {
  TempStore t;
  insert(t, make_id(1), "ABCD-000001", "FPV00000001", "天空之城", "张三", "2025-01-01T00:00:00.000Z");
  // The same texts as in record 1 with one character put into the middle. It must not be found by
  // "abcd-" or "天空之城", though "之城" is in both records.
  insert(t, make_id(2), "ABXCD-00002", "FPV00000002", "天空 之城", "", "2025-01-02T00:00:00.000Z");
  std::vector<std::string> made;
  // Sorting by type puts 'table' before 'trigger', so made[0] is the table's definition, and
  // replaying the list creates the table before the triggers that write to it.
  ASSERT_TRUE(for_each_row(t.store().db, "SELECT sql FROM sqlite_master WHERE name='records_search' OR (type='trigger' "
                                         "AND tbl_name='records') ORDER BY type", {},
                           [&](const Row& r) { made.push_back(r.text(0)); })
                  .ok());
  ASSERT_EQ(made.size(), 4u);  // the table, then its three triggers
  const std::size_t at = made[0].find("detail=full,columnsize=0");
  ASSERT_NE(at, std::string::npos) << made[0];
  // 24 is the length of the text searched for, so both options are replaced by the single one.
  made[0].replace(at, 24, "detail=none");
  std::string earlier = "DROP TRIGGER records_search_insert; DROP TRIGGER records_search_delete; "
                        "DROP TRIGGER records_search_update; DROP TABLE records_search;";
  for (const std::string& sql : made) earlier += sql + ";";
  // The fill hands over lower() texts, as the triggers do. It writes to records_search and not to
  // records, so the triggers just created do not fire and no row is indexed twice.
  earlier += "INSERT INTO records_search(rowid,serial_no,uas_code,model_name,owner_name,created_at) SELECT rowid,"
             "lower(serial_no),lower(uas_code),lower(model_name),lower(owner_name),lower(created_at) FROM records;";
  ASSERT_TRUE(execute_batch(t.store().db, earlier.c_str()).ok());

  // The definition stored in sqlite_master now differs from kSearchTable, and that difference is
  // what makes the open drop the index and build it again.
  auto reopened = open_registry_store(t.root());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  auto definition = query_row(reopened->db, "SELECT sql FROM sqlite_master WHERE name='records_search'", {},
                              [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(definition.ok() && *definition);
  EXPECT_NE((*definition)->find("detail=full"), std::string::npos);
  for (const char* q : {"abcd-", "天空之城", "之城", "fpv0000000"}) {
    auto found = list_all_records(*reopened, q);
    auto scanned = list_plain_scan(*reopened, q);
    ASSERT_TRUE(found.ok() && scanned.ok());
    EXPECT_EQ(json(*found), json(*scanned)) << q;
  }
  // SQLite raises this number whenever the schema changes. It is read after the first reopening,
  // so an equal number after the next one proves that nothing was dropped or created again.
  auto version = schema_version(reopened->db);
  auto again = open_registry_store(t.root());
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto unchanged = schema_version(again->db);
  ASSERT_TRUE(version.ok() && unchanged.ok());
  EXPECT_EQ(*unchanged, *version);
  auto triggers = query_row(again->db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'", {},
                            [](const Row& r) { return r.integer(0); });
  ASSERT_TRUE(triggers.ok());
  EXPECT_EQ(**triggers, 3);
}

// The index serves texts of three characters or more; shorter ones scan. An index entry removed behind the
// triggers' back shows which way a search went.
TEST(IndexedSearch, ShortTextsScanLongerOnesUseTheIndex) {
  TempStore t;
  insert(t, make_id(1), "ABC-123456", "FPV00000001", "天空之城", "", "2026-05-01T08:00:00.000Z");
  // The FTS5 'delete' command takes an entry out by the very texts it was indexed with, hence the
  // same lower() calls. The row in records stays, so from here on a scan finds it and the index
  // does not.
  auto r = execute(t.store().db,
                   "INSERT INTO records_search(records_search,rowid,serial_no,uas_code,model_name,owner_name,"
                   "created_at) SELECT 'delete',rowid,lower(serial_no),lower(uas_code),lower(model_name),"
                   "lower(owner_name),lower(created_at) FROM records");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Characters count, not bytes: "天空" is six bytes but two characters, so it is scanned and found,
  // while "天空之" has three, goes to the index and finds nothing.
  const struct {
    const char* q;
    std::size_t found;
  } cases[] = {{"ab", 1}, {"天空", 1}, {"abc", 0}, {"天空之", 0}, {"abc-12", 0}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    auto all = list_all_records(t.store(), c.q);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), c.found);
  }
}

// A register written before the index existed gets it, filled, on its next open.
TEST(IndexedSearch, AnOpenIndexesARegisterThatHadNoIndex) {
  TempStore t;
  insert(t, make_id(1), "OLD-000001", "FPV00000001", "旧机型", "张三", "2025-01-01T00:00:00.000Z");
  insert(t, make_id(2), "OLD-000002", "FPV00000002", "", "", "2025-01-02T00:00:00.000Z");
  ASSERT_TRUE(execute_batch(t.store().db,
                            "DROP TRIGGER records_search_insert; DROP TRIGGER records_search_delete; "
                            "DROP TRIGGER records_search_update; DROP TABLE records_search;")
                  .ok());
  auto reopened = open_registry_store(t.root());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  // Both searches here have three characters or more, so the index answers them. A shorter text
  // would be scanned and would succeed even if the new index were empty.
  auto old = list_all_records(*reopened, "old-00000");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->size(), 2u);
  auto model = list_all_records(*reopened, "旧机型");
  ASSERT_TRUE(model.ok());
  ASSERT_EQ(model->size(), 1u);
  EXPECT_EQ((*model)[0]["id"], make_id(1));
  // Opening again neither creates nor fills it a second time.
  auto again = open_registry_store(t.root());
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto counted = count_records_matching(*again, "old-00000");
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, 2);
}

// Sixty Chinese characters are 180 bytes and pass, so bytes are not what is limited. The 31 astral
// characters make 62 units and are refused, so characters are not counted either.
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

  // 45 records in pages of 20 leave 5 for the third page, and the number of pages is rounded up to
  // 3.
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
  // A page past the end still carries an empty array for its records, not null, and repeats the
  // page number asked for.
  EXPECT_EQ(p4->dump().substr(0, 40), R"({"page":4,"pageSize":20,"records":[],"to)");

  auto none = list_records_page(t.store(), "no-such-record", 1, 20);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["total"], 0);
  EXPECT_EQ((*none)["totalPages"], 0);

  // When the records fill the last page exactly, no further empty page is counted.
  auto exact = list_records_page(t.store(), "", 1, 45);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)["totalPages"], 1);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::uint64_t page, size;
    bool ok;
  };
  // A size must be 1 to 100, and the offset (page - 1) * size must fit a signed 64-bit integer.
  // With size 1, page kI64 + 1 gives just kI64 and passes, while the next page is one too far.
  // With size 100, page kI64 / 100 + 2 would exceed the limit, though the page before it fits.
  for (const Case& c : {Case{0, 20, false}, Case{1, 0, false}, Case{1, 101, false}, Case{1, 100, true},
                        Case{kMax, 1, false}, Case{kI64 + 1, 1, true}, Case{kI64 + 2, 1, false},
                        Case{kI64 / 100 + 1, 100, true}, Case{kI64 / 100 + 2, 100, false}}) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.size));
    auto r = list_records_page(t.store(), "", c.page, c.size);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      // Read as unsigned, because the accepted page kI64 + 1 does not fit a signed 64-bit integer.
      EXPECT_EQ((*r)["page"].get<std::uint64_t>(), c.page);
    } else {
      EXPECT_EQ(r.error(), ApiError::bad_request("分页参数无效"));
    }
  }
}

TEST(Ordering, SameTimeListsLargerIdFirst) {
  TempStore t;
  // Inserted as 1, 3, 2, so that neither the order of insertion nor its reverse gives the expected
  // list.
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
  // Ids, times and insertion order disagree on purpose: record 1 is the newest of the three
  // spellings and record 2 the oldest, so picking the lowest id or the first row would give a
  // wrong match.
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
    // contains() is asked first because operator[] on a JSON object adds a null member for a key
    // that is not there.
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
  // All targets go into one call, so exact, folded and missing ids must be resolved side by side
  // without affecting each other.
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
  // The smaller id goes in second, so a match that merely took the first row inserted would return
  // 9.
  insert(t, make_id(8), "DUP-000001", "FPV00000008", "", "", "2026-05-01T00:00:00.000Z");
  EXPECT_EQ(matched({"Dup-000001"}).at("Dup-000001"), make_id(8));
  // A non-ASCII letter that resembles one is not folded (and can never be part of a serial number).
  EXPECT_EQ(matched({"ＡBC-123456"}).at("ＡBC-123456"), "");
}

TEST_F(MatchTest, ReplyHoldsTheRegistrySummaryOfMatchedIdsOnly) {
  // The same id is asked for twice and gives one member; the unknown one gets no member at all,
  // not a null.
  auto r = match_serial_numbers(t.store(), {"zz-999999", "nobody-1", "zz-999999"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"zz-999999":{"id":")" + make_id(4) +
                           R"(","modelName":"七寸","ownerName":"赵六","serialNo":"ZZ-999999","uasCode":"FPV00000004"}})");
  auto none = match_serial_numbers(t.store(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->dump(), "{}");
}

// The results would be the same without the index, so the query plan is examined instead. The
// index is built on lower(serial_no), so SQLite can use it only while the query compares that same
// expression.
TEST_F(MatchTest, TheQueryLooksUpEachIdInTheSerialNumberIndex) {
  std::string plan;
  const std::string sql = "EXPLAIN QUERY PLAN " + std::string(kMatchQuery);
  // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step. The ids are bound as one
  // JSON array, so the statement text stays the same for any number of them.
  auto r = for_each_row(t.store().db, sql, {std::string_view(R"(["abc-123456"])")},
                        [&](const Row& row) { plan += row.text(3) + "\n"; });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_NE(plan.find("USING INDEX records_serial_no_lower"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN r"), std::string::npos) << plan;
}

}  // namespace
}  // namespace vantor::store
