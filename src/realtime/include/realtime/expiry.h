// The expiry task: expire(now_ms()) once per second for the life of the process. Asio, no Beast.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "realtime/target_table.h"

namespace vantor::realtime {

// Runs until cancelled (or its io_context stops). Missed seconds are skipped, not caught up; a damaged table is
// left alone. Never throws.
boost::asio::awaitable<void> run_expiry(TargetTable& table);

// co_spawns run_expiry detached on `executor`. The table must outlive the executor's io_context.
void spawn_expiry_task(const boost::asio::any_io_executor& executor, TargetTable& table);

}  // namespace vantor::realtime
