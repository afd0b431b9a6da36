// The prepare job against a local TLS tile server: the finished files, refusals, the permit share, the pause, a
// resume after a restart and a crash in the middle.
#include "prepare.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "mbtiles.h"
#include "online_station.h"
#include "state.h"

namespace vantor::maps {
namespace {

namespace fs = std::filesystem;
using namespace test::online;

const std::string kArea = R"({"west":100,"south":20,"east":110,"north":30,"minZoom":3,"maxZoom":5})";
const PrepareRequest kRequest{{100, 20, 110, 30}, 3, 5};
const std::uint64_t kTotal = tile_count(area_tiles(kRequest)) * 2;

// Layers tell their tiles apart by the filler byte.
ServerReply tile_for(const std::string& target) {
  return answer(200, png(300, target.find("/img_w/") == 0 ? 'i' : 'c'));
}

ClientResponse prepare(OnlineStation& s, const std::string& method, const std::string& body = {},
                       http::testing::Headers headers = {{"content-type", "application/json"}}) {
  return http::testing::request(s.service.port(), method, "/api/maps/prepare", headers, body);
}
nlohmann::json progress(OnlineStation& s) { return nlohmann::json::parse(prepare(s, "GET").body); }

// Polls for up to 60 s: a loaded machine is slow, never wrong.
bool within_a_minute(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool reaches(OnlineStation& s, const std::string& state) {
  return within_a_minute([&] { return progress(s)["state"] == state; });
}

std::string sql_text(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

TEST(Prepare, BothLayersIntoMbtilesFilesTheStationAndOthersRead) {
  OnlineStation s;
  s.set_reply(tile_for);
  EXPECT_EQ(progress(s), nlohmann::json({{"state", "idle"}, {"total", 0}, {"done", 0}, {"failed", 0}, {"bytes", 0},
                                         {"startedAt", nullptr}}));
  const auto started = prepare(s, "POST", kArea);
  ASSERT_EQ(started.status, 202u) << started.body;
  const auto job = nlohmann::json::parse(started.body);
  EXPECT_EQ(job["total"], kTotal);
  EXPECT_EQ(job["startedAt"], s.clock.load());
  ASSERT_TRUE(reaches(s, "done"));
  const auto p = progress(s);
  EXPECT_EQ(p["done"], kTotal);
  EXPECT_EQ(p["failed"], 0);
  EXPECT_EQ(p["bytes"], kTotal * 300);
  EXPECT_EQ(s.server.requests(), kTotal);
  EXPECT_EQ(s.on_network_thread.load(), 0);

  // The station's own lookup reads the tiles back, rows as the online service numbers them.
  const MapsFolder folder(s.root.maps());
  const std::uint32_t x = tile_column(105, 5), y = tile_row(25, 5);
  EXPECT_EQ(read_mbtiles(folder, {"img_w", 5, x, y})->bytes, png(300, 'i'));
  EXPECT_EQ(read_mbtiles(folder, {"cia_w", 5, x, y})->bytes, png(300, 'c'));
  EXPECT_FALSE(read_mbtiles(folder, {"img_w", 6, x * 2, y * 2}));

  const auto file = s.root.maps() / "offline/img_w.mbtiles";
  EXPECT_EQ(sql_text(file, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sql_text(file, "SELECT value FROM metadata WHERE name='scheme'"), "xyz");
  EXPECT_EQ(sql_text(file, "SELECT value FROM metadata WHERE name='format'"), "png");
  EXPECT_EQ(sql_text(file, "SELECT value FROM metadata WHERE name='minzoom'"), "3");
  EXPECT_EQ(sql_text(file, "SELECT value FROM metadata WHERE name='maxzoom'"), "5");
  EXPECT_EQ(sql_text(file, "SELECT value FROM metadata WHERE name='bounds'"),
            "100.000000,20.000000,110.000000,30.000000");
  EXPECT_EQ(sql_text(file, "SELECT count(*) FROM tiles"), std::to_string(kTotal / 2));
  if (std::system("command -v gdalinfo > /dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("gdalinfo " + file.string() + " > /dev/null 2>&1").c_str()), 0) << "GDAL cannot read it";
  }

  const auto files = s.status()["offlineFiles"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["name"], "cia_w.mbtiles");
  EXPECT_EQ(files[1]["name"], "img_w.mbtiles");
  EXPECT_EQ(files[1]["bytes"], fs::file_size(file));

  // The same area again: every tile is present, nothing is fetched.
  ASSERT_EQ(prepare(s, "POST", kArea).status, 202u);
  ASSERT_TRUE(reaches(s, "done"));
  EXPECT_EQ(progress(s)["done"], kTotal);
  EXPECT_EQ(s.server.requests(), kTotal);
}

TEST(Prepare, Refusals) {
  OnlineStation s;
  const std::string kBadBody = R"({"error":"请求无效：需要数字 west、south、east、north 和整数 minZoom、maxZoom"})";
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {"not JSON", "{", 400, kBadBody},
      {"a field missing", R"({"west":1,"south":1,"east":2,"minZoom":1,"maxZoom":1})", 400, kBadBody},
      {"a zoom not whole", R"({"west":1,"south":1,"east":2,"north":2,"minZoom":1.5,"maxZoom":2})", 400, kBadBody},
      {"a zoom negative", R"({"west":1,"south":1,"east":2,"north":2,"minZoom":-1,"maxZoom":2})", 400, kBadBody},
      {"zoom 19", R"({"west":1,"south":1,"east":2,"north":2,"minZoom":1,"maxZoom":19})", 400,
       R"({"error":"缩放级别无效：最大级别为 18"})"},
      {"too many tiles", R"({"west":-180,"south":-90,"east":180,"north":90,"minZoom":0,"maxZoom":9})", 400,
       R"({"error":"区域过大：一次最多准备 200000 张瓦片，请缩小范围或降低最大级别"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = prepare(s, "POST", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  const auto none = prepare(s, "DELETE");
  EXPECT_EQ(none.status, 409u);
  EXPECT_EQ(none.body, R"({"error":"没有正在进行的离线地图准备"})");
  const auto foreign = prepare(s, "POST", kArea, {{"origin", "http://example.com"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, "");
  EXPECT_EQ(s.server.requests(), 0u);

  // A file the station did not write (TMS rows) is never written into.
  test::make_mbtiles(s.root.maps() / "offline/cia_w.mbtiles", "tms", {{1, 0, 1, png()}});
  auto r = prepare(s, "POST", kArea);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body,
            R"({"error":"离线地图文件 offline/cia_w.mbtiles 不是本站生成的（行号方案不是 xyz），请移走后再准备"})");
  EXPECT_EQ(sql_text(s.root.maps() / "offline/cia_w.mbtiles", "SELECT count(*) FROM tiles"), "1");
  fs::remove(s.root.maps() / "offline/cia_w.mbtiles");

  // One job at a time.
  s.set_reply([](const std::string&) {
    ServerReply held = answer(200, png());
    held.hold = true;
    return held;
  });
  ASSERT_EQ(prepare(s, "POST", kArea).status, 202u);
  r = prepare(s, "POST", kArea);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"({"error":"已有离线地图准备任务在进行"})");
  EXPECT_EQ(prepare(s, "DELETE").status, 200u);
  s.server.release_held();
  ASSERT_TRUE(reaches(s, "idle"));
  EXPECT_LT(progress(s)["done"].get<std::uint64_t>(), kTotal);

  OnlineStation keyless(with_key(std::nullopt));
  r = prepare(keyless, "POST", kArea);
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"({"error":"未配置天地图密钥（TIANDITU_TOKEN），无法准备离线地图"})");
}

// The job holds two of the four permits at most; a live tile is fetched at once beside it.
TEST(Prepare, TwoOfTheFourPermitsTheLiveMapKeepsTheOthers) {
  OnlineStation s;
  s.set_reply([](const std::string& target) {
    ServerReply r = answer(200, png());
    r.hold = target.find("TILEMATRIX=5&") != std::string::npos;
    return r;
  });
  ASSERT_EQ(prepare(s, "POST", R"({"west":100,"south":20,"east":110,"north":30,"minZoom":5,"maxZoom":5})").status,
            202u);
  ASSERT_TRUE(within_a_minute([&] { return s.server.held() == 2; }));
  EXPECT_EQ(s.maps.state().permits.available(), 2u);
  for (const char* live : {"/api/maps/tile/img_w/3/2/5", "/api/maps/tile/cia_w/3/2/5"}) {
    const auto r = s.get(live);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-map-source"), "tianditu");
  }
  EXPECT_EQ(s.server.held(), 2u);
  EXPECT_EQ(progress(s)["state"], "running");
  EXPECT_EQ(prepare(s, "DELETE").status, 200u);
  s.server.release_held();
  ASSERT_TRUE(reaches(s, "idle"));
  EXPECT_EQ(s.maps.state().permits.available(), 4u);
}

// A failed fetch pauses the job, and the live map, for 30 s; then it goes on.
TEST(Prepare, FollowsThePauseAfterAFailure) {
  OnlineStation s;
  std::atomic<int> calls{0};
  s.set_reply([&](const std::string& target) { return ++calls == 1 ? answer(500, "") : tile_for(target); });
  const std::uint64_t t0 = s.clock.load();
  ASSERT_EQ(prepare(s, "POST", kArea).status, 202u);
  ASSERT_TRUE(reaches(s, "paused"));
  auto p = progress(s);
  EXPECT_EQ(p["failed"], 1);
  const auto seen = s.server.requests();
  // At most what the other thread began before the failure was seen: its fetch in hand and one just after.
  EXPECT_LE(seen, 3u);
  EXPECT_EQ(s.status()["retryAfterMs"], t0 + 30000);
  EXPECT_EQ(s.status()["mode"], "offline");
  s.clock += 30000;
  ASSERT_TRUE(reaches(s, "done"));
  p = progress(s);
  EXPECT_EQ(p["failed"], 1);
  EXPECT_EQ(p["done"], kTotal - 1);
}

// A station stopped in the middle resumes the job at the next start, fetching only what the file lacks.
TEST(Prepare, ResumesAfterARestart) {
  test::TempRoot shared;
  StationOptions options;
  options.maps_dir = shared.maps();
  std::uint64_t started_at = 0;
  {
    OnlineStation first(options);
    std::atomic<int> calls{0};
    first.set_reply([&](const std::string& target) {
      ServerReply r = tile_for(target);
      r.hold = ++calls > 10;
      return r;
    });
    ASSERT_EQ(prepare(first, "POST", kArea).status, 202u);
    ASSERT_TRUE(within_a_minute([&] { return progress(first)["done"] == 10 && first.server.held() == 2; }));
    started_at = progress(first)["startedAt"];
  }  // the station stops with two fetches held
  const auto saved = nlohmann::json::parse(std::ifstream(shared.maps() / "offline/prepare-job.json"));
  EXPECT_EQ(saved["state"], "running");
  EXPECT_EQ(saved["done"], 10);

  OnlineStation second(options);
  second.set_reply(tile_for);
  ASSERT_TRUE(reaches(second, "done"));
  const auto p = progress(second);
  EXPECT_EQ(p["done"], kTotal);
  EXPECT_EQ(p["startedAt"], started_at);
  EXPECT_EQ(second.server.requests(), kTotal - 10);
  EXPECT_EQ(sql_text(shared.maps() / "offline/img_w.mbtiles", "SELECT count(*) FROM tiles"),
            std::to_string(kTotal / 2));
}

// kill -9 while the job writes: the file opens, passes the integrity check and serves every committed tile.
TEST(Prepare, KilledInTheMiddleLeavesReadableFiles) {
  test::TempRoot root;
  // Slow after the first 200 tiles, so that the kill lands in the middle of the job however fast the machine is.
  std::atomic<int> served{0};
  TlsTileServer server([&](const std::string& target) {
    if (served.fetch_add(1) >= 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tile_for(target);
  });
  const PrepareRequest big{{100, 20, 112, 32}, 6, 8};  // 380 tiles a layer
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BlockingPool pool{1};
    MapConfig c;
    c.maps_dir = root.maps();
    c.base_address = server.origin();
    c.key = kKey;
    c.extra_ca_pem = server.certificate_pem();
    MapService maps(std::move(c), pool);
    (void)maps.state().prepare.start(big);
    ::pause();
    ::_exit(0);
  }
  const auto state_file = root.maps() / "offline/prepare-job.json";
  const bool wrote = within_a_minute([&] {
    std::ifstream in(state_file);
    if (!in) return false;
    const auto j = nlohmann::json::parse(in, nullptr, false);
    return !j.is_discarded() && j.value("done", 0) >= 200;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The station's next start rolls back what the crash left half-written; any SQLite reader does the same.
  BlockingPool pool{1};
  MapConfig c;
  c.maps_dir = root.maps();
  MapService restarted(std::move(c), pool);
  const auto file = root.maps() / "offline/img_w.mbtiles";
  EXPECT_EQ(sql_text(file, "PRAGMA integrity_check"), "ok");
  const auto rows = std::stoul(sql_text(file, "SELECT count(*) FROM tiles"));
  EXPECT_GE(rows, 64u);
  const MapsFolder folder(root.maps());
  const TileRange first = area_tiles(big).front();
  EXPECT_EQ(read_mbtiles(folder, {"img_w", first.z, first.x_min, first.y_min})->bytes, png(300, 'i'));
  // Without a key the resumed job cannot run: it says why, with the counts it had.
  EXPECT_EQ(restarted.state().prepare.progress()["state"],
            "failed: 未配置天地图密钥（TIANDITU_TOKEN），无法准备离线地图");
}

}  // namespace
}  // namespace vantor::maps
