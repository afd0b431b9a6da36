/*
 * Runs a coroutine that waits on a steady timer, then expires targets by the table's own clock, so
 * the pace of the sweeps and the age of targets come from separate clocks.
 */
#include "realtime/expiry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace vantor::realtime {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::seconds kExpiryPeriod{1};
}

asio::awaitable<void> run_expiry(TargetTable& table) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now() + kExpiryPeriod;
    for (;;) {
      timer.expires_at(next);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The lock handle lives only for this statement, so the table is not held during the next
      // wait; a damaged table yields no handle and the loop goes on.
      if (auto access = table.lock()) access->expire(table.clock().now_ms());
      next = next_period_after(next, kExpiryPeriod, std::chrono::steady_clock::now());
    }
  } catch (...) {
    // Only timer set-up can throw here; the sweep itself reports failure by damaging the table.
  }
}

void spawn_expiry_task(const asio::any_io_executor& executor, TargetTable& table) {
  asio::co_spawn(executor, run_expiry(table), asio::detached);
}

}  // namespace vantor::realtime
