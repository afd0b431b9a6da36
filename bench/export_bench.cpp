// Exports of N records that each hold two 1 MB photos: wall time, output size and the process's peak resident
// memory during the export (VmHWM reset just before it). Usage: export_bench [records...]  (default: 500 2000)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/export.h"
#include "archive_bench_util.h"

namespace {

using namespace vantor;

void run(int records) {
  store::testing::TempStore t;
  auto start = std::chrono::steady_clock::now();
  const auto ids = bench::populate(t.store(), records, 1 << 20);
  std::printf("records=%d populate=%.1fs\n", records, bench::seconds_since(start));
  const nlohmann::json body = {{"ids", ids}};

  for (auto kind : {archive::ExportKind::Package, archive::ExportKind::Spreadsheet}) {
    const long rss_before = bench::status_kib("VmRSS");
    bench::reset_peak_memory();
    start = std::chrono::steady_clock::now();
    auto out = kind == archive::ExportKind::Package ? archive::export_archive_package(t.store(), body)
                                                     : archive::export_spreadsheet(t.store(), body);
    const double secs = bench::seconds_since(start);
    if (!out.ok()) throw std::runtime_error(out.error().message);
    std::printf("  %s: %.2fs, %.3f MB, peak RSS %.1f MB (%.1f MB before)\n",
                kind == archive::ExportKind::Package ? "zip " : "xlsx", secs, out->file.size() / 1e6,
                bench::status_kib("VmHWM") / 1024.0, rss_before / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) { return vantor::bench::run_for_sizes(argc, argv, {500, 2000}, run); }
