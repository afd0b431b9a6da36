// Target table and wire encoding: apply throughput, snapshot and delta build + encode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/recorder.h"
#include "realtime/service.h"
#include "realtime/target_table.h"
#include "realtime/wire.h"

namespace vantor::realtime {
namespace {

constexpr std::size_t kTargets = 10000;
constexpr std::size_t kBatch = 4096;

// Remote-ID serial numbers are about 20 characters, longer than the short-string buffer.
std::string target_id(std::size_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "1581F5FJD2284%07zu", i % 10000000);
  return buf;
}

Observation obs(std::size_t i, std::uint64_t seq) {
  return {target_id(i), "rx-bench", 1, seq, 116.0 + i * 1e-5, 39.0 + i * 1e-5, 120.0f, static_cast<float>(i % 360)};
}

void fill(TargetTable& table, std::size_t n) {
  auto access = table.lock();
  for (std::size_t i = 0; i < n; ++i) access->apply(obs(i, 1), now_ms());
}

// In-place updates of 10,000 existing targets, in batches of 4096 under one lock hold (as ingest applies them).
void BM_ApplyInPlace(benchmark::State& state) {
  TargetTable table(1);
  fill(table, kTargets);
  std::vector<Observation> batch;
  for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(obs(i, 1));
  std::uint64_t seq = 1;
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++seq;
    for (auto& o : batch) {
      o.target_id = target_id(next);
      o.sequence = seq;
      next = (next + 1) % kTargets;
    }
    state.ResumeTiming();
    auto access = table.lock();
    benchmark::DoNotOptimize(access->apply_batch(batch, 1000));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ApplyInPlace)->Unit(benchmark::kMicrosecond);

// The ingest handler's work without HTTP: decode a 4096-observation binary body, validate, apply. With the argument
// 1 the history recorder is the table's sink and records into a temporary data root meanwhile.
void BM_IngestBinaryBatch(benchmark::State& state) {
  std::optional<history::Recorder> recorder;  // outlives the table
  const auto root = std::filesystem::temp_directory_path() / "vantor-ingest-bench-history";
  TargetTable table(1);
  if (state.range(0) == 1) {
    std::filesystem::remove_all(root);
    recorder.emplace(root, system_wall_clock());
    table.set_accepted_sink(&*recorder);
    recorder->start();
  }
  fill(table, kTargets);
  RealtimeState rs(table, true);
  std::vector<Observation> batch;
  std::string body;
  std::uint64_t seq = 1;
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();  // every observation must be newer than its receiver's cursor to be applied
    ++seq;
    batch.clear();
    for (std::size_t i = 0; i < kBatch; ++i, next = (next + 1) % kTargets) batch.push_back(obs(next, seq));
    body.clear();
    wire::encode_observations(batch, body);
    state.ResumeTiming();
    auto reply = handle_ingest(rs, true, "application/octet-stream", body);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * body.size());
  if (recorder) {
    recorder->stop();
    state.counters["dropped"] = static_cast<double>(recorder->dropped());
  }
}
BENCHMARK(BM_IngestBinaryBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A session's work per tick for a new client: snapshot of 10,000 targets under the lock, encoded outside it.
void BM_SnapshotBuildAndEncode(benchmark::State& state) {
  TargetTable table(1);
  fill(table, kTargets);
  std::string out;
  for (auto _ : state) {
    std::optional<RealtimeUpdate> u;
    {
      auto access = table.lock();
      u = access->build_update(std::nullopt, 1);
    }
    out.clear();
    wire::encode_update(*u, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_update"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SnapshotBuildAndEncode)->Unit(benchmark::kMicrosecond);

// An acknowledged client's delta: 200 of 10,000 targets changed since its sequence.
void BM_DeltaBuildAndEncode(benchmark::State& state) {
  TargetTable table(1);
  fill(table, kTargets);
  const std::uint64_t since = table.lock()->metrics().sequence;
  {
    auto access = table.lock();
    for (std::size_t i = 0; i < 200; ++i) access->apply(obs(i * 50, 2), 2);
  }
  std::string out;
  for (auto _ : state) {
    std::optional<RealtimeUpdate> u;
    {
      auto access = table.lock();
      u = access->build_update(since, 3);
    }
    out.clear();
    wire::encode_update(*u, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_update"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DeltaBuildAndEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantor::realtime
