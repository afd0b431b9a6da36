// The cost of one write with the archive folder kept in step, at 1,000, 10,000 and 100,000 records without photos:
// register, edit and delete, each followed by sync_after_write as the registry API runs it. Compared, in the same
// run and on the same disk, with copying the database file with `cp` followed by `sync`, the floor set by the
// database copy every synchronisation makes. Also the start-up check before the first registry answer (with and
// without the manifest), the first write after a start from the manifest, and the resident memory when idle and
// after synchronisations. With REGISTER_SCALE_KEEP_ROOT set, the data root is copied there at the end (for timing
// the executable's start on it).
// Usage: register_scale_bench [records...]   (default: 1000 10000 100000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive_bench_util.h"
#include "store/writes.h"

namespace {

using namespace vantor;

constexpr int kRuns = 9;

void check(const store::Result<void>& r) {
  if (!r.ok()) throw std::runtime_error(r.error().message);
}

// `count` records straight into the table in one statement: building 100,000 through the API takes hours.
void populate(store::RegistryStore& s, int count) {
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count) +
      ") INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) "
      "SELECT printf('%036x',i),printf('SCALE-%08d',i),printf('FPV%08d',i),'Model-'||(i%50)||' 型号',"
      "'登记人 '||(i%997),printf('2025-%02d-%02dT%02d:%02d:%02d.000Z',1+i/20000%12,1+i/700%28,i/60%24,i%60,i*7%60) "
      "FROM n";
  check(store::write_transaction(s.db, [&] { return store::execute(s.db, sql); }));
}

// User and system time of this process so far: what a step costs apart from waiting for the disk or the processor.
double cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto s = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Runs `write` then sync_after_write kRuns times; the median seconds per write.
template <class F>
double time_writes(store::RegistryStore& s, archive::ArchiveKeeper& keeper, F write) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    write(i);
    if (keeper.sync_after_write(s).status != archive::ArchiveStatus::Synced)
      throw std::runtime_error("synchronisation failed");
    times.push_back(bench::seconds_since(start));
  }
  return bench::median(times);
}

void run(int records) {
  store::testing::TempStore t;
  store::RegistryStore& s = t.store();
  BlockingPool closing(1);
  // One per connection: a new one with every reopening below.
  std::optional<archive::ArchiveKeeper> keeper(std::in_place, closing);
  populate(s, records);
  std::system("sync");
  const long idle_kib = bench::status_kib("VmRSS");

  auto start = std::chrono::steady_clock::now();
  check(keeper->sync_archive(s));
  const double first = bench::seconds_since(start);
  std::system("sync");  // the first synchronisation's write-back is not charged to the writes
  const long after_full_kib = bench::status_kib("VmRSS");

  int serial = 0;
  const double reg = time_writes(s, *keeper, [&](int) {
    auto r = store::register_record(s, {{"serialNo", "NEW-" + std::to_string(1000000 + serial++)}});
    if (!r.ok()) throw std::runtime_error(r.error().message);
  });
  const double edit = time_writes(s, *keeper, [&](int i) {
    char id[40];
    std::snprintf(id, sizeof id, "%036x", records / 2 + i);
    auto r = store::update_record(s, id, {{"ownerName", "改 " + std::to_string(i)}});
    if (!r.ok()) throw std::runtime_error(r.error().message);
  });
  const double del = time_writes(s, *keeper, [&](int i) {
    char id[40];
    std::snprintf(id, sizeof id, "%036x", records / 3 + i);
    auto r = store::delete_record(s, id);
    if (!r.ok()) throw std::runtime_error(r.error().message);
  });
  const long after_writes_kib = bench::status_kib("VmRSS");

  // A stop and a start: the database thread's check before it answers its first request, with the manifest the last
  // write left and without it. The first runs twice so that both read the folder from the page cache.
  const auto start_up = [&](bool with_manifest) {
    if (!with_manifest) std::filesystem::remove(t.root() / "registry" / "data" / "archive-manifest.txt");
    auto reopened = store::open_registry_store(t.root());
    if (!reopened.ok()) throw std::runtime_error(reopened.error().message);
    s = std::move(*reopened);
    keeper.emplace(closing);
    const auto begin = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    check(keeper->sync_archive_at_start(s));
    return std::pair(bench::seconds_since(begin), cpu_seconds() - cpu_before);
  };
  start_up(true);
  const auto [start_with_manifest, start_with_manifest_cpu] = start_up(true);
  // The first write on a connection that started from the manifest, against the median of later ones above.
  const double first_edit = [&] {
    const auto begin = std::chrono::steady_clock::now();
    char id[40];
    std::snprintf(id, sizeof id, "%036x", records / 4);
    auto r = store::update_record(s, id, {{"ownerName", "启动后修改"}});
    if (!r.ok()) throw std::runtime_error(r.error().message);
    if (keeper->sync_after_write(s).status != archive::ArchiveStatus::Synced)
      throw std::runtime_error("synchronisation failed");
    return bench::seconds_since(begin);
  }();
  const long after_start_kib = bench::status_kib("VmRSS");
  const auto [start_without_manifest, start_without_manifest_cpu] = start_up(false);

  const auto db = t.root() / "registry" / "data" / "registry.sqlite";
  const double cps = bench::copy_and_sync_seconds(db, kRuns);

  std::printf("records=%d  database %.2f MB  index %.2f MB  first full synchronisation %.3f s\n", records,
              std::filesystem::file_size(db) / 1e6,
              std::filesystem::file_size(archive::archive_folder(t.root()) / "记录索引.json") / 1e6, first);
  std::printf("  cp + sync of the database: median %.1f ms\n", cps * 1e3);
  std::printf("  register + sync: median %.1f ms  (%.2fx)\n", reg * 1e3, reg / cps);
  std::printf("  edit + sync:     median %.1f ms  (%.2fx)\n", edit * 1e3, edit / cps);
  std::printf("  delete + sync:   median %.1f ms  (%.2fx)\n", del * 1e3, del / cps);
  std::printf("  start-up check: with the manifest %.3f s (CPU %.3f s), without it (full check) %.3f s (CPU %.3f s)\n",
              start_with_manifest, start_with_manifest_cpu, start_without_manifest, start_without_manifest_cpu);
  std::printf("  first edit + sync after a start from the manifest: %.1f ms; RSS then %.1f MB\n", first_edit * 1e3,
              after_start_kib / 1024.0);
  std::printf("  RSS: idle %.1f MB, after the full synchronisation %.1f MB, after %d writes %.1f MB\n",
              idle_kib / 1024.0, after_full_kib / 1024.0, 3 * kRuns, after_writes_kib / 1024.0);
  if (const char* keep = std::getenv("REGISTER_SCALE_KEEP_ROOT")) {
    std::filesystem::remove_all(keep);
    std::filesystem::copy(t.root(), keep, std::filesystem::copy_options::recursive);
  }
}

}  // namespace

int main(int argc, char** argv) { return vantor::bench::run_for_sizes(argc, argv, {1000, 10000, 100000}, run); }
