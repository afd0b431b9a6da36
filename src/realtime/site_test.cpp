// The station's site: reading and validation rules, the file kept in the data root, and "/api/site" over real HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "common/json.h"
#include "http/testing.h"
#include "realtime/routes.h"
#include "realtime/site.h"

namespace vantor::realtime {
namespace {

namespace fs = std::filesystem;
using http::testing::Headers;
using http::testing::request;

// A folder of its own for each instance, named from the process id and a random number, so that
// parallel runs do not share files.
struct TempRoot {
  fs::path dir = fs::temp_directory_path() / ("vantor-site-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  TempRoot() { fs::create_directories(dir); }
  ~TempRoot() {
    // The overload with an error code does not throw for a file system error, which would end the
    // process if it left a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A missing file reads as an empty string.
  std::string read(std::string_view name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on.
  void write(std::string_view name, const std::string& text) const { std::ofstream(dir / name, std::ios::binary) << text; }
};

// Each row goes through read_site and, if that succeeds, through validate, so the table also fixes
// which of the two refuses an input. The unknown and repeated keys are stopped by the first, the
// lone coordinate by the second.
TEST(SiteRules, ReadAndValidate) {
  const std::string name40(40, 'n');
  const std::string name41(41, 'n');
  // 40 characters but 120 bytes in UTF-8, so this row would fail if the name were measured in
  // bytes.
  std::string han40;
  for (int i = 0; i < 40; ++i) han40 += "站";
  struct Case {
    std::string name;
    std::string body;
    // When this is set, reading must fail with that kind and the next member is not looked at.
    std::optional<SiteReadError::Kind> read_error;
    std::optional<std::string_view> invalid;
  };
  const Case cases[] = {
      {"empty object is unset", "{}", {}, {}},
      {"all null", R"({"name":"","latitude":null,"longitude":null})", {}, {}},
      {"corners", R"({"latitude":-90,"longitude":180})", {}, {}},
      {"other corners", R"({"latitude":90.0,"longitude":-180.0})", {}, {}},
      {"latitude above", R"({"latitude":90.000001,"longitude":0})", {}, kSitePointInvalidMessage},
      {"latitude below", R"({"latitude":-90.000001,"longitude":0})", {}, kSitePointInvalidMessage},
      {"longitude above", R"({"latitude":0,"longitude":180.000001})", {}, kSitePointInvalidMessage},
      {"longitude below", R"({"latitude":0,"longitude":-180.000001})", {}, kSitePointInvalidMessage},
      {"latitude alone", R"({"latitude":30})", {}, kSitePointInvalidMessage},
      {"longitude alone", R"({"latitude":null,"longitude":120})", {}, kSitePointInvalidMessage},
      {"name of 40", R"({"name":")" + name40 + R"("})", {}, {}},
      {"name of 40 Han characters", R"({"name":")" + han40 + R"("})", {}, {}},
      {"name of 41", R"({"name":")" + name41 + R"("})", {}, kSiteNameInvalidMessage},
      {"not JSON", "{", SiteReadError::Kind::Syntax, {}},
      {"array", "[1,2]", SiteReadError::Kind::Data, {}},
      {"string latitude", R"({"latitude":"30","longitude":120})", SiteReadError::Kind::Data, {}},
      {"number name", R"({"name":5})", SiteReadError::Kind::Data, {}},
      {"unknown key", R"({"lat":30})", SiteReadError::Kind::Data, {}},
      {"repeated key", R"({"name":"a","name":"b"})", SiteReadError::Kind::Data, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_site(c.body);
    if (c.read_error) {
      ASSERT_TRUE(std::holds_alternative<SiteReadError>(read));
      EXPECT_EQ(std::get<SiteReadError>(read).kind, *c.read_error);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, and then the variant does
    // hold an error.
    ASSERT_TRUE(std::holds_alternative<StationSite>(read)) << std::get<SiteReadError>(read).message;
    EXPECT_EQ(validate(std::get<StationSite>(read)), c.invalid);
  }
}

// Loading reports no error to the caller, so the test looks at the resulting site: a good file
// appears in it, and the other rows give the unset one.
TEST(SiteFile, StartsUnsetAndIgnoresUnusableFiles) {
  BlockingPool pool(1);
  const std::string unset = R"({"name":"","latitude":null,"longitude":null})";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, unset},
      {"valid", R"({"name":"北站","latitude":30.5,"longitude":120.25})", R"({"name":"北站","latitude":30.5,"longitude":120.25})"},
      {"out of range", R"({"latitude":91,"longitude":0})", unset},
      {"broken", "{\"name\":", unset},
      {"4097 bytes", R"({"name":""})" + std::string(4097 - 11, ' '), unset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so one row's file cannot be loaded by the next.
    TempRoot root;
    if (c.file) root.write(kSiteFileName, *c.file);
    SiteSettings settings(root.dir, pool);
    EXPECT_EQ(site_to_json(settings.current()).dump(), c.expected);
    if (c.file) {
      EXPECT_EQ(root.read(kSiteFileName), *c.file);  // never rewritten at start
    }
  }
  pool.join();
}

// Declaration order matters: the settings use the folder and the pool, and the service's routes
// refer to the settings. Destruction runs the other way, so the folder goes last.
class SiteRoutes : public ::testing::Test {
 protected:
  TempRoot root;
  BlockingPool pool{1};
  // Built in place, since the mutexes in SiteSettings rule out copying or moving it.
  std::optional<SiteSettings> settings{std::in_place, root.dir, pool};
  http::testing::TestService service{http::ServiceParts{nullptr, {}, site_routes(*settings)}};

  // Headers given by the caller replace the default, so a row that wants JSON and an origin must
  // list both.
  http::testing::ClientResponse post(const std::string& body, Headers headers = {{"content-type", "application/json"}}) {
    return request(service.port(), "POST", "/api/site", headers, body);
  }
  void TearDown() override {
    // Requests run their saves on the pool, so the service is stopped before the pool is joined.
    service.shutdown();
    pool.join();
  }
};

TEST_F(SiteRoutes, SaveServesWritesAndReloads) {
  EXPECT_EQ(request(service.port(), "GET", "/api/site").body, R"({"name":"","latitude":null,"longitude":null})");
  const auto saved = post(R"({"name":"西湖站","latitude":30.25,"longitude":120.125})");
  ASSERT_EQ(saved.status, 200u);
  const std::string site = R"({"name":"西湖站","latitude":30.25,"longitude":120.125})";
  EXPECT_EQ(saved.body, R"({"saved":true,"site":)" + site + "}");
  EXPECT_EQ(request(service.port(), "GET", "/api/site").body, site);
  // The write goes through this temporary name, and nothing of it may remain after a successful
  // save.
  EXPECT_FALSE(fs::exists(root.dir / "station-site.tmp"));
  // A second instance on the same folder has no access to the first one's memory, so what it
  // returns came from the file.
  SiteSettings reloaded(root.dir, pool);
  EXPECT_EQ(site_to_json(reloaded.current()).dump(), site);
  // Clearing the point is a save like any other.
  ASSERT_EQ(post(R"({"name":"","latitude":null,"longitude":null})").status, 200u);
  EXPECT_EQ(SiteSettings(root.dir, pool).current(), StationSite{});
}

// Each row is a request refused for one reason. The two 403 rows carry a valid type and body, so
// that only the origin headers can be the cause.
TEST_F(SiteRoutes, ErrorsAndGuard) {
  ASSERT_EQ(post(R"({"latitude":1,"longitude":2})").status, 200u);
  const std::string before = root.read(kSiteFileName);
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;
    std::string reply;
  };
  const Headers json = {{"content-type", "application/json"}};
  // The unpadded object is 11 bytes long, so 4086 spaces bring it to 4097, one over the limit; the
  // accepted body after the loop has 4085. Trailing spaces are valid JSON, so length is the only
  // difference between them.
  const Case cases[] = {
      {"no content type", "{}", {}, 415, std::string(http::kNotJsonContentType)},
      {"text content type", "{}", {{"content-type", "text/plain"}}, 415, std::string(http::kNotJsonContentType)},
      {"syntax", "{", json, 400, R"({"error":"提交内容不是有效 JSON"})"},
      {"wrong type", R"({"latitude":"1","longitude":2})", json, 422, R"({"error":"站点位置无效"})"},
      {"out of range", R"({"latitude":-91,"longitude":2})", json, 400, error_json(kSitePointInvalidMessage)},
      {"long name", R"({"name":")" + std::string(41, 'x') + R"("})", json, 400, error_json(kSiteNameInvalidMessage)},
      {"4097-byte body", R"({"name":""})" + std::string(4097 - 11, ' '), json, 413, ""},
      {"foreign origin", "{}", {{"content-type", "application/json"}, {"origin", "http://evil.example"}}, 403, ""},
      {"cross-site", "{}", {{"content-type", "application/json"}, {"sec-fetch-site", "cross-site"}}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    // For the oversized body only the status is compared, and its reply member is unused.
    if (c.status != 413) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  // A 4096-byte body is within the limit.
  EXPECT_EQ(post(R"({"name":""})" + std::string(4096 - 11, ' ')).status, 200u);
  // The padded save has an empty name and no point, so the file no longer holds 1 and 2.
  EXPECT_NE(root.read(kSiteFileName), before);
  // Reading is guarded by the same origin check as saving.
  EXPECT_EQ(request(service.port(), "GET", "/api/site", {{"origin", "http://evil.example"}}).status, 403u);
}

// The order inside save() is what is tested here: the copy in memory may change only after the
// file was written.
TEST_F(SiteRoutes, FailedWriteKeepsTheSite) {
  ASSERT_EQ(post(R"({"latitude":1,"longitude":2})").status, 200u);
  // A folder in the temporary file's place makes the write fail.
  fs::create_directory(root.dir / "station-site.tmp");
  const auto r = post(R"({"latitude":3,"longitude":4})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"站点位置保存失败"})");
  // Still the first site, and not 3 and 4. The posted integers come back as 1.0 and 2.0 because
  // coordinates are kept as doubles.
  EXPECT_EQ(request(service.port(), "GET", "/api/site").body, R"({"name":"","latitude":1.0,"longitude":2.0})");
}

}  // namespace
}  // namespace vantor::realtime
