// History storage: HOURS (default 24) of TARGETS (default 200) targets at 1 Hz written as the recorder writes them
// (one transaction a second), then the on-disk bytes per stored position, the write cost per second of history,
// the first encounters page over the whole span and one target's track. A plain main:
//   history_storage_bench [HOURS] [TARGETS] [DIR]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "history/api.h"
#include "history/database.h"

using namespace vantor::history;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  const std::uint64_t hours = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 24;
  const int targets = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "vantor-history-bench";
  fs::remove_all(dir);
  auto db = HistoryDb::open(history_db_path(dir));
  if (!db.ok()) return 1;
  const std::uint64_t t0 = 1'777'593'600'000;
  const std::uint64_t seconds = hours * 3600;
  double worst = 0;
  const auto start = Clock::now();
  for (std::uint64_t s = 0; s < seconds; ++s) {
    PendingPositions p;
    for (int i = 0; i < targets; ++i) {
      const std::uint64_t t = t0 + s * 1000 + static_cast<std::uint64_t>(i);
      const double a = static_cast<double>(s) * 1e-5 + i;
      p[{"DRONE-" + std::to_string(100000 + i), t / 1000}] = {t, 116.3 + 0.01 * std::sin(a), 39.9 + 0.01 * std::cos(a),
                                                             static_cast<float>(80 + i % 50), 123.4f};
    }
    const auto w = Clock::now();
    if (!db->write(p).ok()) return 1;
    worst = std::max(worst, ms_since(w));
  }
  const double total_ms = ms_since(start);
  const std::uint64_t positions = seconds * static_cast<std::uint64_t>(targets);
  auto used = db->used_bytes();
  std::uintmax_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(history_db_path(dir).parent_path())) on_disk += e.file_size();
  std::printf("positions %llu, write %.3f ms per second of history (worst %.1f ms)\n",
              static_cast<unsigned long long>(positions), total_ms / static_cast<double>(seconds), worst);
  std::printf("bytes per position: %.1f in used pages, %.1f on disk (file + WAL)\n",
              static_cast<double>(*used) / static_cast<double>(positions),
              static_cast<double>(on_disk) / static_cast<double>(positions));
  Query q{{"from", std::to_string(t0)}, {"to", std::to_string(t0 + seconds * 1000)}};
  auto t = Clock::now();
  auto page = encounters_reply(*db, q);
  std::printf("encounters page: %.1f ms (status %u)\n", ms_since(t), page.status);
  q["id"] = "DRONE-100007";
  t = Clock::now();
  auto track = track_reply(*db, q);
  std::printf("track of one target: %.1f ms, %zu bytes\n", ms_since(t), track.body.size());
  Query hour{{"from", std::to_string(t0)}, {"to", std::to_string(t0 + std::min<std::uint64_t>(seconds, 3600) * 1000)}};
  t = Clock::now();
  auto replay = replay_reply(*db, hour);
  std::printf("replay of the first hour: %.1f ms, %zu bytes\n", ms_since(t), replay.body.size());
  return 0;
}
