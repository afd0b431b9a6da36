// POST /api/records/match with 10,000 live target ids against 100,000 records, through the registry service and a
// real database thread on a real SQLite file (one request without HTTP): the ids are written in another letter case
// than the registered serial numbers, so every match goes through the lower(serial_no) index.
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

using nlohmann::json;
using vantor::registry::RegistryRequest;
using vantor::store::testing::TempStore;

constexpr int kRecords = 100'000;
constexpr int kIds = 10'000;

struct Registry {
  std::unique_ptr<TempStore> temp;
  vantor::store::DatabaseChannel channel;
  std::unique_ptr<vantor::store::DatabaseThread> thread;
};

// Lives for the whole run (never destroyed, so the thread never outlives its channel).
Registry& registry() {
  static Registry* r = [] {
    auto* out = new Registry;
    out->temp = std::make_unique<TempStore>();
    auto& db = out->temp->store().db;
    auto filled = vantor::store::write_transaction(db, [&]() -> vantor::store::Result<void> {
      for (int i = 0; i < kRecords; ++i) {
        char id[40], sn[32], code[16], created[32];
        std::snprintf(id, sizeof id, "%036x", i);
        std::snprintf(sn, sizeof sn, "Kivo-SN-%08d", i);
        std::snprintf(code, sizeof code, "FPV%08d", i);
        std::snprintf(created, sizeof created, "2026-%02d-%02dT%02d:%02d:%02d.000Z", 1 + i / 10000 % 12,
                      1 + i / 400 % 28, i / 60 % 24, i % 60, i * 7 % 60);
        VANTOR_TRY(vantor::store::execute(
            db, "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) VALUES(?,?,?,?,?,?)",
            {id, sn, code, "五寸穿越机", "登记人", created}));
      }
      return {};
    });
    if (!filled.ok()) throw std::runtime_error(filled.error().message);
    out->thread = std::make_unique<vantor::store::DatabaseThread>(std::move(out->temp->store()), out->channel);
    return out;
  }();
  return *r;
}

// `matching` of the kIds ids name a registered module (in upper case), the rest are unknown targets.
void match(benchmark::State& state) {
  const int matching = static_cast<int>(state.range(0));
  Registry& r = registry();
  json ids = json::array();
  for (int i = 0; i < kIds; ++i) {
    char id[32];
    if (i < matching) std::snprintf(id, sizeof id, "KIVO-SN-%08d", i * (kRecords / kIds));
    else std::snprintf(id, sizeof id, "RID-%08d", i);
    ids.push_back(id);
  }
  const RegistryRequest req{"POST", "/api/records/match", {}, json{{"ids", ids}}};
  std::string body;
  for (auto _ : state) {
    auto reply = vantor::bench::run_registry_request(r.channel, req);
    if (!reply || !reply->ok()) {
      state.SkipWithError("request failed");
      break;
    }
    body = std::move((*reply)->body);
  }
  const std::size_t found = body.empty() ? 0 : json::parse(body)["matches"].size();
  if (found != static_cast<std::size_t>(matching)) state.SkipWithError("wrong number of matches");
  state.counters["matches"] = static_cast<double>(found);
}

BENCHMARK(match)->Arg(0)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
