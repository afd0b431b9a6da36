// Shared set-up for the archive and export benchmarks: a real registry with large photos, and small measuring
// helpers (wall time, resident memory, folder sizes).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/sqlite.h"
#include "temp_store.h"

namespace vantor::bench {

// Incompressible bytes (like a JPEG's entropy-coded data) behind a JPEG signature.
inline std::string photo_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  out[0] = '\xFF';
  out[1] = '\xD8';
  out[2] = '\xFF';
  return out;
}

// Adds `count` records, each with two photos of `photo_size` bytes, straight into the tables (one transaction per
// record, so memory stays flat). Ids are returned in insertion order.
inline std::vector<std::string> populate(store::RegistryStore& s, int count, std::size_t photo_size) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    char id[40], sn[32], code[16], created[32];
    std::snprintf(id, sizeof id, "%036x", i + 1);
    std::snprintf(sn, sizeof sn, "BENCH-%06d", i);
    std::snprintf(code, sizeof code, "FPV%08d", i);
    std::snprintf(created, sizeof created, "2026-01-%02dT%02d:%02d:%02d.000Z", 1 + i / 3600 % 28, i / 60 % 24 % 24,
                  i % 60, i * 7 % 60);
    auto r = store::write_transaction(s.db, [&]() -> store::Result<void> {
      VANTOR_TRY(store::execute(
          s.db, "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) VALUES(?,?,?,?,?,?)",
          {id, sn, code, "Bench 型号", "测试登记人", created}));
      for (std::int64_t slot = 1; slot <= 2; ++slot) {
        const std::string bytes = photo_bytes(photo_size, static_cast<std::uint64_t>(i * 2 + slot));
        VANTOR_TRY(store::execute(s.db, "INSERT INTO photos VALUES(?,?,?,?)",
                                  {std::string_view(id), slot, "image/jpeg", store::Blob(std::string_view(bytes))}));
      }
      return {};
    });
    if (!r.ok()) throw std::runtime_error(r.error().message);
    ids.emplace_back(id);
  }
  return ids;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reference a write's cost is compared with: `cp` of the database file followed by `sync`, on the same disk,
// after a `sync` of everything else. Median seconds of `runs` copies.
inline double copy_and_sync_seconds(const std::filesystem::path& db, int runs) {
  const auto copy = db.parent_path() / "cp-copy.sqlite";
  const std::string cp = "cp '" + db.string() + "' '" + copy.string() + "' && sync";
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove(copy);
    std::system("sync");
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cp.c_str()) != 0) throw std::runtime_error("cp failed");
    times.push_back(seconds_since(start));
  }
  std::filesystem::remove(copy);
  return median(std::move(times));
}

// A line of /proc/self/status such as VmHWM or VmRSS, in KiB.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Resets the peak resident size (VmHWM) to the current one.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::uintmax_t folder_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

// The shared main of the archive benchmarks: runs `run` once per record count named on the command line, or for
// `defaults` when none is named. Returns the process's exit status.
inline int run_for_sizes(int argc, char** argv, std::vector<int> defaults, void (*run)(int)) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = std::move(defaults);
  try {
    for (int n : sizes) run(n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vantor::bench
