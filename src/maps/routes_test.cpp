// The map routes on the real HTTP service, without an online key: addresses, guard, sources, headers, status.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "http/testing.h"
#include "maps/maps.h"
#include "maps/routes.h"
#include "test_support.h"
#include "tiles.h"

namespace vantor::maps {
namespace {

namespace fs = std::filesystem;
using http::testing::request;
using test::jpeg;
using test::png;

// Runs the routes on a real port over a temporary maps folder. No key is configured, so tiles can
// come only from the cache or the offline files, and each test starts with its counters at zero.
class MapRoutesTest : public ::testing::Test {
 protected:
  // The service is built after `maps`, whose hook needs the service's io_context, so the pointer
  // is filled in last. Until then it is null, and a hook call in that time counts as off the pool.
  MapRoutesTest() { service_io = &service.io(); }

  MapConfig config() {
    MapConfig c;
    c.maps_dir = root.maps();
    // Called just before blocking work, on the thread that will do it. The work is in the right
    // place only if that thread belongs to the pool and does not run the service's network loop;
    // anything else adds to off_pool_calls.
    c.on_blocking = [this] {
      ++blocking_calls;
      auto* io = service_io.load();
      if (!pool.get_executor().running_in_this_thread() || !io || io->get_executor().running_in_this_thread())
        ++off_pool_calls;
    };
    return c;
  }

  http::testing::ClientResponse get(const std::string& target, const http::testing::Headers& headers = {}) {
    return request(service.port(), "GET", target, headers);
  }
  nlohmann::json status() {
    auto r = get("/api/maps/status");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-type"), "application/json");
    return nlohmann::json::parse(r.body);
  }

  // The order of the members matters. config() uses the folder and its hook uses the counters, so
  // they are built before `maps`; the service comes last and is therefore destroyed first, while
  // the maps and the pool its handlers use still exist.
  test::TempRoot root;
  BlockingPool pool{1};
  std::atomic<int> blocking_calls{0};
  std::atomic<int> off_pool_calls{0};
  // Atomic because the test thread stores it and pool threads load it.
  std::atomic<boost::asio::io_context*> service_io{nullptr};
  MapService maps{config(), pool};
  http::testing::TestService service{http::ServiceParts{nullptr, {}, map_routes(maps), &pool}};
};

TEST_F(MapRoutesTest, TileAddresses) {
  struct Case {
    const char* target;
    unsigned status;
    bool invalid_url;  // refused by the parameter parsing with "Invalid URL: "
  };
  // The cases sit on both sides of each limit. Zoom 2 has 4 columns and rows, so 3 is valid and
  // merely missing (404) while 4 is out of range (400); at zoom 18 the last index is 2^18 - 1 =
  // 262143. 255 and 4294967295 still parse, as 8 and 32 bits, and fail the range check with an
  // empty body; one more fails the parsing itself.
  const Case cases[] = {
      {"/api/maps/tile/img_w/0/0/0", 404, false},
      {"/api/maps/tile/img_w/19/0/0", 400, false},
      {"/api/maps/tile/img_w/2/4/0", 400, false},
      {"/api/maps/tile/img_w/2/0/4", 400, false},
      {"/api/maps/tile/img_w/2/3/3", 404, false},
      {"/api/maps/tile/img_w/18/262143/262143", 404, false},
      {"/api/maps/tile/img_w/18/262144/0", 400, false},
      {"/api/maps/tile/img/0/0/0", 400, false},
      {"/api/maps/tile/IMG_W/0/0/0", 400, false},
      {"/api/maps/tile/img_w%20/0/0/0", 400, false},
      {"/api/maps/tile/vec_w/0/0/0", 404, false},
      {"/api/maps/tile/cva_w/0/0/0", 404, false},
      {"/api/maps/tile/cia_w/0/0/0", 404, false},
      {"/api/maps/tile/img_w/255/0/0", 400, false},
      {"/api/maps/tile/img_w/256/0/0", 400, true},
      {"/api/maps/tile/img_w/-1/0/0", 400, true},
      {"/api/maps/tile/img_w/1/a/0", 400, true},
      {"/api/maps/tile/img_w/1/0/4294967295", 400, false},
      {"/api/maps/tile/img_w/1/0/4294967296", 400, true},
      {"/api/maps/tile/img_w/1/0/0.png", 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.invalid_url) {
      EXPECT_TRUE(r.body.starts_with("Invalid URL: ")) << r.body;
    } else {
      EXPECT_EQ(r.body, "");
    }
    // Only a served tile names its source, so no refusal or miss may carry the header.
    EXPECT_FALSE(r.has("x-map-source"));
  }
  // Only the valid addresses reached a lookup, and each counted as missing.
  EXPECT_EQ(status()["missingTiles"], 6);
}

TEST_F(MapRoutesTest, GuardRefusesWithEmptyBodyAfterTheAddressCheck) {
  // The tile exists, so whether a case gets 200 or 403 depends on its headers alone.
  root.put("offline/img_w/0/0/0.png", png());
  struct Case {
    const char* name;
    http::testing::Headers headers;
    unsigned status;
  };
  // An absent header is accepted, a present one must match exactly: a trailing slash is enough to
  // be refused. "same-site" is refused as well, because browsers ignore the port when they compare
  // sites, so it also covers pages served from another port of the same host.
  const Case cases[] = {
      {"no origin", {}, 200},
      {"station origin", {{"origin", "http://127.0.0.1:8787"}}, 200},
      {"localhost origin, same-origin fetch", {{"origin", "http://localhost:8787"}, {"sec-fetch-site", "same-origin"}}, 200},
      {"typed address", {{"sec-fetch-site", "none"}}, 200},
      {"foreign origin", {{"origin", "http://evil.example"}}, 403},
      {"origin with a slash", {{"origin", "http://127.0.0.1:8787/"}}, 403},
      {"cross-site fetch", {{"sec-fetch-site", "cross-site"}}, 403},
      {"same-site fetch", {{"sec-fetch-site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tile = get("/api/maps/tile/img_w/0/0/0", c.headers);
    EXPECT_EQ(tile.status, c.status);
    const auto st = get("/api/maps/status", c.headers);
    EXPECT_EQ(st.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(tile.body, "");
      EXPECT_EQ(st.body, "");
      // The guard's reply is bare, unlike a 404 for a missing tile, which carries no-store.
      EXPECT_FALSE(tile.has("cache-control"));
      // The address is checked before the guard.
      EXPECT_EQ(get("/api/maps/tile/img/0/0/0", c.headers).status, 400u);
    }
  }
  // One for each of the four accepted header sets. The refused tiles, the wrong addresses and the
  // status requests add nothing.
  EXPECT_EQ(status()["servedOffline"], 4);
}

TEST_F(MapRoutesTest, SourcesHeadersAndCounters) {
  // The content type must follow the bytes: this file has to be served as image/jpeg despite its
  // name.
  root.put("offline/img_w/3/1/2.png", jpeg(5000, 'a'));  // JPEG under .png
  // A file that is no image does not end the lookup; the .jpeg beside it is tried and served.
  root.put("offline/cia_w/3/1/2.png", "<html>not a tile</html>");
  root.put("offline/cia_w/3/1/2.jpeg", jpeg(100, 'b'));
  root.put("cache/vec_w/3/1/2.tile", png(100, 'c'));
  root.put("offline/vec_w/3/1/2.png", png(100, 'd'));  // the cache wins before the offline sources

  auto r = get("/api/maps/tile/img_w/3/1/2");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, jpeg(5000, 'a'));
  EXPECT_EQ(r.header("content-type"), "image/jpeg");
  EXPECT_EQ(r.header("cache-control"), "public, max-age=300");
  EXPECT_EQ(r.header("x-map-source"), "offline");
  EXPECT_FALSE(r.has("content-security-policy"));
  EXPECT_FALSE(r.has("access-control-allow-origin"));

  r = get("/api/maps/tile/cia_w/3/1/2");
  EXPECT_EQ(r.body, jpeg(100, 'b'));
  EXPECT_EQ(r.header("x-map-source"), "offline");

  r = get("/api/maps/tile/vec_w/3/1/2");
  EXPECT_EQ(r.body, png(100, 'c'));
  EXPECT_EQ(r.header("content-type"), "image/png");
  // A tile from the cache has a source name of its own, yet it is counted under servedOffline.
  EXPECT_EQ(r.header("x-map-source"), "offline-or-cache");

  r = get("/api/maps/tile/cva_w/3/1/2");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("x-map-source"));

  // HEAD goes through the whole lookup: it reports the length of the tile without sending it, and
  // it is counted like a GET.
  r = request(service.port(), "HEAD", "/api/maps/tile/img_w/3/1/2");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-length"), "5000");
  EXPECT_EQ(r.body, "");

  EXPECT_EQ(request(service.port(), "POST", "/api/maps/tile/img_w/3/1/2").status, 405u);

  const auto s = status();
  // Four: the GETs of img_w, cia_w and vec_w, and the HEAD. The cva_w request is the one missing
  // tile, and the POST was refused with 405 before any lookup.
  EXPECT_EQ(s["servedOffline"], 4);
  EXPECT_EQ(s["servedOnline"], 0);
  EXPECT_EQ(s["missingTiles"], 1);

  // Shows that the hook did run, since the status request alone calls it; otherwise the zero below
  // would prove nothing.
  EXPECT_GT(blocking_calls.load(), 0);
  EXPECT_EQ(off_pool_calls.load(), 0) << "tile lookups ran outside the blocking pool";
}

// A cold file is read on the network thread while the kernel has it at hand, and on the blocking pool where it would
// wait (forced here by switching the reads without waiting off): both serve the same bytes and refuse the same files,
// and a refusal is never remembered.
TEST_F(MapRoutesTest, ColdTilesOnTheNetworkThreadOrOnThePool) {
  // `refused` creates something at the tile's path that must not be served.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> refused;
  };
  // The link points to a valid PNG, so it is refused for being a link and not for its content.
  // Opening a FIFO for reading normally waits for a writer, so a careless open would hang here.
  // 2097153 bytes is one over the size limit.
  const Case cases[] = {
      {"a link to a good file", [this](const fs::path& f) { fs::create_symlink(root.put("elsewhere.png", png()), f); }},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"2097153 bytes", [](const fs::path& f) { std::ofstream(f, std::ios::binary) << png(2097153); }},
  };
  // Switches the reads without waiting for one round. The destructor turns them on again even when
  // an assertion leaves the test early, so later tests are not affected.
  struct NoWaitReads {
    explicit NoWaitReads(bool on) { nowait_reads(on); }
    ~NoWaitReads() { nowait_reads(true); }
  };
  for (const bool nowait : {true, false}) {
    const NoWaitReads mode(nowait);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + (nowait ? ", without waiting" : ", on the pool"));
      // Column = case, row = mode, so each combination has a path that was not read before. The
      // third case on the pool, for example, uses 10/2/1.
      const std::string xy = std::to_string(i) + "/" + (nowait ? "0" : "1");
      const fs::path file = root.maps() / ("offline/img_w/10/" + xy + ".png");
      const std::string target = "/api/maps/tile/img_w/10/" + xy;
      fs::create_directories(file.parent_path());
      cases[i].refused(file);
      EXPECT_EQ(get(target).status, 404u);
      // Removes the link itself and not its target; the folder is empty, so a plain remove is
      // enough for it too.
      fs::remove(file);
      // The filler differs from case to case ('a', 'b', ...), so bytes served from another case's
      // file would be noticed.
      const std::string tile = png(300000, static_cast<char>('a' + i));
      // The temporary stream is closed at the end of the statement, so the whole file is written
      // before the request is sent.
      std::ofstream(file, std::ios::binary) << tile;
      // Taken after the refused request, so that only the blocking calls of the next one are
      // counted.
      const int before = blocking_calls.load();
      const auto r = get(target);
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, tile);
      EXPECT_EQ(r.header("x-map-source"), "offline");
      // The file was just written and is still in the kernel's page cache, so the read without
      // waiting succeeds and needs no pool call. With such reads off, exactly one is made.
      EXPECT_EQ(blocking_calls.load(), before + (nowait ? 0 : 1));
    }
  }
  EXPECT_EQ(off_pool_calls.load(), 0) << "a blocking read ran outside the blocking pool";
}

// The limit, 2 * 1024 * 1024 bytes, is itself allowed. One byte more makes the .png count as
// absent, and the lookup goes on to the .jpg at the same address.
TEST_F(MapRoutesTest, SizeLimitOf2097152Bytes) {
  root.put("offline/img_w/1/0/0.png", png(2097152, 'x'));
  root.put("offline/img_w/1/1/0.png", png(2097153, 'x'));
  root.put("offline/img_w/1/1/0.jpg", jpeg(10));
  auto r = get("/api/maps/tile/img_w/1/0/0");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), 2097152u);
  r = get("/api/maps/tile/img_w/1/1/0");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, jpeg(10));
}

TEST_F(MapRoutesTest, MissingTilesAreCountedEachTime) {
  for (int i = 0; i < 3; ++i) {
    const auto r = get("/api/maps/tile/img_w/5/1/1");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.header("cache-control"), "no-store");
  }
  // An offline file added later is picked up by the next request.
  root.put("offline/img_w/5/1/1.png", png());
  // This would be 404 if the three misses before it had been remembered.
  EXPECT_EQ(get("/api/maps/tile/img_w/5/1/1").status, 200u);

  // Three misses and one offline tile from the requests above. 536870912 bytes are 512 MiB.
  const nlohmann::json expected = {
      {"provider", "tianditu"},
      {"keyConfigured", false},
      {"mode", "offline"},
      {"retryAfterMs", 0},
      {"servedOnline", 0},
      {"servedOffline", 1},
      {"missingTiles", 3},
      {"offlineFiles", nlohmann::json::array()},
      {"cacheLimitBytes", 536870912},
      {"offlineLayout", "maps/offline/{layer}/{z}/{x}/{y}.png or maps/offline/{layer}.mbtiles"},
  };
  EXPECT_EQ(status(), expected);
  // Compared as text as well, to fix the exact bytes: the keys come out in alphabetical order,
  // because nlohmann::json keeps its objects sorted.
  EXPECT_EQ(get("/api/maps/status").body,
            R"({"cacheLimitBytes":536870912,"keyConfigured":false,"missingTiles":3,"mode":"offline","offlineFiles":[],)"
            R"("offlineLayout":"maps/offline/{layer}/{z}/{x}/{y}.png or maps/offline/{layer}.mbtiles",)"
            R"("provider":"tianditu","retryAfterMs":0,"servedOffline":1,"servedOnline":0})");
}

TEST_F(MapRoutesTest, MbTilesBrokenFileCountsAbsent) {
  // The text begins like a real SQLite file but holds no database. The failure has to end as an
  // ordinary missing tile, not as a 500.
  root.put("offline/img_w.mbtiles", "SQLite format 3\0 but then nothing useful");
  const auto r = get("/api/maps/tile/img_w/1/0/0");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(status()["missingTiles"], 1);
}

// With no online key the cache is looked at first, before the offline files and the MBTiles file.
TEST_F(MapRoutesTest, TheCacheWinsOverTheSameTileInAnMbTilesFile) {
  root.put("cache/img_w/1/0/0.tile", png(64, 'c'));
  // TMS counts rows from the south, so the stored row is 2^z - 1 - y. At zoom 1, address row 0 is
  // stored as row 1 ('m') and address row 1 as row 0 ('n'). Address 1/0/0 is thus in both sources,
  // and the cache must win with 'c'.
  test::make_mbtiles(root.maps() / "offline/img_w.mbtiles", "tms", {{1, 0, 1, png(64, 'm')}, {1, 0, 0, png(64, 'n')}});
  auto r = get("/api/maps/tile/img_w/1/0/0");
  EXPECT_EQ(r.body, png(64, 'c'));
  EXPECT_EQ(r.header("x-map-source"), "offline-or-cache");
  r = get("/api/maps/tile/img_w/1/0/1");  // not in the cache: the MBTiles file answers
  EXPECT_EQ(r.body, png(64, 'n'));
  EXPECT_EQ(r.header("x-map-source"), "offline");
}

// Eight requests for a hostile MBTiles file hold at most one of the pool's two threads: another kind of blocking
// work starts while most of them still wait, and each of them is answered 404.
TEST(MapLookupSlots, HostileFilesHoldAtMostHalfThePool) {
  test::TempRoot root;
  test::make_endless_mbtiles(root.maps() / "offline/img_w.mbtiles");
  BlockingPool pool{2};
  std::atomic<int> started{0};
  MapConfig c;
  c.maps_dir = root.maps();
  // One slot against the pool's two threads: the lookups may hold one thread and must leave the
  // other for different work.
  c.lookup_slots = 1;
  c.on_blocking = [&] { ++started; };
  MapService maps{std::move(c), pool};
  http::testing::TestService service{http::ServiceParts{nullptr, {}, map_routes(maps), &pool}};
  constexpr int kRequests = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  // One thread per request, as request() returns only with the answer; this is what puts all eight
  // in flight together.
  for (int i = 0; i < kRequests; ++i)
    clients.emplace_back([&] {
      EXPECT_EQ(request(service.port(), "GET", "/api/maps/tile/img_w/1/0/0").status, 404u);
      ++answered;
    });
  // Once two lookups have begun, work of another kind is queued; it must not wait behind the remaining lookups.
  for (int i = 0; i < 20'000 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait above ends after 20,000 sleeps of 1 ms, so a station that never begins a second
  // lookup fails here instead of hanging the test.
  ASSERT_GE(started.load(), 2);
  std::promise<int> answered_at_start;
  // The count is taken inside the posted work, at the moment a pool thread picks it up. Reading it
  // from the test thread would also count answers that arrived later.
  boost::asio::post(pool, [&] { answered_at_start.set_value(answered.load()); });
  auto at_start = answered_at_start.get_future();
  ASSERT_EQ(at_start.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Fewer than 4 of the 8 may be answered by then. Had the lookups taken both threads, the posted
  // work would have had to wait behind them.
  EXPECT_LT(at_start.get(), kRequests / 2);
  // The clients refer to `answered` and `service`, so they must end before these go out of scope.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kRequests);
}

TEST(MapConfigTest, KeyRule) {
  // A null pointer is what getenv returns for a variable that is not set.
  EXPECT_EQ(key_from_token(nullptr), std::nullopt);
  EXPECT_EQ(key_from_token(""), std::nullopt);
  EXPECT_EQ(key_from_token("   "), std::nullopt);
  // U+3000, the ideographic space, counts as blank too, so the test for blanks cannot look at
  // ASCII alone.
  EXPECT_EQ(key_from_token(" \t\n\u3000"), std::nullopt);
  // These two bytes are not valid UTF-8, so the token is treated as no key at all.
  EXPECT_EQ(key_from_token("\xff\xfe"), std::nullopt);
  EXPECT_EQ(key_from_token(" abc "), " abc ");  // used unchanged
}

TEST(MapConfigTest, BaseAddressIsAnHttpsOrigin) {
  // The result has no trailing slash, so a path that begins with one can be appended directly. The
  // scheme is accepted in capitals and returned in lower case; the host keeps its spelling.
  EXPECT_EQ(https_origin("https://t0.tianditu.gov.cn"), "https://t0.tianditu.gov.cn");
  EXPECT_EQ(https_origin("https://127.0.0.1:8443/"), "https://127.0.0.1:8443");
  EXPECT_EQ(https_origin("HTTPS://Example.com"), "https://Example.com");
  // Each entry lacks the https scheme or the host, or has something an origin may not contain: a
  // path, a query, a user name or a space.
  for (const char* bad : {"http://example.com", "https://", "https:///", "https://a.com/path", "https://a.com?x",
                          "https://user@a.com", "https://a .com", "ftp://a.com", "example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(https_origin(bad), std::nullopt);
  }
}

TEST(MapConfigTest, EnvironmentIsReadOnce) {
  test::TempRoot root;
  ::setenv("TIANDITU_TOKEN", "  ", 1);
  ::unsetenv("VANTOR_TILE_BASE");
  ::unsetenv("VANTOR_TILE_CA_FILE");
  // A token of blanks gives no key and an unset tile base gives the default address; neither is an
  // error.
  auto c = map_config_from_environment(root.root());
  ASSERT_TRUE(std::holds_alternative<MapConfig>(c));
  EXPECT_EQ(std::get<MapConfig>(c).key, std::nullopt);
  EXPECT_EQ(std::get<MapConfig>(c).base_address, "https://t0.tianditu.gov.cn");
  EXPECT_EQ(std::get<MapConfig>(c).maps_dir, root.root() / "maps");

  ::setenv("TIANDITU_TOKEN", "secret", 1);
  ::setenv("VANTOR_TILE_BASE", "https://127.0.0.1:9/", 1);
  const auto pem = root.root() / "ca.pem";
  // The body is no real certificate. That is enough here, because this step only has to load the
  // file's text into the configuration.
  std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  ::setenv("VANTOR_TILE_CA_FILE", pem.c_str(), 1);
  // A second call picks up the changed variables. The slash at the end of the tile base must be
  // gone from the result.
  c = map_config_from_environment(root.root());
  ASSERT_TRUE(std::holds_alternative<MapConfig>(c));
  EXPECT_EQ(std::get<MapConfig>(c).key, "secret");
  EXPECT_EQ(std::get<MapConfig>(c).base_address, "https://127.0.0.1:9");
  EXPECT_NE(std::get<MapConfig>(c).extra_ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);

  ::setenv("VANTOR_TILE_BASE", "http://127.0.0.1:9", 1);
  // A bad setting is reported as a message in the string alternative; it does not fall back to the
  // default address.
  EXPECT_TRUE(std::holds_alternative<std::string>(map_config_from_environment(root.root())));
  ::setenv("VANTOR_TILE_BASE", "https://127.0.0.1:9", 1);
  ::setenv("VANTOR_TILE_CA_FILE", (root.root() / "missing.pem").c_str(), 1);
  // The tile base was made valid again just before, so the missing certificate file is the only
  // thing left to fail.
  EXPECT_TRUE(std::holds_alternative<std::string>(map_config_from_environment(root.root())));
  ::unsetenv("TIANDITU_TOKEN");
  ::unsetenv("VANTOR_TILE_BASE");
  ::unsetenv("VANTOR_TILE_CA_FILE");
}

}  // namespace
}  // namespace vantor::maps
