// GET /api/records?page=1&pageSize=20&q=... at 100,000 records without photos, through the registry service and a
// real database thread on a real SQLite file (one list request without HTTP). And the search alone, at 1,000, 10,000
// and 100,000 records: list_records_page (count and page 1, through the search index from three characters on)
// against the plain scan the list ran before the index (the same count and page by instr over the whole table).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "registry/registry_api.h"
#include "registry_request.h"
#include "store/database_thread.h"
#include "store/records.h"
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

// `count` records straight into the table in one statement (the triggers fill the search index as they go).
std::unique_ptr<TempStore> make_store(int count) {
  auto s = std::make_unique<TempStore>();
  auto& db = s->store().db;
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(count - 1) +
      ") INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) "
      "SELECT printf('%036x',i),printf('SN-%08d',i),printf('FPV%08d',i*7919%100000000),'Model-'||(i%50)||' 型号',"
      "'登记人 '||(i%997),printf('2026-%02d-%02dT%02d:%02d:%02d.000Z',1+i/10000%12,1+i/400%28,i/60%24,i%60,i*7%60) "
      "FROM n";
  auto r = vantor::store::write_transaction(db, [&] { return vantor::store::execute(db, sql); });
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return s;
}

TempStore& store_of(int count) {
  static std::map<int, std::unique_ptr<TempStore>> stores;
  auto& s = stores[count];
  if (!s) s = make_store(count);
  return *s;
}

// Lives for the whole run (never destroyed, so the thread never outlives its channel).
Registry& registry() {
  static Registry* r = [] {
    auto* out = new Registry;
    static std::unique_ptr<TempStore> owned = make_store(kRecords);  // its connection moves to the thread
    out->thread = std::make_unique<vantor::store::DatabaseThread>(std::move(owned->store()), out->channel);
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

// The two statements the list ran for a page before the search index: a count and a page, both scanning.
constexpr const char* kPlainCondition =
    " WHERE (?1='' OR instr(lower(serial_no),lower(?1))>0 OR instr(lower(uas_code),lower(?1))>0 OR "
    "instr(lower(model_name),lower(?1))>0 OR instr(lower(owner_name),lower(?1))>0 OR "
    "instr(lower(created_at),lower(?1))>0)";

// state.range(0): records; `indexed`: list_records_page, else the plain scan. Counters: matches (the total) and
// file_MB (the register's database file, without its write-ahead log).
void search_page(benchmark::State& state, bool indexed, const char* search) {
  auto& s = store_of(static_cast<int>(state.range(0))).store();
  std::int64_t total = -1;
  for (auto _ : state) {
    if (indexed) {
      auto page = vantor::store::list_records_page(s, search, 1, 20);
      if (!page.ok()) {
        state.SkipWithError(page.error().message.c_str());
        break;
      }
      total = (*page)["total"].get<std::int64_t>();
    } else {
      using vantor::store::Row;
      auto count = vantor::store::query_row(s.db, std::string("SELECT COUNT(*) FROM records") + kPlainCondition,
                                            {search}, [](const Row& r) { return r.integer(0); });
      std::size_t rows = 0;
      auto page = vantor::store::for_each_row(
          s.db,
          std::string("SELECT id,serial_no,uas_code,model_name,owner_name,created_at FROM records") +
              kPlainCondition + " ORDER BY created_at DESC,id DESC LIMIT 20",
          {search}, [&](const Row&) { ++rows; });
      if (!count.ok() || !page.ok()) {
        state.SkipWithError("plain scan failed");
        break;
      }
      total = count->value_or(0);
      benchmark::DoNotOptimize(rows);
    }
  }
  state.counters["matches"] = static_cast<double>(total);
  auto bytes = vantor::store::query_row(s.db, "SELECT page_count*page_size FROM pragma_page_count,pragma_page_size",
                                        {}, [](const vantor::store::Row& r) { return r.integer(0); });
  state.counters["file_MB"] = bytes.ok() && *bytes ? static_cast<double>(**bytes) / 1e6 : 0;
}

// 1, 3, 5 and 8 characters; hits (few, and for "sn-" and "2026-" every record) and misses.
#define VANTOR_SEARCH_BENCH(name, text)                                                                       \
  BENCHMARK_CAPTURE(search_page, indexed_##name, true, text)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(        \
      benchmark::kMillisecond);                                                                               \
  BENCHMARK_CAPTURE(search_page, plain_##name, false, text)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(         \
      benchmark::kMillisecond)
VANTOR_SEARCH_BENCH(c1_hit, "7");
VANTOR_SEARCH_BENCH(c1_miss, "#");
VANTOR_SEARCH_BENCH(c3_hit_2pct, "-42");
VANTOR_SEARCH_BENCH(c3_hit_all, "sn-");
VANTOR_SEARCH_BENCH(c3_miss, "xyz");
VANTOR_SEARCH_BENCH(c5_hit_all, "2026-");
VANTOR_SEARCH_BENCH(c8_hit, "sn-00012");
VANTOR_SEARCH_BENCH(c8_hit_8pct, "2026-01-");
VANTOR_SEARCH_BENCH(c8_miss, "zz-99999");

}  // namespace

BENCHMARK_MAIN();
