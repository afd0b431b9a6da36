// Runs one registry request to completion on the calling thread, as the HTTP frame would, for the registry benchmarks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "archive/archive.h"
#include "common/blocking.h"
#include "registry/registry_api.h"

namespace vantor::bench {

// The reply, or nullopt when the request did not finish. A benchmark process serves one connection, so its requests
// share one archive keeper.
inline std::optional<registry::RegistryReply> run_registry_request(store::DatabaseChannel& channel,
                                                               const registry::RegistryRequest& req) {
  static BlockingPool closing(1);
  static archive::ArchiveKeeper keeper(closing);
  boost::asio::io_context io;
  std::optional<registry::RegistryReply> reply;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { reply.emplace(co_await registry::handle_registry_request(channel, keeper, req)); },
      boost::asio::detached);
  io.run();
  return reply;
}

}  // namespace vantor::bench
