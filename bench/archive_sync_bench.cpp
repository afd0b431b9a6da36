// Registration cost with the archive folder kept in step: register one record (no photos) and run
// sync_after_write, at 10 and at 2,000 records that each hold two 1 MB photos. Compared, in the same run, with
// copying the database file with `cp` followed by `sync` on the same disk, which is the floor set by the database
// copy. Usage: archive_sync_bench [records...]   (default: 10 2000)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive_bench_util.h"
#include "store/writes.h"

namespace {

using namespace vantor;

void run(int records) {
  store::testing::TempStore t;
  BlockingPool closing(1);
  archive::ArchiveKeeper keeper(closing);
  auto start = std::chrono::steady_clock::now();
  bench::populate(t.store(), records, 1 << 20);
  std::printf("records=%d populate=%.1fs\n", records, bench::seconds_since(start));
  start = std::chrono::steady_clock::now();
  if (auto r = keeper.sync_archive(t.store()); !r.ok()) throw std::runtime_error(r.error().message);
  std::printf("  first full synchronisation: %.2fs\n", bench::seconds_since(start));
  std::system("sync");  // the first synchronisation's write-back must not be charged to the registrations

  constexpr int kRuns = 7;
  std::vector<double> registration;
  for (int i = 0; i < kRuns; ++i) {
    start = std::chrono::steady_clock::now();
    auto reply = store::register_record(t.store(), {{"serialNo", "NEW-" + std::to_string(100000 + i)}});
    if (!reply.ok()) throw std::runtime_error(reply.error().message);
    if (keeper.sync_after_write(t.store()).status != archive::ArchiveStatus::Synced)
      throw std::runtime_error("synchronisation failed");
    registration.push_back(bench::seconds_since(start));
  }

  const auto db = t.root() / "registry" / "data" / "registry.sqlite";
  const double cps = bench::copy_and_sync_seconds(db, 3);

  const double reg = bench::median(registration);
  std::printf("  registration + sync_after_write: median %.3fs (runs:", reg);
  for (double d : registration) std::printf(" %.3f", d);
  std::printf(")\n  cp + sync of the database (%.0f MB): median %.3fs\n  ratio %.2f\n",
              std::filesystem::file_size(db) / 1e6, cps, reg / cps);
  std::printf("  archive folder: %.0f MB\n", bench::folder_bytes(archive::archive_folder(t.root())) / 1e6);
}

}  // namespace

int main(int argc, char** argv) { return vantor::bench::run_for_sizes(argc, argv, {10, 2000}, run); }
