// Tile serving throughput and latency on the real HTTP service: offline tiles from the folder tree and from an
// MBTiles file beside an embedded asset of the same size (ratio in one run), a cold online path against a local TLS
// server (fetch plus background cache write), and the cache size walk over 100,000 cached files.
//
// Also an area prepared for offline use from the local TLS server: tiles/s, and the live map's tile latency (cold
// online tiles on one connection) beside the job against the same without it.
//
//   maps_tile_bench [--seconds N] [--tiles N] [--connections N] [--walk-files N] [--prepare-tiles N]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "maps/maps.h"
#include "maps/routes.h"
#include "mbtiles.h"
#include "state.h"
#include "tiles.h"
#include "tls_tile_server.h"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace vantor;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Filled from name and value pairs on the command line; a field whose name is not given keeps the
// default here.
struct Options {
  int seconds = 5;
  int tiles = 3000;
  int connections = 2;
  int walk_files = 100000;
  int prepare_tiles = 10000;  // over both layers; 0 skips the run
};

// The size of both the served asset and the fixture tiles. load() counts a reply with a body of
// another length as failed, so whatever is served under load has to be exactly this long.
constexpr std::size_t kTileBytes = 20 * 1024;
constexpr unsigned kZoom = 12;

// Only the eight-byte PNG signature is real; the rest is one repeated letter, so this is not a
// decodable image. The letter depends on i % 26, so tiles 0 and 26 have equal contents.
std::string tile_bytes(unsigned i) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s.resize(kTileBytes, static_cast<char>('a' + i % 26));
  return s;
}

// Runs fill in only latencies and failures. The other fields are derived by finish() and are stale
// again once more samples are added.
struct Result {
  std::vector<double> latencies;  // ms
  double rps = 0;
  double median_ms = 0;
  double p99_ms = 0;
  std::size_t requests = 0;
  std::size_t failures = 0;
};

// Sorts the samples in place and derives the figures from them. The rate divides by the nominal
// duration passed in, not by a measured one, and failed requests count towards it too. With 200
// samples the p99 is element 198; with no samples the median and p99 keep their earlier values.
void finish(Result& r, int seconds) {
  auto& all = r.latencies;
  std::sort(all.begin(), all.end());
  r.requests = all.size();
  r.rps = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    r.median_ms = all[all.size() / 2];
    r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
}

// Merges the raw samples only, because medians and rates of slices cannot be combined. Call
// finish() on the total after the last slice, with the summed duration.
void add(Result& total, const Result& part) {
  total.latencies.insert(total.latencies.end(), part.latencies.begin(), part.latencies.end());
  total.failures += part.failures;
}

// Keep-alive GET loops on `connections` connections for `seconds`; `target(i)` names the i-th request's target.
Result load(unsigned short port, int connections, int seconds, const std::function<std::string(std::size_t)>& target,
            unsigned expected_status = 200) {
  // Shared by the connections, so each request number is handed out once per call, in no fixed
  // order between threads. It restarts at 0 with the next call. `target` runs on the connection
  // threads and must tolerate concurrent calls when there are several connections.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  // One list per thread, sized before the threads start, so that samples are recorded without a
  // lock.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::address_v4::loopback(), port});
      // Lives as long as the connection: a read may take in bytes beyond one response, and the
      // next read has to find them here.
      boost::beast::flat_buffer buffer;
      while (SteadyClock::now() < end) {
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target(next++), 11};
        req.set(bhttp::field::host, "127.0.0.1:8787");
        // The clock starts after the request is built, so the cost of naming the target is left
        // out; it stops once the whole response has been read.
        const auto t0 = SteadyClock::now();
        bhttp::write(socket, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket, buffer, res);
        latencies[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        if (res.result_int() != expected_status || res.body().size() != kTileBytes) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  Result r;
  for (auto& l : latencies) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
  r.failures = failures.load();
  finish(r, seconds);
  return r;
}

void print(const char* name, const Result& r) {
  std::printf("%-28s %9.0f req/s   median %7.3f ms   p99 %7.3f ms   (%zu requests, %zu failed)\n", name, r.rps,
              r.median_ms, r.p99_ms, r.requests, r.failures);
}

// Writes the same tiles twice, as files for layer img_w and as rows of an MBTiles file for cia_w.
// Tile i goes to column i / 64, row i % 64, so tile 130 is 2/2; tile_target() has to use the same
// split.
void make_fixture(const fs::path& maps, int tiles) {
  sqlite3* db = nullptr;
  fs::create_directories(maps / "offline");
  sqlite3_open((maps / "offline/cia_w.mbtiles").c_str(), &db);
  // MBTiles counts rows from the south by default; the scheme entry declares xyz, so y is stored
  // unflipped. The closing BEGIN puts all inserts into one transaction, which spares a commit per
  // tile.
  sqlite3_exec(db,
               "CREATE TABLE metadata (name TEXT, value TEXT); INSERT INTO metadata VALUES ('scheme','xyz');"
               "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
               "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &st, nullptr);
  for (int i = 0; i < tiles; ++i) {
    const unsigned x = static_cast<unsigned>(i / 64), y = static_cast<unsigned>(i % 64);
    const std::string bytes = tile_bytes(static_cast<unsigned>(i));
    const fs::path dir = maps / "offline/img_w" / std::to_string(kZoom) / std::to_string(x);
    fs::create_directories(dir);
    std::ofstream(dir / (std::to_string(y) + ".png"), std::ios::binary) << bytes;
    // A statement that has been stepped must be reset before its parameters can be bound again.
    sqlite3_reset(st);
    sqlite3_bind_int(st, 1, kZoom);
    sqlite3_bind_int(st, 2, static_cast<int>(x));
    sqlite3_bind_int(st, 3, static_cast<int>(y));
    sqlite3_bind_blob(st, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
  }
  // The statement goes before the connection, since sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Wraps around after `tiles` requests, so a run can outlast the fixture: with 3000 tiles, request
// 3005 names 0/5 again. `tiles` must be above zero.
std::string tile_target(const char* layer, std::size_t i, int tiles) {
  const std::size_t k = i % static_cast<std::size_t>(tiles);
  return std::string("/api/maps/tile/") + layer + "/" + std::to_string(kZoom) + "/" + std::to_string(k / 64) + "/" +
         std::to_string(k % 64);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read in pairs; an unknown name is skipped with its value, and a last name
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--seconds") o.seconds = v;
    else if (a == "--tiles") o.tiles = v;
    else if (a == "--connections") o.connections = v;
    else if (a == "--walk-files") o.walk_files = v;
    else if (a == "--prepare-tiles") o.prepare_tiles = v;
  }
  // The process id keeps simultaneous runs out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("vantor-maps-bench-" + std::to_string(::getpid()));
  const fs::path maps_dir = root / "maps";
  make_fixture(maps_dir, o.tiles);
  const std::string asset = tile_bytes(0);
  // hardware_concurrency() may return 0 when the count is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%d tiles of %zu bytes, %d keep-alive connections, %d s per run, %u network threads\n", o.tiles,
              kTileBytes, o.connections, o.seconds, threads);

  {
    // The service refers to the pool and to routes built on service_state, so both are declared
    // first and destroyed after it.
    BlockingPool pool(std::max(2u, threads));
    maps::MapConfig config;
    config.maps_dir = maps_dir;
    maps::MapService service_state(config, pool);
    http::ServiceParts parts{nullptr,
                             [&](std::string_view path) -> std::optional<http::StaticAsset> {
                               if (path == "/bench-asset.png") return http::StaticAsset{"image/png", asset};
                               return std::nullopt;
                             },
                             maps::map_routes(service_state), &pool};
    http::testing::TestService service(std::move(parts), static_cast<int>(threads));
    // The three paths take turns in one-second slices, so that a change in the machine's load hits them alike.
    Result asset_r, folder_r, mbtiles_r;
    for (int s = 0; s < o.seconds; ++s) {
      add(asset_r, load(service.port(), o.connections, 1, [](std::size_t) { return "/bench-asset.png"; }));
      add(folder_r,
          load(service.port(), o.connections, 1, [&](std::size_t i) { return tile_target("img_w", i, o.tiles); }));
      add(mbtiles_r,
          load(service.port(), o.connections, 1, [&](std::size_t i) { return tile_target("cia_w", i, o.tiles); }));
    }
    // Replaces the totals' empty figures: the slices of each path add up to o.seconds.
    for (Result* r : {&asset_r, &folder_r, &mbtiles_r}) finish(*r, o.seconds);
    print("embedded asset (20 KiB)", asset_r);
    print("offline folder tile", folder_r);
    print("offline MBTiles tile", mbtiles_r);
    std::printf("folder / asset: %.0f %%   MBTiles / asset: %.0f %%\n", 100 * folder_r.rps / asset_r.rps,
                100 * mbtiles_r.rps / asset_r.rps);
  }

  // The local TLS tile server answers every tile with the asset; a map service fetches from it.
  const auto serve_asset = [&](const std::string&) {
    maps::testing::ServerReply r;
    r.body = asset;
    return r;
  };
  // The server's own certificate is passed as an additional authority so that the TLS connection
  // to it can be verified. Each caller gives its own folder, so its cache starts out empty.
  const auto online_config = [](const maps::testing::TlsTileServer& server, const fs::path& maps_dir) {
    maps::MapConfig config;
    config.maps_dir = maps_dir;
    config.base_address = server.origin();
    config.key = "bench-key";
    config.extra_ca_pem = server.certificate_pem();
    return config;
  };

  {
    // Cold online path: every request names a tile the cache does not have yet.
    maps::testing::TlsTileServer server(serve_asset);
    BlockingPool pool(std::max(2u, threads));
    maps::MapService service_state(online_config(server, root / "online-maps"), pool);
    http::testing::TestService service(http::ServiceParts{nullptr, {}, maps::map_routes(service_state), &pool},
                                       static_cast<int>(threads));
    // Request 12345 becomes 12/345, so no tile repeats within the run. This has to stay a single
    // load() call: a second would start at 0 again and name tiles already fetched.
    const auto online_r = load(service.port(), o.connections, o.seconds, [](std::size_t i) {
      return "/api/maps/tile/img_w/18/" + std::to_string(i / 1000) + "/" + std::to_string(i % 1000);
    });
    print("cold online tile", online_r);
    // Without this wait the count below could miss files still being written.
    pool.join();  // the background cache writes
    std::size_t cached = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "online-maps/cache"))
      if (e.is_regular_file()) ++cached;
    std::printf("cache files written: %zu of %zu fetched (server saw %zu requests)\n", cached, online_r.requests,
                server.requests());
  }

  if (o.prepare_tiles > 0) {
    maps::testing::TlsTileServer server(serve_asset);
    BlockingPool pool(std::max(2u, threads));
    maps::MapService service_state(online_config(server, root / "prepare-maps"), pool);
    http::testing::TestService service(http::ServiceParts{nullptr, {}, maps::map_routes(service_state), &pool},
                                       static_cast<int>(threads));
    // 100 columns at zoom 16 and as many rows as make the tile count, from the tile grid's own edges.
    const double side = 65536.0;
    const auto lon = [&](double x) { return x / side * 360.0 - 180.0; };
    // Inverse Web Mercator: y = 32768, the middle of the grid, gives latitude 0, and a larger y
    // lies further south.
    const auto lat = [&](double y) { return std::atan(std::sinh(M_PI * (1 - 2 * y / side))) * 180.0 / M_PI; };
    // Each row holds 100 columns in two layers, hence 200 tiles: 10000 gives 50 rows. The integer
    // division rounds down, and anything below 200 still gives one row.
    const double rows = std::max(1, o.prepare_tiles / 200);
    // The .5 puts the bounds at tile centres, so rounding cannot pull in a neighbouring row or
    // column. Columns run from 53900 to 53999; with 50 rows, y runs from 24800 to 24849. The
    // larger y comes first because it is the southern edge.
    const maps::PrepareRequest request{{lon(53900.5), lat(24800.5 + rows - 1), lon(53999.5), lat(24800.5)}, 16, 16};
    std::size_t live = 0;
    // Ignores load()'s index, which restarts with every slice, and keeps its own count so that
    // tiles stay cold across the baseline and all slices. The counter is not atomic, so use it
    // with one connection only. Zoom 18 keeps these tiles apart from the job's at zoom 16.
    const auto live_target = [&](std::size_t) {
      ++live;
      return "/api/maps/tile/img_w/18/" + std::to_string(live / 1000) + "/" + std::to_string(live % 1000);
    };
    // Measured before the job starts, on the same service, to give the latency without it.
    const auto baseline = load(service.port(), 1, 2, live_target);
    auto& job = service_state.state().prepare;
    const auto t0 = SteadyClock::now();
    const auto started = job.start(request);
    if (std::holds_alternative<maps::PrepareRefusal>(started)) {
      std::printf("prepare refused: %s\n", std::get<maps::PrepareRefusal>(started).message.c_str());
    } else {
      Result beside;
      int slices = 0;
      while (job.progress()["state"] == "running" || job.progress()["state"] == "paused") {
        add(beside, load(service.port(), 1, 1, live_target));
        ++slices;
      }
      // The job's state is looked at only between one-second slices, so the elapsed time includes
      // the rest of the slice in which it ended.
      const double s_total = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      // Each slice lasts a nominal second, so their number is the duration. The minimum of 1
      // avoids dividing by zero when the job is over before the first slice.
      finish(beside, std::max(1, slices));
      const auto p = job.progress();
      std::printf("prepare %llu tiles: %.1f s, %.0f tiles/s (%llu failed, state %s)\n",
                  static_cast<unsigned long long>(p["total"].get<std::uint64_t>()), s_total,
                  static_cast<double>(p["done"].get<std::uint64_t>()) / s_total,
                  static_cast<unsigned long long>(p["failed"].get<std::uint64_t>()),
                  p["state"].get<std::string>().c_str());
      print("live tile, no job", baseline);
      print("live tile beside the job", beside);
    }
  }

  {
    const fs::path walk_maps = root / "walk-maps";
    for (int i = 0; i < o.walk_files; ++i) {
      const fs::path dir = walk_maps / "cache/img_w/17" / std::to_string(i / 1000);
      // Files are spread 1000 to a folder, so only the first of each thousand creates one: 100,000
      // files make 100 folders.
      if (i % 1000 == 0) fs::create_directories(dir);
      // One byte per file is enough, as the walk is timed for the number of entries rather than
      // the amount of data.
      std::ofstream(dir / (std::to_string(i % 1000) + ".tile"), std::ios::binary) << "x";
    }
    for (int run = 0; run < 3; ++run) {
      const auto t0 = SteadyClock::now();
      const std::uint64_t size = maps::cache_tree_size(walk_maps);
      const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
      std::printf("cache size walk, %d files: %.1f ms (%llu bytes)\n", o.walk_files, ms,
                  static_cast<unsigned long long>(size));
    }
  }
  std::error_code ec;
  // The error_code overload does not throw on a file system error, so failing to clean up leaves
  // the exit status at 0.
  fs::remove_all(root, ec);
  return 0;
}
