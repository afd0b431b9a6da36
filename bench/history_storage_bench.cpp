// History storage and queries, a plain main:
//   history_storage_bench [HOURS] [TARGETS] [DIR]
//     HOURS (default 24) of TARGETS (default 200) targets at 1 Hz, the first 10 minutes written as the recorder
//     writes them (one transaction a second, timed), the rest generated straight into the file a minute of history
//     per transaction; then the bytes per stored position, the track of one target, replay of the first hour whole
//     and of its first part (what the page asks for first), and the encounters page over 30 days of that load
//     (the encounters of the 30 days before, each target present 50 minutes of every hour, added directly).
//   history_storage_bench ingest TARGETS SECONDS on|off
//     TARGETS targets updating at 1 Hz applied to the live table for SECONDS, with the recorder as the table's sink
//     (on) or without (off); the process CPU per second and the recorder's dropped count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include <thread>
#include <vector>

#include "history/api.h"
#include "history/database.h"
#include "history/recorder.h"
#include "realtime/target_table.h"

using namespace vantor::history;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

static double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

static int ingest(int targets, int seconds, bool recording, const fs::path& dir) {
  fs::remove_all(dir);
  std::optional<Recorder> recorder;  // outlives the table
  vantor::realtime::TargetTable table(1);
  if (recording) {
    recorder.emplace(dir, vantor::system_wall_clock());
    table.set_accepted_sink(&*recorder);
    recorder->start();
  }
  std::vector<vantor::realtime::Observation> batch(static_cast<std::size_t>(targets));
  for (int i = 0; i < targets; ++i) {
    auto& o = batch[static_cast<std::size_t>(i)];
    o.target_id = "DRONE-" + std::to_string(100000 + i);
    o.receiver_id = "rx";
    o.source_epoch = 1;
    o.latitude = 39.9;
  }
  const double cpu0 = process_cpu_seconds();
  const auto start = Clock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const std::uint64_t now = vantor::system_wall_clock().now_ms();
    for (int i = 0; i < targets; ++i) {
      auto& o = batch[static_cast<std::size_t>(i)];
      o.sequence = static_cast<std::uint64_t>(s) + 1;
      o.longitude = 116.3 + 1e-5 * s + 1e-3 * i;
    }
    table.lock()->apply_batch(batch, now);
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  const double cpu = process_cpu_seconds() - cpu0;
  std::uint64_t dropped = 0;
  if (recorder) {
    recorder->stop();
    dropped = recorder->dropped();
  }
  std::printf("ingest %d targets at 1 Hz for %d s, recorder %s: CPU %.1f %% of one core, dropped %llu of %llu\n",
              targets, seconds, recording ? "on" : "off", 100.0 * cpu / seconds, static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(targets) * static_cast<unsigned long long>(seconds));
  return 0;
}

static double thread_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The medians of `runs` timings of `f`: wall-clock and this thread's CPU, in ms. On a shared machine the wall
// clock includes waiting for a core; the CPU time is what the query itself costs.
template <typename F>
static std::pair<double, double> median_ms(int runs, F&& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto s = Clock::now();
    const double c = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - c);
    wall.push_back(ms_since(s));
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "ingest") {
    if (argc < 5) return 2;
    return ingest(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "on",
                  fs::temp_directory_path() / "vantor-history-ingest-bench");
  }
  const std::uint64_t hours = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 24;
  const int targets = argc > 2 ? std::atoi(argv[2]) : 200;
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "vantor-history-bench";
  // REUSE=1 in the environment queries a file an earlier run generated in DIR instead of generating it again.
  const bool reuse = std::getenv("REUSE") != nullptr;
  if (!reuse) fs::remove_all(dir);
  auto db = HistoryDb::open(history_db_path(dir));
  if (!db.ok()) return 1;
  const std::uint64_t t0 = 1'777'593'600'000;
  const std::uint64_t seconds = hours * 3600;
  constexpr std::uint64_t kTimedSeconds = 600;
  double worst = 0;
  double timed_ms = 0;
  const auto start = Clock::now();
  for (std::uint64_t s = reuse ? seconds : 0; s < seconds;) {
    const std::uint64_t span = s < kTimedSeconds ? 1 : std::min<std::uint64_t>(60, seconds - s);
    PendingPositions p;
    for (std::uint64_t k = s; k < s + span; ++k) {
      for (int i = 0; i < targets; ++i) {
        const std::uint64_t t = t0 + k * 1000 + static_cast<std::uint64_t>(i);
        const double a = static_cast<double>(k) * 1e-5 + i;
        p[{"DRONE-" + std::to_string(100000 + i), t / 1000}] = {t, 116.3 + 0.01 * std::sin(a),
                                                               39.9 + 0.01 * std::cos(a),
                                                               static_cast<float>(80 + i % 50), 123.4f};
      }
    }
    const auto w = Clock::now();
    if (!db->write(p).ok()) return 1;
    if (span == 1) {
      const double ms = ms_since(w);
      worst = std::max(worst, ms);
      timed_ms += ms;
    }
    s += span;
  }
  const double total_ms = ms_since(start);
  const std::uint64_t positions = seconds * static_cast<std::uint64_t>(targets);
  auto used = db->used_bytes();
  std::uintmax_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(history_db_path(dir).parent_path())) on_disk += e.file_size();
  std::printf("positions %llu, generated in %.1f s; recorder-style writes: %.3f ms per second of history (worst %.1f ms)\n",
              static_cast<unsigned long long>(positions), total_ms / 1000,
              timed_ms / static_cast<double>(std::min(seconds, kTimedSeconds)), worst);
  std::printf("bytes per position: %.1f in used pages, %.1f on disk (file + WAL)\n",
              static_cast<double>(*used) / static_cast<double>(positions),
              static_cast<double>(on_disk) / static_cast<double>(positions));
  Query q{{"from", std::to_string(t0)}, {"to", std::to_string(t0 + seconds * 1000)}};
  q["id"] = "DRONE-100007";
  auto t = Clock::now();
  auto track = track_reply(*db, q);
  std::printf("track of one target: %.1f ms, %zu bytes\n", ms_since(t), track.body.size());
  const std::uint64_t replayed = std::min<std::uint64_t>(seconds, 3600) * 1000;
  for (const std::uint64_t part : {std::uint64_t{300000}, replayed}) {
    Query window{{"from", std::to_string(t0)}, {"to", std::to_string(t0 + std::min(part, replayed) - 1)}};
    ApiReply replay;
    const auto [wall, cpu] = median_ms(3, [&] { replay = replay_reply(*db, window); });
    std::printf("replay of the first %llu s: %.1f ms wall, %.1f ms CPU (medians of 3), %zu bytes (status %u)\n",
                static_cast<unsigned long long>(std::min(part, replayed) / 1000), wall, cpu, replay.body.size(),
                replay.status);
  }

  // 30 days before t0: each target present 50 minutes of every hour, one encounter each time.
  constexpr std::uint64_t kDays = 30;
  auto& c = db->connection();
  if (reuse && !vantor::store::execute(c, "DELETE FROM encounters WHERE last_ms < ?1", {static_cast<std::int64_t>(t0)}).ok())
    return 1;
  if (!vantor::store::execute_batch(c, "BEGIN").ok()) return 1;
  for (std::uint64_t h = 0; h < kDays * 24; ++h) {
    for (int i = 0; i < targets; ++i) {
      const auto first = static_cast<std::int64_t>(t0 - kDays * kDayMs + h * 3600000);
      auto r = vantor::store::execute(
          c,
          "INSERT INTO encounters(target, first_ms, last_ms, positions, min_alt, max_alt, registered) "
          "VALUES((SELECT number FROM targets WHERE id = ?1), ?2, ?2 + 2999000, 3000, 800, 1290, ?3)",
          {"DRONE-" + std::to_string(100000 + i), first, std::int64_t{i % 4 == 0 ? 0 : 1}});
      if (!r.ok()) return 1;
    }
  }
  if (!vantor::store::execute_batch(c, "COMMIT").ok()) return 1;
  const std::string from30 = std::to_string(t0 - kDays * kDayMs), to = std::to_string(t0 + seconds * 1000);
  struct PageCase {
    const char* name;
    Query query;
  };
  const PageCase pages[] = {
      {"first page", {{"from", from30}, {"to", to}}},
      {"page 1000", {{"from", from30}, {"to", to}, {"page", "1000"}}},
      {"unregistered only", {{"from", from30}, {"to", to}, {"unregistered", "1"}}},
      {"id search", {{"from", from30}, {"to", to}, {"q", "100199"}}},
  };
  for (const auto& pc : pages) {
    ApiReply reply;
    const auto [wall, cpu] = median_ms(5, [&] { reply = encounters_reply(*db, pc.query); });
    const auto total = reply.body.find("\"total\":");
    std::printf("encounters page over %llu days (%s): %.1f ms wall, %.1f ms CPU (medians of 5), status %u, %s\n",
                static_cast<unsigned long long>(kDays), pc.name, wall, cpu, reply.status,
                total == std::string::npos ? "-" : reply.body.substr(total, 16).c_str());
  }
  return 0;
}
