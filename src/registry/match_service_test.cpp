// The live-target match endpoint through the real HTTP service and registry service: the registry's origin guard
// and body checks apply to it as to every registry request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "http/testing.h"
#include "registry/registry_api.h"
#include "store/database_thread.h"
#include "store/registry_store.h"

namespace vantor::http {
namespace {

namespace fs = std::filesystem;
using testing::request;

class MatchService : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("match-service-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    auto opened = store::open_registry_store(root_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    db_thread_.emplace(std::move(opened).value(), channel_);
    ServiceParts parts;
    parts.registry = std::make_shared<registry::RegistryService>(channel_, keeper_);
    service_.emplace(std::move(parts));
  }
  void TearDown() override {
    service_.reset();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, channel_.send_stop(), boost::asio::detached);
    io.run();
    if (db_thread_) {
      EXPECT_TRUE(db_thread_->join());
    }
    fs::remove_all(root_);
  }
  testing::ClientResponse post(const std::string& path, const std::string& body, testing::Headers headers = {}) {
    headers.emplace_back("content-type", "application/json");
    return request(service_->port(), "POST", path, headers, body);
  }

  fs::path root_;
  store::DatabaseChannel channel_;
  BlockingPool closing_{1};
  archive::ArchiveKeeper keeper_{closing_};  // used on the database thread, so declared before it
  std::optional<store::DatabaseThread> db_thread_;
  std::optional<testing::TestService> service_;
};

TEST_F(MatchService, GuardBodiesAndAnswer) {
  ASSERT_EQ(post("/api/records", R"({"serialNo":"Kivo-77001","ownerName":"张三"})").status, 200u);

  const auto matched = post("/api/records/match", R"({"ids":["KIVO-77001","RID-1"]})",
                            {{"origin", "http://127.0.0.1:8787"}});
  EXPECT_EQ(matched.status, 200u);
  EXPECT_EQ(matched.header("content-type"), "application/json");
  const auto reply = nlohmann::json::parse(matched.body);
  EXPECT_EQ(reply["matches"].size(), 1u) << matched.body;
  EXPECT_EQ(reply["matches"]["KIVO-77001"]["serialNo"], "Kivo-77001");
  EXPECT_EQ(reply["matches"]["KIVO-77001"]["ownerName"], "张三");

  const struct {
    const char* name;
    const char* origin;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"another origin", "http://evil.example", R"({"ids":["KIVO-77001"]})", 403,
       R"({"error":"只允许从本地登记站访问"})"},
      {"not JSON", nullptr, R"({"ids":[)", 400, R"({"error":"提交内容不是有效 JSON"})"},
      {"empty", nullptr, "", 400, R"({"error":"提交内容不是有效 JSON"})"},
      {"not an object", nullptr, "[]", 400, R"({"error":"登记内容格式无效"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Headers h;
    if (c.origin) h.emplace_back("origin", c.origin);
    const auto r = post("/api/records/match", c.body, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

}  // namespace
}  // namespace vantor::http
