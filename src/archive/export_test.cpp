/*
 * Tests selection parsing and both export formats against a temporary store with a clock that the
 * tests set. Finished exports are saved under the store's root and read back with Python's zipfile
 * and openpyxl, so the files are judged by readers that share no code with the writers. Time zones
 * are set per scope, because dates and times in the output depend on the process's local zone.
 * Records that registration isn't used for, such as large numbers or unfit values, are inserted
 * with SQL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <fstream>
#include <algorithm>
#include <set>
#include <tuple>

#include "archive/archive.h"
#include "common/scoped_time_zone.h"
#include "common/time.h"
#include "archive/export.h"
#include "common/base64.h"
#include "store/sqlite.h"
#include "test_util.h"

namespace vantor::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::ApiError;
using store::testing::TempStore;
using testing::data_url;
using testing::image_bytes;
using testing::quoted;
using testing::read_file;
using testing::register_module;
using testing::run_command;

// Lists the entries of a ZIP file with Python's zipfile module (an independent reader).
constexpr const char* kZipReader = R"PY(
import base64, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
entries = [{"name": i.filename, "flags": i.flag_bits, "method": i.compress_type, "time": list(i.date_time),
            "data": base64.b64encode(z.read(i.filename)).decode()} for i in z.infolist()]
print(json.dumps(entries))
)PY";

// Reads an XLSX file with openpyxl.
constexpr const char* kSheetReader = R"PY(
import datetime, json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
h, d = ws["A1"], ws["A2"]
# A date-time cell reads as {"datetime": "YYYY-MM-DD HH:MM:SS", "format": its number format}.
def value(c):
  if isinstance(c.value, datetime.datetime):
    return {"datetime": c.value.isoformat(sep=" "), "format": c.number_format}
  return c.value
print(json.dumps({
  "sheets": wb.sheetnames,
  "rows": [[value(c) for c in row] for row in ws.iter_rows()],
  "widths": [ws.column_dimensions[k].width for k in "ABCDEFGH"],
  "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref,
  "header": [h.font.b, h.font.color.rgb if h.font.color else None, h.fill.fill_type, h.fill.fgColor.rgb],
  "data": [bool(d.font.b), d.fill.fill_type],
}))
)PY";

// Each call overwrites reader.py in `scratch`. A failing script throws with its output, which
// fails the test with the reason instead of a JSON parse error.
json run_python(const char* script, const fs::path& file, const fs::path& scratch) {
  const fs::path py = scratch / "reader.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(py) << script;
  auto [out, rc] = run_command("/usr/bin/python3 " + quoted(py) + " " + quoted(file));
  if (rc != 0) throw std::runtime_error("python failed: " + out);
  return json::parse(out);
}

// Saves an export's content under `path`, reading the descriptor from offset 0 as the HTTP layer does.
void save(const ExportFile& f, const fs::path& path) {
  std::string bytes(f.file.size(), '\0');
  // pread takes its own offset, so an export can be saved without moving the descriptor's
  // position.
  ASSERT_EQ(::pread(f.file.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  char extra = 0;
  // One more byte must not exist: the size the export reports is then exactly the file's length,
  // not just a lower bound.
  EXPECT_EQ(::pread(f.file.fd(), &extra, 1, static_cast<off_t>(bytes.size())), 0);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Collects directories as well as files, so a comparison of two results also notices a new
// directory.
std::set<fs::path> files_under(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
  return out;
}

json ids_body(std::initializer_list<std::string> ids) { return {{"ids", ids}}; }

TEST(ExportSelection, Rules) {
  const std::string id(36, 'a');
  const std::string other(36, 'b');
  // 10,001 copies of one valid id, and below it a list with one fewer. Only the raw length
  // differs, which shows that the limit is applied before duplicates are dropped.
  json too_many = {{"ids", json::array()}};
  for (int i = 0; i < 10'001; ++i) too_many["ids"].push_back(id);
  json most = too_many;
  most["ids"].erase(most["ids"].begin());

  struct Case {
    const char* name;
    std::optional<json> body;
    // Without a value the body has to be accepted.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no body", std::nullopt, "请先勾选要导出的档案"},
      {"array body", json::array({id}), "请先勾选要导出的档案"},
      {"no ids", json{{"id", json::array({id})}}, "请先勾选要导出的档案"},
      {"ids not array", json{{"ids", id}}, "请先勾选要导出的档案"},
      {"empty", json{{"ids", json::array()}}, "请先勾选要导出的档案"},
      {"10,001 equal ids", too_many, kTooManyForExport},
      {"both ids and query", json{{"ids", json::array({id})}, {"query", "abc"}}, "请先勾选要导出的档案"},
      {"both, ids empty", json{{"ids", json::array()}, {"query", ""}}, "请先勾选要导出的档案"},
      {"query not a string", json{{"query", 5}}, "请先勾选要导出的档案"},
      {"query null", json{{"query", nullptr}}, "请先勾选要导出的档案"},
      {"query and an unknown member", json{{"query", "x"}, {"other", 1}}, std::nullopt},
      {"empty query", json{{"query", ""}}, std::nullopt},
      {"upper-case id", ids_body({id, std::string(36, 'A')}), "档案 ID 无效"},
      {"number", json{{"ids", json::array({id, 7})}}, "档案 ID 无效"},
      {"short", ids_body({id.substr(1)}), "档案 ID 无效"},
      {"10,000 equal ids", most, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_export_selection(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // Compares the whole error, not only its text.
      EXPECT_EQ(r.error(), ApiError::bad_request(*c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
    }
  }
  // The first appearance decides the place, so `other` stays ahead of `id` although it sorts after
  // it.
  auto dedup = parse_export_selection(ids_body({other, id, other, id, other}));
  ASSERT_TRUE(dedup.ok());
  EXPECT_EQ(dedup->ids, (std::vector<std::string>{other, id}));
  EXPECT_EQ(dedup->query, std::nullopt);
  // The list's trimming: Unicode white space (here an ideographic space and a tab) on both sides goes.
  auto trimmed = parse_export_selection(json{{"query", "\u3000 sn-1\t"}});
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(trimmed->query, "sn-1");
  EXPECT_TRUE(trimmed->ids.empty());
}

// A query selects what the record list finds for it, in list order, and makes the same file as the ids of those
// records; the download's name carries the station's local date and the number of records.
TEST(ExportByQuery, SameFileAsTheIdsOfTheMatchesNamedByLocalDateAndCount) {
  TempStore t;
  t.clock().set(1'797'271'200'000);  // 2026-12-14T18:00:00Z: 2026-12-15 in UTC+8
  std::vector<json> hits;
  for (const char* sn : {"QUERY-0001", "query-0002", "OTHER-0003", "Query-0004"}) {
    auto r = register_module(t.store(), sn, {{"ownerName", "张三"}});
    // Picks the three serial numbers that contain "query" in some mix of cases; OTHER-0003 has to
    // stay out of the query's result.
    if (std::string(sn).find("ERY") != std::string::npos || std::string(sn).find("ery") != std::string::npos)
      hits.push_back(r);
    // Gives each record its own time, so that the order of the list doesn't depend on the ids.
    t.clock().advance(1000);
  }
  // Neither list order, which is hits 2, 1, 0, nor its reverse, so equal files prove that the
  // export sorts for itself.
  const json by_ids = ids_body({hits[0]["id"], hits[2]["id"], hits[1]["id"]});
  // POSIX zone strings count westwards, so "CST-8" is eight hours ahead of UTC and 18:00 becomes
  // 02:00 on the next day.
  const vantor::testing::ScopedTimeZone east("CST-8");
  // The leading space and the lower case test the trimming and the matching that ignores case.
  auto a = export_archive_package(t.store(), json{{"query", " query-"}});
  auto b = export_archive_package(t.store(), by_ids);
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok()) << b.error().message;
  save(*a, t.root() / "a.zip");
  save(*b, t.root() / "b.zip");
  json za = run_python(kZipReader, t.root() / "a.zip", t.root());
  json zb = run_python(kZipReader, t.root() / "b.zip", t.root());
  ASSERT_EQ(za.size(), 5u);  // readme, three cards, records.json
  // Names and contents are compared but not the entry times, which come from the system clock and
  // may differ between the two exports.
  for (std::size_t i = 0; i < za.size(); ++i) {
    EXPECT_EQ(za[i]["name"], zb[i]["name"]);
    EXPECT_EQ(za[i]["data"], zb[i]["data"]) << za[i]["name"];
  }
  // Entry 0 is the readme, so the cards start at 1 with the newest record.
  EXPECT_EQ(za[1]["name"], "档案库/档案卡/Query-0004.html");
  EXPECT_EQ(a->attachment_name, "Vantor-档案库-20261215-3条.zip");
  EXPECT_EQ(a->ascii_name, "Vantor-archive-20261215-3.zip");

  // The empty query selects all four records, including the one the other query left out.
  auto sheet = export_spreadsheet(t.store(), json{{"query", ""}});
  ASSERT_TRUE(sheet.ok()) << sheet.error().message;
  EXPECT_EQ(sheet->attachment_name, "Vantor-登记记录-20261215-4条.xlsx");
  EXPECT_EQ(sheet->ascii_name, "Vantor-records-20261215-4.xlsx");
  {
    // An inner zone for this block only. The same moment is still 14 December in UTC, so the name
    // has to show the earlier date.
    const vantor::testing::ScopedTimeZone utc("UTC0");
    // The query finds the records by owner name here, not by serial number.
    auto west = export_spreadsheet(t.store(), json{{"query", "张三"}});
    ASSERT_TRUE(west.ok()) << west.error().message;
    EXPECT_EQ(west->attachment_name, "Vantor-登记记录-20261214-4条.xlsx");
  }

  auto none = export_spreadsheet(t.store(), json{{"query", "no such record"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ApiError::bad_request("选择的档案已不存在，请刷新记录"));
  std::string long_query;
  // 61 characters but 183 bytes in UTF-8, so the expected message shows a limit counted in
  // characters. It also reaches the caller without the prefix for failed exports, because the
  // query fails before anything is built.
  for (int i = 0; i < 61; ++i) long_query += "中";
  auto too_long = export_spreadsheet(t.store(), json{{"query", long_query}});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), ApiError::bad_request("搜索关键词不能超过 60 字"));
}

// At most 10,000 records per export, counted after the query has matched.
TEST(ExportByQuery, TenThousandMatchesAreExportedOneMoreIsRefused) {
  TempStore t;
  auto& db = t.store().db;
  // Inserted with one statement, as registering 10,000 modules one by one would be slow. The ids
  // are the row numbers in 36 hexadecimal digits, and all rows share one time, so the id alone
  // decides their order.
  ASSERT_TRUE(store::execute(db,
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
                             "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) "
                             "SELECT printf('%036x',i),printf('MANY-%06d',i),printf('FPV%08d',i),'','',"
                             "'2026-01-01T00:00:00.000Z' FROM n")
                  .ok());
  auto all = export_spreadsheet(t.store(), json{{"query", "many-"}});
  ASSERT_TRUE(all.ok()) << all.error().message;
  // Only the end is checked, because the count matters here and not the date.
  EXPECT_THAT(all->attachment_name, ::testing::EndsWith("-10000条.xlsx"));
  save(*all, t.root() / "all.xlsx");
  auto [rows, rc] = run_command("/usr/bin/python3 -c \"import openpyxl,sys; print(openpyxl.load_workbook(sys.argv[1])"
                                ".active.max_row)\" " + quoted(t.root() / "all.xlsx"));
  EXPECT_EQ(rc, 0);
  // The header and 10,000 records.
  EXPECT_EQ(rows, "10001\n");

  // The record that takes both the "many-" query and the empty one over the limit.
  ASSERT_TRUE(store::execute(db, "INSERT INTO records VALUES(printf('%036x',10001),'MANY-010001','FPV00010001','','',"
                                 "'2026-01-01T00:00:00.000Z')")
                  .ok());
  for (const char* query : {"many-", ""}) {
    SCOPED_TRACE(query);
    // The limit applies to both formats, and its message comes without the prefix for failed
    // builds.
    for (const bool package : {true, false}) {
      auto refused = package ? export_archive_package(t.store(), json{{"query", query}})
                             : export_spreadsheet(t.store(), json{{"query", query}});
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), ApiError::bad_request(kTooManyForExport));
    }
  }
  // One fewer match is within the limit again.
  auto narrower = selected_ids(t.store(), ExportSelection{{}, std::string("many-00")});
  ASSERT_TRUE(narrower.ok()) << narrower.error().message;
  // "many-00" matches MANY-000001 to MANY-009999; numbers 10000 and 10001 start with "MANY-01".
  // The largest id left is 9999, which is 270f in hexadecimal.
  EXPECT_EQ(narrower->size(), 9999u);
  EXPECT_EQ(narrower->front(), std::string(32, '0') + "270f");  // list order: equal times, larger id first
}

TEST(ExportPackage, EntriesNamesAndListing) {
  TempStore t;
  const std::string png = image_bytes("png", 4000);
  // Only the second slot gets a photo, so the test also shows that the slot number is kept and
  // isn't closed up to 1.
  auto rec = register_module(t.store(), "ABC-123456",
                             {{"modelName", "Avata 2"}, {"ownerName", "张三"}, {"photo2", data_url("png", png)}});
  const vantor::testing::ScopedTimeZone zone("Asia/Shanghai");
  auto out = export_archive_package(t.store(), ids_body({rec["id"]}));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->content_type, "application/zip");
  EXPECT_EQ(out->attachment_name, "Vantor-档案库-20260501-1条.zip");
  const fs::path zip = t.root() / "out.zip";
  save(*out, zip);

  // unzip checks the stored checksums, as a second reader beside Python's.
  auto [test_out, rc] = run_command("unzip -t " + quoted(zip));
  EXPECT_EQ(rc, 0) << test_out;

  json entries = run_python(kZipReader, zip, t.root());
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e["name"]);
    // 8 is the ZIP method number of deflate.
    EXPECT_EQ(e["method"], 8) << e["name"];
    // Bit 11 marks a name as UTF-8; without it readers may show the Chinese names as garbage.
    EXPECT_NE(e["flags"].get<int>() & 0x800, 0) << e["name"];
    EXPECT_EQ(e["time"], entries[0]["time"]) << "every entry carries the export time";
  }
  // The entries stand in the order they were added: readme, then each record's card and photos,
  // and the listing last.
  EXPECT_EQ(names, (std::vector<std::string>{"档案库/使用说明.txt", "档案库/档案卡/ABC-123456.html",
                                             "档案库/照片/ABC-123456-2.png", "档案库/records.json"}));
  auto content = [&](int i) { return *base64_decode_canonical(entries[i]["data"].get<std::string>()); };
  EXPECT_EQ(content(0), "每个档案卡 HTML 均包含照片，可离线打开。照片原件见照片目录。");
  // Rendered here in the same time zone as the export, since the card shows local time.
  EXPECT_EQ(content(1), render_record_card(t.store(), rec, PhotoMode::Embedded).value());
  EXPECT_EQ(content(2), png);

  // Slot 1 has to appear as null, so that a path's place in `photos` still tells its slot.
  const json listing = json::array({{{"createdAt", rec["createdAt"]},
                                     {"createdAtLocal", "2026-05-01 16:30:00"},
                                     {"id", rec["id"]},
                                     {"modelName", "Avata 2"},
                                     {"ownerName", "张三"},
                                     {"photos", {nullptr, "档案库/照片/ABC-123456-2.png"}},
                                     {"serialNo", "ABC-123456"},
                                     {"uasCode", rec["uasCode"]}}});
  // Compared as text, which fixes the indentation and the key order along with the values.
  EXPECT_EQ(content(3), listing.dump(2));
}

TEST(ExportSpreadsheet, ColumnsCellsAndLayout) {
  TempStore t;
  // Forty characters of three bytes each, to show that a long note isn't cut.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "登";
  auto r1 = register_module(t.store(), "ABC-000001", {{"ownerName", forty}});
  t.clock().advance(1000);
  auto r2 = register_module(t.store(), "ABC-000002",
                            {{"modelName", "Mavic"}, {"photo1", data_url("jpeg", image_bytes("jpeg", 100))}});
  t.clock().advance(1000);
  auto r3 = register_module(t.store(), "ABC-000003", {{"photo2", data_url("webp", image_bytes("webp", 100))}});
  // The times are written in the station's local time zone.
  const vantor::testing::ScopedTimeZone zone("Asia/Shanghai");
  // Passed oldest first, the reverse of the order expected in the sheet.
  auto out = export_spreadsheet(t.store(), ids_body({r1["id"], r2["id"], r3["id"]}));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(out->attachment_name, "Vantor-登记记录-20260501-3条.xlsx");
  const fs::path xlsx = t.root() / "out.xlsx";
  save(*out, xlsx);

  json sheet = run_python(kSheetReader, xlsx, t.root());
  EXPECT_EQ(sheet["sheets"].size(), 1u);
  ASSERT_EQ(sheet["rows"].size(), 4u);
  EXPECT_EQ(sheet["rows"][0],
            json::array({"模块 SN", "FPV 编号", "机型", "登记人 / 备注", "登记时间", "照片 1", "照片 2", "档案 ID"}));
  // Newest registration first.
  auto row_of = [](const json& r) {
    // The writer leaves out empty strings, so openpyxl reads those cells as None, which arrives
    // here as null.
    auto cell = [](const json& v) { return v.get<std::string>().empty() ? json() : v; };
    const json time = {{"datetime", format_local_datetime(r["createdAt"].get<std::string>())},
                       {"format", "yyyy-mm-dd hh:mm:ss"}};
    // Built in the order of the sheet's columns, with the two photo flags turned into the words
    // used there.
    return json::array({r["serialNo"], r["uasCode"], cell(r["modelName"]), cell(r["ownerName"]), time,
                        r["photo1"].get<bool>() ? "有" : "无", r["photo2"].get<bool>() ? "有" : "无", r["id"]});
  };
  const json expected[] = {r3, r2, r1};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sheet["rows"][i + 1], row_of(expected[i])) << i;
  // Looks the row up by its serial number in the first column, so these checks don't depend on the
  // sorting.
  const json& r1_row = *std::ranges::find(sheet["rows"], r1["serialNo"], [](const json& r) { return r[0]; });
  EXPECT_EQ(r1_row[3], forty);
  EXPECT_TRUE(r1_row[2].is_null());  // empty model: empty cell
  // Registered at 2026-05-01T08:30:00.000Z (UTC): a date-time cell holding Shanghai's wall clock.
  EXPECT_EQ(r1_row[4], (json{{"datetime", "2026-05-01 16:30:00"}, {"format", "yyyy-mm-dd hh:mm:ss"}}));

  const double widths[] = {25, 19, 20, 24, 25, 10, 10, 40};
  for (int c = 0; c < 8; ++c) {
    // The writer stores Excel's padded width; the requested width is its whole part.
    EXPECT_EQ(static_cast<int>(sheet["widths"][c].get<double>()), widths[c]) << c;
  }
  // A2 is the first cell that still scrolls, so just the header row is frozen.
  EXPECT_EQ(sheet["freeze"], "A2");
  // The header and three records; the filter has to end at the last row written.
  EXPECT_EQ(sheet["filter"], "A1:H4");
  // openpyxl gives colours with a leading alpha byte, so 206D9F reads as FF206D9F.
  EXPECT_EQ(sheet["header"], json::array({true, "FFFFFFFF", "solid", "FF206D9F"}));
  // Data rows must not take over the header's bold type or fill.
  EXPECT_EQ(sheet["data"], json::array({false, nullptr}));
}

TEST(Export, EqualTimesAreOrderedByIdDescendingInBothFormats) {
  TempStore t;
  auto a = register_module(t.store(), "ABC-000001");
  auto b = register_module(t.store(), "ABC-000002");  // the clock stands still: the same createdAt
  // The test doesn't assume which id is larger, so the expected order is worked out from the ids
  // themselves.
  const bool a_first = a["id"].get<std::string>() > b["id"].get<std::string>();
  const std::string first_sn = a_first ? "ABC-000001" : "ABC-000002";
  const std::string second_sn = a_first ? "ABC-000002" : "ABC-000001";
  // The ids go in ascending, opposite to the expected result, so merely keeping the order of the
  // request would fail.
  const json body = ids_body({a_first ? b["id"] : a["id"], a_first ? a["id"] : b["id"]});  // ascending ids

  auto zip = export_archive_package(t.store(), body);
  ASSERT_TRUE(zip.ok());
  save(*zip, t.root() / "o.zip");
  json entries = run_python(kZipReader, t.root() / "o.zip", t.root());
  EXPECT_EQ(entries[1]["name"], "档案库/档案卡/" + first_sn + ".html");
  EXPECT_EQ(entries[2]["name"], "档案库/档案卡/" + second_sn + ".html");

  auto xlsx = export_spreadsheet(t.store(), body);
  ASSERT_TRUE(xlsx.ok());
  save(*xlsx, t.root() / "o.xlsx");
  json sheet = run_python(kSheetReader, t.root() / "o.xlsx", t.root());
  // Row 0 is the header.
  EXPECT_EQ(sheet["rows"][1][0], first_sn);
  EXPECT_EQ(sheet["rows"][2][0], second_sn);
}

TEST(Export, DuplicateIdsYieldTheRecordOnce) {
  TempStore t;
  auto a = register_module(t.store(), "ABC-000001");
  auto out = export_spreadsheet(t.store(), ids_body({a["id"], a["id"], a["id"]}));
  ASSERT_TRUE(out.ok());
  save(*out, t.root() / "o.xlsx");
  // The header and a single record.
  EXPECT_EQ(run_python(kSheetReader, t.root() / "o.xlsx", t.root())["rows"].size(), 2u);
}

TEST(Export, RefusalsAndFailuresLeaveNoFile) {
  TempStore t;
  auto a = register_module(t.store(), "ABC-000001");
  // Well formed, so it passes the parser and fails only when the record is looked up.
  const std::string gone(36, 'f');
  auto& db = t.store().db;
  const std::string bad_sn(36, '1');
  const std::string gif(36, '2');
  // Written straight into the table. The space in the serial number makes it unfit for an entry
  // name.
  ASSERT_TRUE(store::execute(db, "INSERT INTO records VALUES(?1,'bad sn','FPV00000001','','','2026-01-01T00:00:00Z')",
                             {std::string_view(bad_sn)})
                  .ok());
  ASSERT_TRUE(store::execute(db, "INSERT INTO records VALUES(?1,'GIF-000001','FPV00000002','','','2026-01-01T00:00:00Z')",
                             {std::string_view(gif)})
                  .ok());
  // The type is what counts here: image/gif has no extension in the export, so the package is
  // refused before the photo's bytes are looked at.
  ASSERT_TRUE(store::execute(db, "INSERT INTO photos VALUES(?1,1,'image/gif',x'47494638')", {std::string_view(gif)})
                  .ok());
  // Taken after the setup, so that only what the exports themselves leave behind can make a
  // difference.
  const auto before = files_under(t.root());

  struct Case {
    const char* name;
    ExportKind kind;
    json body;
    // Errors found before the build keep their kind and text. Those raised while the package is
    // being written come back as internal errors with a prefix, even if they started as bad
    // requests.
    ApiError error;
  };
  const Case cases[] = {
      {"empty", ExportKind::Package, ids_body({}), ApiError::bad_request("请先勾选要导出的档案")},
      {"deleted record", ExportKind::Package, ids_body({a["id"], gone}),
       ApiError::bad_request("选择的档案已不存在，请刷新记录")},
      {"deleted record, sheet", ExportKind::Spreadsheet, ids_body({gone}),
       ApiError::bad_request("选择的档案已不存在，请刷新记录")},
      {"SN unfit for a file name", ExportKind::Package, ids_body({a["id"], bad_sn}),
       ApiError::internal("导出失败：SN 无效")},
      {"unknown photo type", ExportKind::Package, ids_body({gif}), ApiError::internal("导出失败：照片格式无效")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.kind == ExportKind::Package ? export_archive_package(t.store(), c.body)
                                           : export_spreadsheet(t.store(), c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // A finished export has no name either.
  auto ok = export_archive_package(t.store(), ids_body({a["id"]}));
  ASSERT_TRUE(ok.ok());
  // `ok` still holds its open file at this point, yet the tree looks as it did before. Directories
  // are part of the comparison too.
  EXPECT_EQ(files_under(t.root()), before);
}

}  // namespace
}  // namespace vantor::archive
