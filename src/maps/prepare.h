// The prepare job: fetches every missing tile of an area, both layers of the live map, into the offline MBTiles
// files, on two threads of its own that share the online permits and the pause after failures with the live map.
// Its state is kept in "offline/prepare-job.json", so a job the station stopped in the middle resumes at the next
// start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "area.h"
#include "maps/maps.h"
#include "mbtiles.h"

namespace vantor::maps {

// Of the four online permits a job holds at most this many; the live map keeps the others.
inline constexpr unsigned kPreparePermits = 2;
// Fetched tiles are committed, and the state file written, after this many tiles or this long, whichever first.
inline constexpr unsigned kPrepareBatchTiles = 64;
inline constexpr std::chrono::milliseconds kPrepareBatchTime{1000};

class PrepareJob {
 public:
  // `state` outlives the job; nothing runs until start() or resume().
  explicit PrepareJob(MapService::State& state);
  // Stops and joins the threads.
  ~PrepareJob();
  PrepareJob(const PrepareJob&) = delete;
  PrepareJob& operator=(const PrepareJob&) = delete;

  // Starts a job for `request` (checked by check_prepare_request). Blocking (files, SQLite, joining the threads of
  // a job that was cancelled): the blocking pool. The job's progress, or why it cannot start.
  std::variant<nlohmann::json, PrepareRefusal> start(const PrepareRequest& request);
  // Resumes a job the state file shows as running or paused. Blocking; called once at start-up.
  void resume();
  // Cancels the running job: its threads end after the fetch in hand; the state becomes "idle". False when no job
  // runs. Any thread; does not block.
  bool cancel();
  // {"state","total","done","failed","bytes","startedAt", ...}. Any thread; does not block.
  nlohmann::json progress() const;

  // Shutdown: the threads end after the fetch in hand and the state file keeps the job as running, so that the
  // next start resumes it. Final. Any thread.
  void request_stop();
  // request_stop, then waits for the threads.
  void join();

 private:
  struct Run;
  std::variant<nlohmann::json, PrepareRefusal> launch(const PrepareRequest& request, std::uint64_t started_at);
  void work(Run& run);
  void finish(Run& run);  // the last thread out: final commit, state and state file
  void save(const Run& run);
  nlohmann::json progress_locked() const;  // REQUIRES: mu_ held

  MapService::State& state_;
  const std::filesystem::path state_file_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable wake_;       // a stop, a cancel, or a permit may be free
  std::shared_ptr<Run> run_;           // guarded by mu_; the last job, running or not
  std::vector<std::thread> threads_;   // guarded by mu_; joined before the next start and at shutdown
  std::mutex save_mu_;                 // one state file write at a time
};

}  // namespace vantor::maps
