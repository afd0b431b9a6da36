// The receiver's frame decoding, "remote-id" against "postcard", for the same observations: 1,000 aircraft moving,
// one observation per frame, each frame decoded and applied to the target table as a receiver session does.
//
//   remote_id_bench --benchmark_counters_tabular=true
//
// items_per_second is observations (Location messages) applied per second. The remote-id cases: one Location message
// per line, and a Bluetooth-prefixed pack of Basic ID + Location per line (what most transmitters send).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "core.h"
#include "realtime/wire.h"
#include "remote_id_testing.h"

namespace {

using namespace vantor;
namespace rt = receiver::rid::testing;

constexpr std::size_t kAircraft = 1000;
constexpr std::size_t kFrames = 200000;  // every case runs exactly this many frames, so no report repeats a key

std::string serial(std::size_t i) { return "1581A" + std::to_string(1000000000 + i); }
double latitude(std::size_t f) { return 30 + static_cast<double>(f % 977) * 1e-4; }
double longitude(std::size_t f) { return 120 + static_cast<double>(f % 991) * 1e-4; }

void run(benchmark::State& state, receiver::Format format, const std::vector<std::string>& frames,
         const std::vector<std::string>& warm_up) {
  ManualClock clock(1'800'000'000'000);
  realtime::TargetTable table(1, clock);
  receiver::ReceiverCore core(table);
  for (const auto& f : warm_up) core.decode_frame(format, f);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(core.decode_frame(format, frames[i++]));
  const auto status = core.copy(0);
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.counters["rejected"] = static_cast<double>(status.rejected_frames);
  state.counters["accepted"] = static_cast<double>(status.accepted_observations);
}

void BM_Postcard(benchmark::State& state) {
  std::vector<std::string> frames;
  frames.reserve(kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::vector<realtime::Observation> one{
        {serial(f % kAircraft), "RID", 1, f + 1, longitude(f), latitude(f), 120.0f, static_cast<float>(f % 360)}};
    std::string body;
    realtime::wire::encode_observations(one, body);
    frames.push_back(std::move(body));
  }
  run(state, receiver::Format::Postcard, frames, {});
}

void remote_id(benchmark::State& state, bool with_basic_id) {
  std::vector<std::string> frames, ids;
  frames.reserve(kFrames);
  for (std::size_t a = 0; a < kAircraft; ++a)
    ids.push_back(rt::line("02:00:00:" + std::to_string(a), rt::basic_id(serial(a))));
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::string source = "02:00:00:" + std::to_string(f % kAircraft);
    const auto loc = rt::location_at(latitude(f), longitude(f), 120, static_cast<unsigned>(f % 360));
    frames.push_back(with_basic_id ? rt::line(source, rt::bluetooth(rt::pack({rt::basic_id(serial(f % kAircraft)), loc})),
                                              R"("rssi":-60)")
                                   : rt::line(source, loc, R"("rssi":-60)"));
  }
  run(state, receiver::Format::RemoteId, frames, ids);
}

void BM_RemoteIdLocation(benchmark::State& state) { remote_id(state, false); }
void BM_RemoteIdPackWithBasicId(benchmark::State& state) { remote_id(state, true); }

BENCHMARK(BM_Postcard)->Iterations(kFrames);
BENCHMARK(BM_RemoteIdLocation)->Iterations(kFrames);
BENCHMARK(BM_RemoteIdPackWithBasicId)->Iterations(kFrames);

}  // namespace
