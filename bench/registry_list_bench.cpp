// GET /api/records?page=1&pageSize=20&q=... at 100,000 records without photos, through the registry service and a
// real database thread on a real SQLite file (one list request without HTTP).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "registry/registry_api.h"
#include "registry_request.h"
#include "store/database_thread.h"
#include "store/sqlite.h"
#include "temp_store.h"

namespace {

using vantor::registry::RegistryRequest;
using vantor::store::testing::TempStore;

constexpr int kRecords = 100'000;

// The populated store's database thread and its channel.
struct Registry {
  vantor::store::DatabaseChannel channel;
  std::unique_ptr<vantor::store::DatabaseThread> thread;
};

TempStore& populated_store() {
  static std::unique_ptr<TempStore> t = [] {
    auto s = std::make_unique<TempStore>();
    auto& db = s->store().db;
    auto r = vantor::store::write_transaction(db, [&]() -> vantor::store::Result<void> {
      for (int i = 0; i < kRecords; ++i) {
        char id[40], sn[32], code[16], model[32], owner[32], created[32];
        std::snprintf(id, sizeof id, "%036x", i);
        std::snprintf(sn, sizeof sn, "SN-%08d", i);
        std::snprintf(code, sizeof code, "FPV%08d", (i * 7919) % 100'000'000);
        std::snprintf(model, sizeof model, "Model-%d 型号", i % 50);
        std::snprintf(owner, sizeof owner, "登记人 %d", i % 997);
        std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:%02d:%02d.000Z", 1 + i / 10000 % 12,
                      1 + i / 400 % 28, i / 60 % 24, i % 60, i * 7 % 60);
        VANTOR_TRY(vantor::store::execute(
            db, "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) VALUES(?,?,?,?,?,?)",
            {id, sn, code, model, owner, created}));
      }
      return {};
    });
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return s;
  }();
  return *t;
}

// Lives for the whole run (never destroyed, so the thread never outlives its channel).
Registry& registry() {
  static Registry* r = [] {
    auto* out = new Registry;
    out->thread = std::make_unique<vantor::store::DatabaseThread>(std::move(populated_store().store()), out->channel);
    return out;
  }();
  return *r;
}

void list_page(benchmark::State& state, const char* search) {
  Registry& r = registry();
  const RegistryRequest req{"GET", "/api/records", {{"page", "1"}, {"pageSize", "20"}, {"q", search}}, std::nullopt};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = vantor::bench::run_registry_request(r.channel, req);
    if (!reply || !reply->ok()) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = (*reply)->body.size();
    benchmark::DoNotOptimize((*reply)->body.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// Matches every record (a date prefix), a tenth of them (a model), one (an SN) and none.
// Page 1 of the whole register: the order comes from the index on (created_at DESC, id DESC).
BENCHMARK_CAPTURE(list_page, page1_no_search, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_page, q_matches_all, "2026-")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_page, q_matches_2pct, "model-7 ")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_page, q_matches_one, "sn-00099999")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(list_page, q_matches_none, "no such text")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
