// The station's entry point: command line, listener, single-instance lock, registry database and its thread, the
// live target table, the HTTP service, and the shutdown order on Ctrl+C.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "command_line.h"
#include "common/blocking.h"
#include "common/log.h"
#include "history/recorder.h"
#include "forward/forward.h"
#include "forward/routes.h"
#include "history/routes.h"
#include "http/service.h"
#include "maps/maps.h"
#include "maps/routes.h"
#include "platform/platform.h"
#include "realtime/expiry.h"
#include "realtime/routes.h"
#include "realtime/target_table.h"
#include "receiver/receiver.h"
#include "receiver/routes.h"
#include "records/station.h"
#include "registry/registry_api.h"
#include "store/database_thread.h"
#include "store/registry_store.h"
#include "webassets/webassets.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vantor;


// A start or run failure: the text after "Error: ", already in its quoted (debug) form.
struct Failure {
  std::string quoted;
};

Failure message_failure(std::string_view message) { return {platform::quote_debug(message)}; }
Failure os_failure(const std::error_code& ec) { return {platform::os_error_debug(ec)}; }
Failure store_failure(const store::ApiError& e) {
  const char* kind = e.kind == store::ApiError::Kind::BadRequest ? "BadRequest"
                     : e.kind == store::ApiError::Kind::NotFound ? "NotFound"
                                                                 : "Internal";
  return {std::string(kind) + "(" + platform::quote_debug(e.message) + ")"};
}

std::optional<Failure> run(int argc, char** argv) {
  // The default data root is the executable's folder; it is determined before the arguments are read.
  auto exe = platform::executable_path();
  if (auto* ec = std::get_if<std::error_code>(&exe)) return os_failure(*ec);
  const fs::path exe_dir = std::get<fs::path>(exe).parent_path();
  if (exe_dir.empty()) return message_failure("无法确定程序目录");

  auto parsed = station::parse_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), exe_dir);
  if (auto* err = std::get_if<std::string_view>(&parsed)) return message_failure(*err);
  const auto options = std::get<station::Options>(std::move(parsed));

  // The map service's environment is read once, here.
  auto map_config = maps::map_config_from_environment(options.data_root);
  if (auto* err = std::get_if<std::string>(&map_config)) return message_failure(*err);

  // The live table and the realtime state are created after the banner, but declared before the runtime: detached
  // stream sessions refer to them until the io_context is destroyed.
  // The recorder is the table's sink, so it is declared first and outlives it.
  std::optional<history::Recorder> recorder;
  std::optional<forward::Forwarder> forwarder;  // the table's second sink
  std::optional<realtime::TargetTable> table;
  std::optional<realtime::RealtimeState> realtime_state;

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // Declared before the runtime so that it outlives every coroutine waiting on it; joined in the shutdown sequence
  // before the runtime it posts to is destroyed.
  const unsigned blocking_threads = std::max(2u, threads);
  BlockingPool blocking(blocking_threads);
  // Declared before the runtime: requests waiting on an online fetch refer to it until the io_context goes.
  std::optional<maps::MapService> map_service;
  // Declared before the runtime: history requests refer to it until the io_context goes.
  std::optional<history::HistoryApi> history_api;
  // Declared before the runtime: a download holds its export turn until the io_context lets go of it.
  std::optional<registry::ExportGate> exports;
  // Declared before the runtime: site saves refer to it until the io_context goes.
  std::optional<realtime::SiteSettings> site;
  asio::io_context ioc(static_cast<int>(threads));
  // Declared after the runtime: its locks belong to it. Stopped in the shutdown sequence before the runtime ends.
  std::optional<receiver::Receiver> telemetry;

  // Ctrl+C is taken from here on: main() blocked SIGINT, so a signal that came earlier is pending and is queued
  // here once it is unblocked; the shutdown sequence waits on it after the service has started.
  asio::signal_set signals(ioc, SIGINT);
  platform::set_sigint_blocked(false);

  // The port is bound before any data is touched, so a second station fails here.
  asio::ip::tcp::acceptor acceptor(ioc);
  {
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), records::kStationPort);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const std::error_code sec(ec.value(), std::system_category());
      return message_failure("无法监听 8787，请关闭旧版或其他实例：" + platform::os_error_display(sec));
    }
  }

  const fs::path data_dir = store::registry_data_dir(options.data_root);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return os_failure(ec);
  auto opened_lock = platform::LockFile::open(data_dir / "kivo.lock");
  if (auto* lec = std::get_if<std::error_code>(&opened_lock)) return os_failure(*lec);
  // Held until the very end of the process; released after the database thread has been joined.
  auto lock = std::get<platform::LockFile>(std::move(opened_lock));
  if (lock.try_lock() != platform::LockFile::Outcome::Locked) {
    lock.release();
    return message_failure("该数据目录已被另一个 Kivo 实例使用");
  }

  auto opened = archive::open_register_at_start(options.data_root);
  if (auto* lost = std::get_if<archive::LostRegister>(&opened)) return message_failure(lost->message);
  if (auto* err = std::get_if<store::ApiError>(&opened)) return store_failure(*err);

  store::DatabaseChannel channel;
  // Used on the database thread only; declared before it, so that it outlives it.
  archive::ArchiveKeeper keeper(blocking);
  store::DatabaseThread database(std::get<store::RegistryStore>(std::move(opened)), channel,
                                 [&keeper](store::RegistryStore& s) {
                                   if (auto synced = keeper.sync_archive_at_start(s); !synced.ok())
                                     log_line("档案待同步：", synced.error().log_text());
                                 });

  const std::string banner = "Vantor Kivo 登记站：" + std::string(records::kStationOrigin) + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  table.emplace();
  realtime_state.emplace(*table, options.simulation_api);
  recorder.emplace(options.data_root, table->clock());
  table->set_accepted_sink(&*recorder);
  recorder->start();
  forwarder.emplace(options.data_root);
  table->add_accepted_sink(&*forwarder);
  forwarder->start(forward::load(options.data_root));
  realtime_state->history_status = [&recorder] { return recorder->status(); };
  realtime::spawn_expiry_task(ioc.get_executor(), *table);
  auto& maps_config = std::get<maps::MapConfig>(map_config);
  maps_config.lookup_slots = blocking_threads / 2;
  map_service.emplace(std::move(maps_config), blocking);
  // Loaded before the listener accepts; an enabled configuration starts the receiver task.
  // One kind of blocking work holds at most half of the pool's threads, as tile lookups do.
  auto receiver_env = receiver::default_env(options.data_root);
  receiver_env.port_list_slots = blocking_threads / 2;
  telemetry.emplace(ioc.get_executor(), *table, blocking, std::move(receiver_env));
  telemetry->start(receiver::load(options.data_root));

  exports.emplace(blocking);
  http::ServiceParts parts;
  parts.registry = std::make_shared<registry::RegistryService>(channel, keeper, &*exports);
  parts.blocking = &blocking;
  parts.options.file_read_slots = blocking_threads / 2;
  parts.options.max_connections = http::max_connections_for(platform::raise_descriptor_limit());
  parts.find_asset = [](std::string_view path) -> std::optional<http::StaticAsset> {
    if (const auto* a = webassets::find_asset(path)) return http::StaticAsset{a->content_type, a->bytes};
    return std::nullopt;
  };
  for (auto& r : realtime::realtime_routes(*realtime_state)) parts.routes.push_back(std::move(r));
  site.emplace(options.data_root, blocking);
  for (auto& r : realtime::site_routes(*site)) parts.routes.push_back(std::move(r));
  for (auto& r : receiver::receiver_routes(*telemetry)) parts.routes.push_back(std::move(r));
  for (auto& r : maps::map_routes(*map_service)) parts.routes.push_back(std::move(r));
  history_api.emplace(history::history_db_path(options.data_root), blocking, nullptr, blocking_threads / 2);
  for (auto& r : history::history_routes(*history_api)) parts.routes.push_back(std::move(r));
  for (auto& r : forward::forward_routes(*forwarder, blocking)) parts.routes.push_back(std::move(r));
  http::HttpService service(ioc, std::move(acceptor), std::move(parts));
  service.start();

  // Ctrl+C: drain HTTP (requests being handled get a grace period, a second Ctrl+C ends it), stop the receiver (no
  // task or socket left), then queue the empty job behind every registry request already waiting, then stop.
  std::optional<std::string> shutdown_failure;  // written by the completion below, read after the runtime stopped
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await signals.async_wait(asio::use_awaitable);
        signals.async_wait([&service](const boost::system::error_code& ec, int) {
          if (!ec) service.end_grace();
        });
        map_service->abort_online();  // tile requests in an online fetch fall back to local sources at once
        co_await service.shutdown();
        co_await telemetry->stop();
        // Nothing applies observations any more: the recorder writes what it holds and ends (a blocking join).
        co_await run_blocking(blocking, [&recorder, &forwarder] {
          recorder->stop();
          forwarder->stop();
        });
        co_await channel.send_stop();
      },
      [&](std::exception_ptr failure) {
        if (failure) {
          shutdown_failure = exception_text(failure);
          channel.close();  // the empty job may never have been queued: end the database thread regardless
        }
        ioc.stop();
      });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();

  std::optional<Failure> outcome;
  if (!database.join()) {
    outcome = message_failure("数据库线程异常退出：" + database.failure());
  } else if (shutdown_failure) {
    outcome = message_failure("关闭失败：" + *shutdown_failure);
  } else if (auto io = service.io_error()) {
    outcome = os_failure(std::error_code(io->value(), std::system_category()));
  }
  // The pools post their results to the runtime, so they are joined before it is destroyed. Their jobs are bounded
  // (tile lookups, file reads, aborted fetches, interrupted exports); should one still run after the grace, nothing
  // it refers to may be destroyed and the process ends here, the database thread having ended already.
  const auto join_pools = [&] {
    map_service->join();
    exports->join();
    blocking.join();
  };
  if (!join_within(join_pools, http::kShutdownGrace)) {
    log_line("关闭：", "后台任务未在限时内结束，进程直接退出");
    if (outcome) log_line("Error: ", outcome->quoted);
    lock.release();
    std::_Exit(outcome ? 1 : 0);
  }
  if (outcome) return outcome;
  lock.release();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that every thread started before the Ctrl+C listener inherits the blocked mask.
  platform::set_sigint_blocked(true);
  std::optional<Failure> failure;
  try {
    failure = run(argc, argv);
  } catch (const std::exception& e) {
    failure = message_failure(e.what());
  }
  if (failure) {
    log_line("Error: ", failure->quoted);
    return 1;
  }
  return 0;
}
