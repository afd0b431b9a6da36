/*
 * Takes accepted positions from the caller through hand_off_ and lets one background thread thin
 * them to one per target and second before writing them to the history database. The loop in run()
 * drains often, commits at the interval or when a flush or stop asks, then publishes the result in
 * status_. mu_ guards the flags, flush tickets and status, while pending_, db_ and registration_
 * are used by that thread without the lock.
 */
#include "history/recorder.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/log.h"

namespace vantor::history {

Recorder::Recorder(std::filesystem::path data_root, const Clock& clock, Retention retention)
    : path_(history_db_path(data_root)),
      clock_(clock),
      retention_(retention),
      registration_(data_root) {}

Recorder::~Recorder() { stop(); }

void Recorder::start() {
  std::lock_guard lock(mu_);
  // A stopped recorder stays stopped, and a second start() keeps the running thread.
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Recorder::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without mu_, which run() must take again to finish its last drain and commit.
  if (thread_.joinable()) thread_.join();
}

void Recorder::flush() {
  std::unique_lock lock(mu_);
  if (!thread_.joinable() || stopping_) return;
  // If flush_wanted_ was 4, this ticket is 5, and the wait ends once a pass that began after the
  // request has committed and set flush_done_ to 5.
  const std::uint64_t ticket = ++flush_wanted_;
  wake_.notify_all();
  flushed_.wait(lock, [&] { return flush_done_ >= ticket || stopping_; });
}

void Recorder::accepted(const realtime::Observation& o, std::uint64_t received_at_ms, realtime::Origin) noexcept {
  hand_off_.push(o, received_at_ms);
}

std::string Recorder::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Recorder::drain() {
  hand_off_.drain([this](const realtime::TrackedTarget& t) {
    const realtime::Observation& o = t.observation;
    auto& kept = pending_[{o.target_id, t.received_at_ms / 1000}];
    if (t.received_at_ms >= kept.t_ms)  // the newest in each second
      kept = {t.received_at_ms, o.longitude, o.latitude, o.altitude_m, o.heading_deg};
  });
}

void Recorder::commit(bool retention_due) {
  std::string failure;
  try {
    if (!db_) {
      auto opened = HistoryDb::open(path_);
      if (opened.ok()) {
        db_ = std::make_unique<HistoryDb>(std::move(*opened));
        // A newly opened database is trimmed at once, whatever the retention timer says.
        retention_due = true;
      } else {
        failure = opened.error().message;
      }
    }
    if (db_ && !pending_.empty()) {
      // Asked before the write transaction opens, so the lookup never lengthens it.
      const Registration registered = registration_.lookup(pending_);
      if (auto r = db_->write(pending_, registered); !r.ok()) failure = r.error().message;
    }
    if (db_ && failure.empty() && retention_due) {
      if (auto r = db_->retain(clock_.now_ms(), retention_); !r.ok()) failure = r.error().message;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) {
    // What could not be written is let go: the recorder pauses instead of growing without bound, and a fresh
    // connection on the next attempt starts without caches of rolled-back rows.
    dropped_.fetch_add(pending_.size(), std::memory_order_relaxed);
    db_.reset();
  }
  pending_.clear();
  std::lock_guard lock(mu_);
  status_ = failure.empty() ? std::string(kRecording) : "paused: " + failure;
}

void Recorder::run() {
  using Steady = std::chrono::steady_clock;
  // Backdated by one interval so that the first pass commits without waiting.
  auto last_commit = Steady::now() - std::chrono::milliseconds(kCommitIntervalMs);
  std::unique_lock lock(mu_);
  for (;;) {
    // Waking four times per interval empties the bounded hand-off more often than the database is
    // written.
    wake_.wait_for(lock, std::chrono::milliseconds(kCommitIntervalMs / 4),
                   [&] { return stopping_ || flush_wanted_ > flush_done_; });
    const bool stopping = stopping_;
    const std::uint64_t wanted = flush_wanted_;
    lock.unlock();
    drain();
    const auto now = Steady::now();
    if (stopping || wanted > flush_done_ || now - last_commit >= std::chrono::milliseconds(kCommitIntervalMs)) {
      const std::uint64_t wall = clock_.now_ms();
      // The second test catches a wall clock that was set back.
      const bool retention_due = wall - last_retention_ms_ >= kRetentionIntervalMs || wall < last_retention_ms_;
      if (retention_due) last_retention_ms_ = wall;
      commit(retention_due);
      last_commit = now;
    }
    lock.lock();
    if (wanted > flush_done_) flush_done_ = wanted;
    flushed_.notify_all();
    if (stopping) return;
  }
}

}  // namespace vantor::history
