// The expiry task: expire at the table's clock once per second for the life of the process. Asio, no Beast.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "realtime/target_table.h"

namespace vantor::realtime {

// The deadline after `next` for a timer of `period` that fired at `now`: one period on, or, when that has already
// passed, the first multiple of the period after `now`. Missed periods are skipped, never caught up.
inline std::chrono::steady_clock::time_point next_period_after(std::chrono::steady_clock::time_point next,
                                                               std::chrono::steady_clock::duration period,
                                                               std::chrono::steady_clock::time_point now) {
  next += period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

// Runs until cancelled (or its io_context stops). Missed seconds are skipped, not caught up; a damaged table is
// left alone. Never throws.
boost::asio::awaitable<void> run_expiry(TargetTable& table);

// co_spawns run_expiry detached on `executor`. The table must outlive the executor's io_context.
void spawn_expiry_task(const boost::asio::any_io_executor& executor, TargetTable& table);

}  // namespace vantor::realtime
