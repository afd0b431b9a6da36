// The history module (this header is its entry): owns the history database "history/tracks.sqlite" (database.h,
// its own SQL on the SQLite layer), the recorder thread that writes it (below), the registration lookups of its
// encounters (registration.h) and the history API (api.h, routes in routes.h). Writes happen on the recorder thread
// only; queries on the blocking pool, at most half its threads. It never writes the register, never touches the
// registry's connection or database thread, and never runs SQLite on a network thread.
//
// The station's history of the live picture. Owns "history/tracks.sqlite" under the data root and the recorder
// thread, the only writer of that file (never the registry's database thread, never a network thread). Each
// encounter notes whether its target was registered, asked of the register under the same data root.
//
// Threads: `accepted` is called by whoever applies observations to the target table, with the table's lock held;
// it only copies into a bounded hand-off and, when that is full, drops and counts: it never blocks, allocates or
// waits for the disk. `status`, `dropped` and `flush` may be called from any thread; `start` and `stop` from the
// thread that owns the recorder. The recorder must outlive the table it is the sink of.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"
#include "history/database.h"
#include "history/registration.h"
#include "realtime/hand_off.h"
#include "realtime/target_table.h"

namespace vantor::history {

using realtime::kHandOffCapacity;  // observations waiting for the recorder thread
inline constexpr std::uint64_t kCommitIntervalMs = 250;  // a kill loses at most this plus one commit
inline constexpr std::uint64_t kRetentionIntervalMs = 60000;

inline constexpr std::string_view kRecording = "recording";

class Recorder final : public realtime::AcceptedSink {
 public:
  Recorder(std::filesystem::path data_root, const Clock& clock, Retention retention = {});
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  ~Recorder();

  // Starts the recorder thread; the database is opened there. Once only.
  void start();
  // Writes what was handed off, then ends and joins the thread. Final: the recorder never starts again.
  void stop();
  // Waits until everything handed off before the call is committed or dropped. For tests and shutdown.
  void flush();

  void accepted(const realtime::Observation& o, std::uint64_t received_at_ms, realtime::Origin) noexcept override;

  // "recording" or "paused: {reason}".
  std::string status() const;
  // Observations not stored: the hand-off was full, or writing failed while paused.
  std::uint64_t dropped() const { return hand_off_.dropped() + dropped_.load(std::memory_order_relaxed); }

 private:
  void run();
  void drain();
  void commit(bool retention_due);

  // Constant after construction.
  const std::filesystem::path path_;
  const Clock& clock_;
  const Retention retention_;

  realtime::HandOff hand_off_;  // pushed by the table's appliers, drained by the recorder thread
  std::atomic<std::uint64_t> dropped_{0};  // writes let go while paused

  // Recorder thread only.
  std::unique_ptr<HistoryDb> db_;
  RegistrationLookup registration_;
  PendingPositions pending_;
  std::uint64_t last_retention_ms_ = 0;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  // Guarded by mu_.
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint64_t flush_wanted_ = 0;
  std::uint64_t flush_done_ = 0;
  std::string status_{kRecording};

  std::thread thread_;  // last: joined before the members it uses go
};

}  // namespace vantor::history
