/*
 * Runs the job that downloads an area's tiles into one writer per layer. start and resume both go
 * through launch, which opens the writers and starts kPreparePermits threads. In work, each thread
 * takes the next address, skips a tile already stored, and otherwise fetches it under a permit
 * from the live map's pool and adds it. The last thread to leave commits and settles the final
 * state in finish. mu_ guards the progress and write_mu the writers; the two are never held
 * together, and save takes save_mu_ before mu_.
 */
#include "prepare.h"

#include <fstream>
#include <iterator>

#include "common/json.h"
#include "platform/files.h"
#include "state.h"

namespace vantor::maps {

namespace {

constexpr std::string_view kStateFile = "prepare-job.json";
constexpr std::string_view kNoKeyMessage = "未配置天地图密钥（TIANDITU_TOKEN），无法准备离线地图";
constexpr std::string_view kBusyMessage = "已有离线地图准备任务在进行";
constexpr std::string_view kWriteFailed = "failed: 写入离线地图文件失败";
// A thread waiting for a permit or for the end of the online pause looks again after this long.
constexpr std::chrono::milliseconds kPrepareRetry{20};

// The states that make resume start a saved job again; any other is merely shown.
bool is_active(std::string_view state) { return state == "running" || state == "paused"; }

}  // namespace

// One job's plan, progress and writers. Each thread holds a shared_ptr to it, so it outlives its
// replacement in run_. The constructor computes total from ranges, which must therefore stay
// declared before it.
struct PrepareJob::Run {
  Run(const PrepareRequest& r, std::uint64_t started)
      : request(r), ranges(area_tiles(r)), total(tile_count(ranges) * std::size(kPrepareLayers)), started_at(started) {}

  // The next address in job order (zoom, column, row, layer), or nullopt at the end. REQUIRES: PrepareJob::mu_ held.
  std::optional<TileAddress> next() {
    while (range < ranges.size()) {
      const TileRange& r = ranges[range];
      const std::uint64_t tiles = r.count() * std::size(kPrepareLayers);
      if (position < tiles) {
        // The layer changes fastest, then the row, then the column. With two layers, x_min 5 and
        // rows 3 to 4, position 5 gives layer 1 and tile 2, hence column 5 + 2 / 2 = 6 and row 3 +
        // 2 % 2 = 3.
        const std::uint64_t layer = position % std::size(kPrepareLayers);
        const std::uint64_t tile = position / std::size(kPrepareLayers);
        const std::uint64_t rows = r.y_max - r.y_min + 1;
        ++position;
        return TileAddress{kPrepareLayers[layer], r.z, static_cast<std::uint32_t>(r.x_min + tile / rows),
                           static_cast<std::uint32_t>(r.y_min + tile % rows)};
      }
      ++range;
      position = 0;
    }
    return std::nullopt;
  }

  MbtilesWriter& writer(std::string_view layer) { return *writers[layer == kPrepareLayers[0] ? 0 : 1]; }

  const PrepareRequest request;
  const std::vector<TileRange> ranges;
  const std::uint64_t total;
  const std::uint64_t started_at;

  // guarded by PrepareJob::mu_
  std::string state = "running";
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t bytes = 0;
  std::size_t range = 0;
  std::uint64_t position = 0;
  bool cancelled = false;
  bool ended = false;  // no thread takes another tile
  unsigned threads = 0;

  // The writers are used under write_mu, never under PrepareJob::mu_: a commit waits for the disk.
  std::mutex write_mu;
  std::unique_ptr<MbtilesWriter> writers[std::size(kPrepareLayers)];
  unsigned pending = 0;  // guarded by write_mu
  std::chrono::steady_clock::time_point last_commit = std::chrono::steady_clock::now();  // guarded by write_mu
};

PrepareJob::PrepareJob(MapService::State& state)
    : state_(state), state_file_(state.maps->path() / "offline" / kStateFile) {}

PrepareJob::~PrepareJob() { join(); }

// Also the content of the state file: resume reads the area, zooms and counts back under these
// names. REQUIRES: mu_ held.
nlohmann::json PrepareJob::progress_locked() const {
  if (!run_) return {{"state", "idle"}, {"total", 0}, {"done", 0}, {"failed", 0}, {"bytes", 0}, {"startedAt", nullptr}};
  const Run& r = *run_;
  return {{"state", r.state},
          {"total", r.total},
          {"done", r.done},
          {"failed", r.failed},
          {"bytes", r.bytes},
          {"startedAt", r.started_at},
          {"west", r.request.area.west},
          {"south", r.request.area.south},
          {"east", r.request.area.east},
          {"north", r.request.area.north},
          {"minZoom", r.request.min_zoom},
          {"maxZoom", r.request.max_zoom}};
}

nlohmann::json PrepareJob::progress() const {
  std::lock_guard lock(mu_);
  return progress_locked();
}

void PrepareJob::save(const Run& run) {
  // Held from the snapshot to the end of the write, so that an older snapshot cannot overwrite a
  // newer one. mu_ is released before the disk is touched.
  std::lock_guard saving(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    // A run that has been replaced must not overwrite its successor's state.
    if (run_.get() != &run) return;
    text = progress_locked().dump();
  }
  // A failed write keeps the previous state file: the job goes on, and at worst a restart resumes an older state.
  (void)platform::write_file_atomically(state_file_, text);
}

std::variant<nlohmann::json, PrepareRefusal> PrepareJob::start(const PrepareRequest& request) {
  return launch(request, state_.now_ms());
}

std::variant<nlohmann::json, PrepareRefusal> PrepareJob::launch(const PrepareRequest& request,
                                                                std::uint64_t started_at) {
  if (!state_.key) return PrepareRefusal{409, std::string(kNoKeyMessage)};
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (stopping_.load()) return PrepareRefusal{503, std::string(kBusyMessage)};
    if (run_ && !run_->ended && !run_->cancelled) return PrepareRefusal{409, std::string(kBusyMessage)};
    finished.swap(threads_);
  }
  // A cancelled job's threads end after the fetch in hand.
  for (auto& t : finished) t.join();

  auto run = std::make_shared<Run>(request, started_at);
  for (std::size_t i = 0; i < std::size(kPrepareLayers); ++i) {
    auto writer = MbtilesWriter::open(*state_.maps, kPrepareLayers[i], request);
    if (auto* refusal = std::get_if<PrepareRefusal>(&writer)) return *refusal;
    run->writers[i] = std::move(std::get<std::unique_ptr<MbtilesWriter>>(writer));
  }
  nlohmann::json reply;
  {
    std::lock_guard lock(mu_);
    // mu_ was free while the writers were opened, so a stop or another launch may have come in
    // between.
    if (stopping_.load() || !threads_.empty()) return PrepareRefusal{409, std::string(kBusyMessage)};
    run_ = run;
    // Set before the first thread starts, because finish counts it down to find the last one.
    run->threads = kPreparePermits;
    for (unsigned i = 0; i < kPreparePermits; ++i) threads_.emplace_back([this, run] { work(*run); });
    reply = progress_locked();
  }
  save(*run);
  return reply;
}

void PrepareJob::resume() {
  // Done before the state file is read, so it happens even when there is no job to resume.
  for (auto layer : kPrepareLayers) recover_mbtiles(*state_.maps, layer);
  std::ifstream in(state_file_, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_json(text);
  auto* saved = std::get_if<nlohmann::json>(&parsed);
  if (!saved || !saved->is_object()) return;
  try {
    PrepareRequest r{{saved->at("west").get<double>(), saved->at("south").get<double>(),
                      saved->at("east").get<double>(), saved->at("north").get<double>()},
                     saved->at("minZoom").get<unsigned>(),
                     saved->at("maxZoom").get<unsigned>()};
    if (check_prepare_request(r)) return;
    auto run = std::make_shared<Run>(r, saved->at("startedAt").get<std::uint64_t>());
    run->state = saved->at("state").get<std::string>();
    run->done = saved->at("done").get<std::uint64_t>();
    run->failed = saved->at("failed").get<std::uint64_t>();
    run->bytes = saved->at("bytes").get<std::uint64_t>();
    if (!is_active(run->state)) {
      run->ended = true;
      std::lock_guard lock(mu_);
      run_ = run;
      return;
    }
    // The tiles in the files are skipped, and counted again as done, by the resumed job.
    if (std::holds_alternative<PrepareRefusal>(launch(r, run->started_at))) {
      // launch did not replace run_, so the job is shown as failed with the counts it had saved.
      run->state = state_.key ? std::string(kWriteFailed) : "failed: " + std::string(kNoKeyMessage);
      run->ended = true;
      {
        std::lock_guard lock(mu_);
        run_ = run;
      }
      save(*run);
    }
  } catch (const nlohmann::json::exception&) {
    // a state file the station did not write is ignored
  }
}

// Sets the flag and returns at once. The state changes to "idle" later, in finish, when the last
// thread has left.
bool PrepareJob::cancel() {
  std::lock_guard lock(mu_);
  if (!run_ || run_->ended || run_->cancelled) return false;
  run_->cancelled = true;
  wake_.notify_all();
  return true;
}

void PrepareJob::request_stop() {
  std::lock_guard lock(mu_);
  // Set under mu_, so a thread that has just checked quit cannot miss the wake-up before it starts
  // waiting.
  stopping_.store(true);
  wake_.notify_all();
}

void PrepareJob::join() {
  request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Taking the threads out lets join run again, as from the destructor, without joining one
    // twice.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void PrepareJob::work(Run& run) {
  const auto quit = [&] { return stopping_.load() || run.cancelled || run.ended; };  // REQUIRES: mu_ held
  for (;;) {
    std::optional<TileAddress> a;
    {
      std::lock_guard lock(mu_);
      if (!quit()) a = run.next();
    }
    if (!a) break;
    bool present = false;
    {
      std::lock_guard writing(run.write_mu);
      present = run.writer(a->layer).has(*a);
    }
    if (present) {
      std::lock_guard lock(mu_);
      ++run.done;
      continue;
    }

    // The online pause after a failure holds the job as it holds the live map; then a free permit, never ahead of
    // a live request waiting for one.
    std::optional<Permits::Permit> permit;
    {
      std::unique_lock lock(mu_);
      while (!quit()) {
        if (state_.now_ms() < state_.pause_until.load()) {
          run.state = "paused";
        } else {
          run.state = "running";
          if (auto free = state_.permits.try_acquire()) {
            permit.emplace(std::move(*free));
            break;
          }
        }
        wake_.wait_for(lock, kPrepareRetry);
      }
      // No permit means the job is ending. The address taken is not counted; a resumed job walks
      // the list from its start and meets it again.
      if (!permit) break;
    }
    if (state_.on_blocking) state_.on_blocking();
    auto tile = state_.client.fetch(*a, *state_.key);
    // Given back before the disk work, so that a slow write does not keep a live request from
    // going online.
    permit.reset();

    if (!tile) {
      std::lock_guard lock(mu_);
      if (quit()) break;  // a fetch cut short by the shutdown is not the server's failure
      ++run.failed;
      // The failed tile is not tried again in this run. The pause is the one shared with the live
      // map, so it holds back both.
      state_.pause_until.store(state_.now_ms() + kOnlinePauseMs);
      continue;
    }
    bool saved = true;
    bool save_state = false;
    {
      std::lock_guard writing(run.write_mu);
      saved = run.writer(a->layer).add(*a, *tile);
      const auto now = std::chrono::steady_clock::now();
      if (saved && (++run.pending >= kPrepareBatchTiles || now - run.last_commit >= kPrepareBatchTime)) {
        // commit stands before "&& saved" so that each writer commits even after another has
        // failed.
        for (auto& w : run.writers) saved = w->commit() && saved;
        run.pending = 0;
        run.last_commit = now;
        save_state = true;
      }
    }
    {
      std::lock_guard lock(mu_);
      if (!saved) {
        run.state = kWriteFailed;
        run.ended = true;
        wake_.notify_all();
        break;
      }
      ++run.done;
      run.bytes += tile->bytes.size();
    }
    if (save_state) save(run);
  }
  finish(run);
}

void PrepareJob::finish(Run& run) {
  {
    std::lock_guard lock(mu_);
    // Threads that leave earlier stop here; the last one finishes for all.
    if (--run.threads > 0) return;
  }
  bool committed = true;
  {
    std::lock_guard writing(run.write_mu);
    for (auto& w : run.writers) committed = w->commit() && committed;
    for (auto& w : run.writers) w.reset();
  }
  {
    std::lock_guard lock(mu_);
    // The order decides: a failed commit outranks everything, an earlier failure keeps its text,
    // and a job both cancelled and stopped becomes "idle", so it is not resumed.
    if (!committed) {
      run.state = kWriteFailed;
    } else if (run.state.starts_with("failed")) {
      // kept
    } else if (stopping_.load() && !run.cancelled) {
      // The state file keeps the job running: the next start resumes it.
    } else if (run.cancelled) {
      run.state = "idle";
    } else {
      run.state = "done";
    }
    run.ended = true;
  }
  save(run);
}

}  // namespace vantor::maps
