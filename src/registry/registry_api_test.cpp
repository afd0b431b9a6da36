#include "registry/registry_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "archive/archive.h"
#include "common/scoped_time_zone.h"
#include "store/records.h"
#include "temp_store.h"

namespace vantor::registry {
namespace {

using nlohmann::json;
using store::ApiError;
using store::RegistryStore;
using store::testing::data_url;
using store::testing::image_bytes;
using store::testing::TempStore;

std::optional<std::string> header(const RegistryResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

// Runs `a` on a private io_context and waits for its result.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// The registry service on a real store owned by a real database thread.
class RegistryApiTest : public ::testing::Test {
 protected:
  RegistryApiTest() : thread_(std::move(t.store()), channel_) {}

  RegistryReply call(std::string method, std::string path, std::map<std::string, std::string> query = {},
                     std::optional<json> body = std::nullopt) {
    RegistryRequest request{std::move(method), std::move(path), std::move(query), std::move(body)};
    return run(handle_registry_request(channel_, keeper_, std::move(request)));
  }
  // Runs `work` on the database thread, where the store now lives.
  template <class F>
  auto on_store(F work) {
    return run(channel_.call(std::move(work)));
  }
  // The successful response, or a failed assertion and an empty response.
  RegistryResponse ok(RegistryReply reply) {
    if (!reply.ok()) {
      ADD_FAILURE() << "unexpected error: " << reply.error().message;
      return {};
    }
    return std::move(reply).value();
  }
  json ok_json(const RegistryReply& reply) {
    const RegistryResponse r = ok(reply);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    return r.body.empty() ? json() : json::parse(r.body);
  }
  ApiError err(const RegistryReply& reply) {
    if (reply.ok()) {
      ADD_FAILURE() << "unexpected success: " << reply.value().body;
      return {};
    }
    return reply.error();
  }
  // Registers through the endpoint and returns the public record.
  json add(json body) { return ok_json(call("POST", "/api/records", {}, std::move(body)))["record"]; }

  TempStore t;  // the data root and the clock; its store moves to the thread
  store::DatabaseChannel channel_;
  BlockingPool closing_{1};
  archive::ArchiveKeeper keeper_{closing_};  // used on the thread, so declared before it
  store::DatabaseThread thread_;
};

TEST_F(RegistryApiTest, DispatchEdgeCases) {
  const std::string id = add({{"serialNo", "ABC-123456"}})["id"];
  const std::string missing(36, 'e');
  struct Case {
    const char* method;
    std::string path;
    std::optional<ApiError> want;  // nullopt = 200
  };
  const ApiError page = ApiError::not_found("页面不存在");
  const ApiError record = ApiError::not_found("档案不存在");
  const std::vector<Case> cases = {
      {"GET", "/api/records/" + id, page},
      {"HEAD", "/api/records", page},
      {"HEAD", "/r/" + id, page},
      {"get", "/api/records", page},
      {"POST", "/api/resolve", page},
      {"PUT", "/api/records/" + id, page},
      {"GET", "/api/records/" + id + "/photos/3", page},
      {"GET", "/api/records/" + id + "/photos/0", page},
      {"GET", "/api/records/" + id + "/photos/12", page},
      {"DELETE", "/api/records/" + id + "/photos/3", page},
      {"GET", "/api/records/" + id + "/photos", page},
      {"GET", "/api/records/" + id + "/archive/", page},
      {"GET", "/r/" + id + "/", page},
      {"GET", "/r/" + id.substr(1), page},
      {"GET", "/r/" + std::string(36, 'E'), page},
      {"PATCH", "/api/records/" + id + "/", page},
      {"GET", "/api/records/", page},
      {"GET", "//api/records", page},
      {"GET", "/api/records?page=1", page},
      {"POST", "/api/archive/retry/", page},
      {"GET", "/", page},
      {"GET", "", page},
      {"GET", "/r/" + missing, record},
      {"GET", "/api/records/" + missing + "/archive", record},
      {"DELETE", "/api/records/" + missing, record},
      {"DELETE", "/api/records/" + missing + "/photos/1", record},
      {"GET", "//r/" + id, std::nullopt},
      {"GET", "///api/records/" + id + "/archive", std::nullopt},
      {"GET", "/r/" + id, std::nullopt},
      {"GET", "/api/records/" + id + "/archive", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RegistryReply r = call(c.method, c.path);
    if (c.want) {
      EXPECT_EQ(err(r), *c.want);
    } else {
      EXPECT_EQ(ok(r).status, 200u);
    }
  }
}

TEST_F(RegistryApiTest, PublicRecordCarriesItsLinksInByteOrder) {
  const json rec = add({{"serialNo", "ABC-123456"},
                        {"modelName", "机型"},
                        {"ownerName", "张三"},
                        {"photo2", data_url("png", image_bytes("png", 20))}});
  const std::string id = rec["id"];
  const std::string code = rec["uasCode"];
  EXPECT_EQ(rec.dump(), R"({"archiveUrl":"/r/)" + id +
                            R"(","createdAt":"2026-05-01T08:30:00.000Z","downloadArchiveUrl":"/api/records/)" + id +
                            R"(/archive","id":")" + id +
                            R"(","modelName":"机型","ownerName":"张三","photo1Url":null,"photo2Url":"/api/records/)" +
                            id + R"(/photos/2","qrUrl":"http://127.0.0.1:8787/r/)" + id +
                            R"(","serialNo":"ABC-123456","source":"local-vantor-registry","uasCode":")" + code +
                            R"("})");
  // Every form shows the same public record.
  EXPECT_EQ(ok_json(call("GET", "/api/records"))["records"][0], rec);
  EXPECT_EQ(ok_json(call("GET", "/api/records", {{"page", "1"}}))["records"][0], rec);
  EXPECT_EQ(ok_json(call("GET", "/api/resolve", {{"url", rec["qrUrl"]}})), rec);
}

TEST_F(RegistryApiTest, ListFormsAndPagingParameters) {
  for (int i = 0; i < 3; ++i) {
    add({{"serialNo", "SN-ABC-00" + std::to_string(i)}, {"modelName", i == 1 ? "xyz" : ""}});
    t.clock().advance(1);
  }

  const json all = ok_json(call("GET", "/api/records"));
  ASSERT_EQ(all.size(), 1u);
  ASSERT_EQ(all["records"].size(), 3u);
  EXPECT_FALSE(all["records"][0].contains("photo1"));
  // Newest first.
  EXPECT_EQ(all["records"][0]["serialNo"], "SN-ABC-002");
  EXPECT_EQ(all["records"][1]["serialNo"], "SN-ABC-001");
  EXPECT_EQ(all["records"][2]["serialNo"], "SN-ABC-000");
  EXPECT_EQ(all["records"][2]["createdAt"], "2026-05-01T08:30:00.000Z");

  const json searched = ok_json(call("GET", "/api/records", {{"q", "XYZ"}}));
  ASSERT_EQ(searched.size(), 1u);
  ASSERT_EQ(searched["records"].size(), 1u);
  EXPECT_EQ(searched["records"][0]["serialNo"], "SN-ABC-001");
  // White space (including the ideographic space) around the search text is removed.
  EXPECT_EQ(ok_json(call("GET", "/api/records", {{"q", "\u3000 xyz\t "}})), searched);

  const json page2 = ok_json(call("GET", "/api/records", {{"page", "2"}}));
  EXPECT_EQ(page2["pageSize"], 20);
  EXPECT_EQ(page2["page"], 2);
  EXPECT_EQ(page2["total"], 3);
  EXPECT_TRUE(page2["records"].empty());

  const json sized = ok_json(call("GET", "/api/records", {{"pageSize", "+2"}, {"q", "sn-abc"}}));
  EXPECT_EQ(sized["page"], 1);
  EXPECT_EQ(sized["records"].size(), 2u);
  EXPECT_EQ(sized["totalPages"], 2);
  EXPECT_FALSE(sized["records"][0].contains("photo2"));

  EXPECT_EQ(ok_json(call("GET", "/api/records", {{"page", "+3"}}))["page"], 3);
  EXPECT_EQ(ok_json(call("GET", "/api/records", {{"page", "0003"}}))["page"], 3);

  for (const char* bad : {"3x", "", "-1", "+", "++3", " 3", "3 ", "0x10", "18446744073709551616", "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(err(call("GET", "/api/records", {{"page", bad}})), ApiError::bad_request("分页参数无效"));
  }
  EXPECT_EQ(err(call("GET", "/api/records", {{"pageSize", "101"}})), ApiError::bad_request("分页参数无效"));
  EXPECT_EQ(err(call("GET", "/api/records", {{"q", std::string(61, 'a')}})),
            ApiError::bad_request("搜索关键词不能超过 60 字"));
}

TEST_F(RegistryApiTest, WriteRepliesCarryPublicRecordsAndArchiveStatus) {
  const RegistryResponse created =
      ok(call("POST", "/api/records", {}, json{{"serialNo", "ABC-123456"}, {"uasCode", "fpv00001234"}}));
  ASSERT_TRUE(created.body.starts_with(R"({"archiveStatus":"synced","existing":false,"record":{"archiveUrl":)"))
      << created.body;
  const json rec = json::parse(created.body)["record"];
  EXPECT_EQ(rec["uasCode"], "FPV00001234");
  EXPECT_EQ(rec.size(), 12u);
  const std::string id = rec["id"];
  EXPECT_EQ(ok_json(call("GET", "/api/archive/status")), (json{{"archiveStatus", "synced"}}));

  const json again = ok_json(call("POST", "/api/records", {}, json{{"serialNo", "ABC-123456"}, {"ownerName", "张三"}}));
  EXPECT_EQ(again["existing"], true);
  EXPECT_EQ(again["record"]["id"], id);

  const json edited = ok_json(call("PATCH", "/api/records/" + id, {}, json{{"modelName", "M2"}}));
  EXPECT_EQ(edited.size(), 2u);
  EXPECT_EQ(edited["archiveStatus"], "synced");
  EXPECT_EQ(edited["record"]["modelName"], "M2");
  EXPECT_FALSE(edited["record"].contains("photo1"));

  const json photo_deleted = ok_json(call("DELETE", "//api/records/" + id + "/photos/1"));
  EXPECT_EQ(photo_deleted, (json{{"archiveStatus", "synced"}, {"deleted", true}}));

  const json deleted = ok_json(call("DELETE", "/api/records/" + id));
  EXPECT_EQ(deleted, (json{{"archiveStatus", "synced"}, {"deleted", true}}));
  EXPECT_EQ(err(call("PATCH", "/api/records/" + id, {}, json{{"modelName", "x"}})), ApiError::not_found("档案不存在"));

  // Validation errors come through unchanged; a missing body is not an object.
  EXPECT_EQ(err(call("POST", "/api/records", {}, json{{"serialNo", "abc"}})),
            ApiError::bad_request("SN 须为 6–40 位字母、数字或连字符"));
  EXPECT_EQ(err(call("POST", "/api/records")), ApiError::bad_request("登记内容格式无效"));
  EXPECT_EQ(err(call("PATCH", "/api/records/" + std::string(36, 'a'))), ApiError::bad_request("登记内容格式无效"));
}

TEST_F(RegistryApiTest, FailedSynchronisationIsPendingUntilRetried) {
  // A plain file where the archive folder belongs makes every synchronisation fail.
  const auto folder = archive::archive_folder(t.root());
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "not a folder";

  const json created = ok_json(call("POST", "/api/records", {}, json{{"serialNo", "SN-PENDING"}}));
  EXPECT_EQ(created["archiveStatus"], "pending");
  EXPECT_EQ(created["warning"], "数据已保存，档案或备份同步失败，请重试 /api/archive/retry");
  EXPECT_EQ(created["existing"], false);
  const std::string id = created["record"]["id"];
  EXPECT_TRUE(on_store([id](RegistryStore& s) { return store::get_record(s, id); }).ok());  // the write stays

  const json status = ok_json(call("GET", "/api/archive/status"));
  EXPECT_EQ(status, (json{{"archiveStatus", "pending"}, {"warning", "档案或备份待同步，请重试。"}}));

  const json deleted = ok_json(call("DELETE", "/api/records/" + id + "/photos/2"));
  EXPECT_EQ(deleted["archiveStatus"], "pending");
  EXPECT_EQ(deleted["deleted"], true);

  const ApiError retry = err(call("POST", "/api/archive/retry"));
  EXPECT_EQ(retry.kind, ApiError::Kind::Internal);
  EXPECT_TRUE(retry.message.starts_with("档案同步失败：")) << retry.message;

  std::filesystem::remove(folder);
  EXPECT_EQ(ok_json(call("POST", "/api/archive/retry", {}, json{{"ignored", true}})), (json{{"archiveStatus", "synced"}}));
  EXPECT_EQ(ok_json(call("GET", "/api/archive/status")), (json{{"archiveStatus", "synced"}}));
}

TEST_F(RegistryApiTest, CorruptMarkerIsAnInternalError) {
  ASSERT_TRUE(on_store([](RegistryStore& s) {
                return store::execute(s.db, "INSERT INTO registry_meta VALUES('archive_pending','maybe')");
              }).ok());
  EXPECT_EQ(err(call("GET", "/api/archive/status")), ApiError::internal("同步状态损坏"));
}

TEST_F(RegistryApiTest, CardDownloadAndCardPage) {
  const std::string jpeg = image_bytes("jpeg", 40);
  const std::string id = add({{"serialNo", "ABC-123456"}, {"photo1", data_url("jpeg", jpeg)}})["id"];

  const RegistryResponse download = ok(call("GET", "/api/records/" + id + "/archive"));
  EXPECT_EQ(header(download, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(download, "content-disposition"), "attachment; filename=\"Vantor-ABC-123456.html\"");
  EXPECT_EQ(header(download, "content-security-policy"),
            "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_NE(download.body.find("ABC-123456"), std::string::npos);
  EXPECT_NE(download.body.find(data_url("jpeg", jpeg)), std::string::npos);

  const RegistryResponse page = ok(call("GET", "/r/" + id));
  EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "content-disposition"), std::nullopt);
  EXPECT_EQ(header(page, "content-security-policy"),
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_NE(page.body.find("/api/records/" + id + "/photos/1"), std::string::npos);
  EXPECT_EQ(page.body.find("data:image/jpeg"), std::string::npos);
}

TEST_F(RegistryApiTest, PhotoDownload) {
  const std::string webp = image_bytes("webp", 64);
  const std::string id = add({{"serialNo", "SN-PHOTOS"}, {"photo2", data_url("webp", webp)}})["id"];

  const RegistryResponse photo = ok(call("GET", "/api/records/" + id + "/photos/2"));
  EXPECT_EQ(photo.body, webp);
  EXPECT_EQ(header(photo, "content-type"), "image/webp");
  EXPECT_EQ(header(photo, "content-security-policy"), std::nullopt);
  EXPECT_EQ(header(photo, "content-disposition"), std::nullopt);

  EXPECT_EQ(err(call("GET", "/api/records/" + id + "/photos/1")), ApiError::not_found("照片不存在"));
  EXPECT_EQ(err(call("GET", "/api/records/" + std::string(36, '1') + "/photos/1")), ApiError::not_found("照片不存在"));
}

// The first bytes of a download streamed from its file (the body string stays empty).
std::string file_prefix(const RegistryResponse& r, std::size_t n) {
  EXPECT_TRUE(r.body.empty());
  if (!r.file) return {};
  std::string out(std::min<std::uint64_t>(n, r.file->size()), '\0');
  EXPECT_EQ(::pread(r.file->fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST_F(RegistryApiTest, ExportEndpointsAnswerDownloadsAndSelectionErrors) {
  const std::string id = add({{"serialNo", "SN-EXPORT1"}})["id"];
  const json body = {{"ids", {id, id, id}}};

  const vantor::testing::ScopedTimeZone utc("UTC0");
  const RegistryResponse zip = ok(call("POST", "/api/export/archive", {}, body));
  EXPECT_EQ(header(zip, "content-type"), "application/zip");
  // "Vantor-档案库-20260501-1条.zip", percent-encoded UTF-8 after an ASCII name.
  EXPECT_EQ(header(zip, "content-disposition"),
            "attachment; filename=\"Vantor-archive-20260501-1.zip\"; filename*=UTF-8''Vantor-"
            "%E6%A1%A3%E6%A1%88%E5%BA%93-20260501-1%E6%9D%A1.zip");
  EXPECT_TRUE(file_prefix(zip, 4) == "PK\x03\x04");

  const RegistryResponse xlsx = ok(call("POST", "/api/export/excel", {}, body));
  EXPECT_EQ(header(xlsx, "content-type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(header(xlsx, "content-disposition"),
            "attachment; filename=\"Vantor-records-20260501-1.xlsx\"; filename*=UTF-8''Vantor-"
            "%E7%99%BB%E8%AE%B0%E8%AE%B0%E5%BD%95-20260501-1%E6%9D%A1.xlsx");

  // By query: what the list finds; beyond 10,000 records, the refusal names the limit.
  const RegistryResponse by_query = ok(call("POST", "/api/export/excel", {}, json{{"query", "sn-export"}}));
  EXPECT_EQ(header(by_query, "content-disposition"), header(xlsx, "content-disposition"));
  EXPECT_EQ(err(call("POST", "/api/export/archive", {}, json{{"query", "no such record"}})),
            ApiError::bad_request("选择的档案已不存在，请刷新记录"));
  EXPECT_EQ(err(call("POST", "/api/export/archive", {}, json{{"query", "x"}, {"ids", {id}}})),
            ApiError::bad_request("请先勾选要导出的档案"));
  json many = {{"ids", json::array()}};
  for (int i = 0; i < 10'001; ++i) many["ids"].push_back(id);
  EXPECT_EQ(err(call("POST", "/api/export/excel", {}, many)),
            ApiError::bad_request("一次最多导出 10000 条记录，请缩小搜索范围"));
  EXPECT_TRUE(file_prefix(xlsx, 4) == "PK\x03\x04");

  EXPECT_EQ(err(call("POST", "/api/export/excel", {}, json::object())), ApiError::bad_request("请先勾选要导出的档案"));
  EXPECT_EQ(err(call("POST", "/api/export/archive")), ApiError::bad_request("请先勾选要导出的档案"));
  EXPECT_EQ(err(call("POST", "/api/export/archive", {}, json{{"ids", {std::string(36, 'c')}}})),
            ApiError::bad_request("选择的档案已不存在，请刷新记录"));
  EXPECT_EQ(err(call("GET", "/api/export/archive")), ApiError::not_found("页面不存在"));
}

TEST_F(RegistryApiTest, MatchAnswersTheRecordsOfLiveTargetIds) {
  const json lower = add({{"serialNo", "rid-000001"}, {"ownerName", "张三"}, {"modelName", "五寸"}});
  t.clock().advance(1000);
  const json upper = add({{"serialNo", "RID-000001"}, {"ownerName", "李四"}});

  const json reply = ok_json(call("POST", "/api/records/match", {},
                                  json{{"ids", {"rid-000001", "Rid-000001", "RID-000001", "RID-000002"}}}));
  ASSERT_TRUE(reply.contains("matches")) << reply;
  const json& m = reply["matches"];
  EXPECT_EQ(m.size(), 3u) << m;
  EXPECT_EQ(m["rid-000001"]["id"], lower["id"]);
  EXPECT_EQ(m["RID-000001"]["id"], upper["id"]);
  EXPECT_EQ(m["Rid-000001"]["id"], lower["id"]);  // no exact match: the older record
  EXPECT_EQ(m["Rid-000001"].dump(), R"({"id":")" + lower["id"].get<std::string>() +
                                        R"(","modelName":"五寸","ownerName":"张三","serialNo":"rid-000001","uasCode":")" +
                                        lower["uasCode"].get<std::string>() + R"("})");

  // A registration seen by the next request at once; an empty list matches nothing.
  add({{"serialNo", "RID-000002"}});
  EXPECT_TRUE(ok_json(call("POST", "/api/records/match", {}, json{{"ids", {"rid-000002"}}}))["matches"].contains(
      "rid-000002"));
  EXPECT_EQ(ok_json(call("POST", "/api/records/match", {}, json{{"ids", json::array()}})).dump(), R"({"matches":{}})");
}

TEST_F(RegistryApiTest, MatchLimitAndBadBodies) {
  add({{"serialNo", "RID-009999"}});
  auto ids = [](std::size_t n) {
    json a = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      std::string digits = std::to_string(i);
      a.push_back("RID-" + std::string(6 - digits.size(), '0') + digits);
    }
    return a;
  };
  // 10,000 ids are answered; the last one is a registered module.
  const json full = ok_json(call("POST", "/api/records/match", {}, json{{"ids", ids(10000)}}));
  EXPECT_EQ(full["matches"].size(), 1u);
  EXPECT_TRUE(full["matches"].contains("RID-009999"));
  EXPECT_EQ(err(call("POST", "/api/records/match", {}, json{{"ids", ids(10001)}})),
            ApiError::bad_request("匹配请求过大"));

  const ApiError malformed = ApiError::bad_request("登记内容格式无效");
  const struct {
    const char* name;
    std::optional<json> body;
  } cases[] = {
      {"no body", std::nullopt},
      {"array", json::array({"RID-009999"})},
      {"no ids", json::object()},
      {"ids not an array", json{{"ids", "RID-009999"}}},
      {"a number among the ids", json{{"ids", {"RID-009999", 7}}}},
      {"a null id", json{{"ids", {nullptr}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(err(call("POST", "/api/records/match", {}, c.body)), malformed);
  }
  EXPECT_EQ(err(call("GET", "/api/records/match")), ApiError::not_found("页面不存在"));
}

TEST_F(RegistryApiTest, QrResolution) {
  const json rec = add({{"serialNo", "SN-QR-0001"}, {"photo1", data_url("png", image_bytes("png", 16))}});
  const std::string id = rec["id"];

  for (const std::string& url : {"http://localhost:8787/r/" + id + "?from=qr", "http://127.0.0.1:8787/r/" + id,
                                 "HTTP://localhost:8787/r/" + id, "hTtP://127.0.0.1:8787/r/" + id + "#top",
                                 "http://user:pw@localhost:8787/r/" + id, "http://localhost:8787/r/" + id + "?",
                                 "http://localhost:08787/r/" + id}) {
    SCOPED_TRACE(url);
    const RegistryResponse r = ok(call("GET", "/api/resolve", {{"url", url}}));
    EXPECT_EQ(json::parse(r.body), rec);
  }

  const ApiError not_url = ApiError::bad_request("二维码内容不是有效网址");
  const ApiError not_local = ApiError::bad_request("二维码不是本机登记站生成的链接");
  const ApiError bad_link = ApiError::bad_request("本地登记链接格式无效");
  struct Case {
    std::string url;
    ApiError want;
  };
  const std::vector<Case> cases = {
      {"", not_url},
      {"   ", not_url},
      {"http://local host:8787/r/" + id, not_url},
      {"http://localhost:8787/r/" + id + " ", not_url},
      {"http://localhost:8787/r/中文", not_url},
      {"http://localhost:8787/r/" + id + "\n", not_url},
      {"https://localhost:8787/r/" + id, not_local},
      {"http://localhost:80/r/" + id, not_local},
      {"http://localhost:74323/r/" + id, not_local},  // 8787 + 65536
      {"http://localhost:18787/r/" + id, not_local},
      {"http://localhost/r/" + id, not_local},
      {"http://localhost:/r/" + id, not_local},
      {"http://LOCALHOST:8787/r/" + id, not_local},
      {"http://127.0.0.2:8787/r/" + id, not_local},
      {"http://local%68ost:8787/r/" + id, not_local},
      {"http://[::1]:8787/r/" + id, not_local},
      {"http://localhost:8787@evil.example:8787/r/" + id, not_local},
      {"ftp://localhost:8787/r/" + id, not_local},
      {"/r/" + id, not_local},
      {"//localhost:8787/r/" + id, not_local},
      {"localhost:8787", not_local},
      {"127.0.0.1:8787", not_local},
      {"http://127.0.0.1:8787/r/ABC", bad_link},
      {"http://127.0.0.1:8787/r/" + std::string(36, 'A'), bad_link},
      {"http://127.0.0.1:8787/r/" + id + "/", bad_link},
      {"http://127.0.0.1:8787/r/" + id + "/x", bad_link},
      {"http://127.0.0.1:8787//r/" + id, bad_link},
      {"http://127.0.0.1:8787/R/" + id, bad_link},
      {"http://127.0.0.1:8787/", bad_link},
      {"http://127.0.0.1:8787", bad_link},
      {"http://127.0.0.1:8787/api/records/" + id, bad_link},
      {"http://127.0.0.1:8787/r/" + std::string(36, 'd'), ApiError::not_found("档案不存在")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(err(call("GET", "/api/resolve", {{"url", c.url}})), c.want);
  }
  EXPECT_EQ(err(call("GET", "/api/resolve")), not_url);
  EXPECT_EQ(err(call("GET", "/api/resolve", {{"u", "http://localhost:8787/r/" + id}})), not_url);
}

}  // namespace
}  // namespace vantor::registry
