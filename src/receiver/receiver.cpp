#include "receiver/receiver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <functional>
#include <list>

#include "common/log.h"
#include "core.h"
#include "framing.h"
#include "mqtt_transport.h"
#include "platform/platform.h"
#include "platform/serial.h"

namespace vantor::receiver {

namespace asio = boost::asio;
using asio::use_awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// An asynchronous lock: a one-slot channel whose slot is the lock.
class AsyncLock {
 public:
  explicit AsyncLock(const asio::any_io_executor& ex) : slot_(ex, 1) {}
  asio::awaitable<void> lock() { co_await slot_.async_send(error_code{}, use_awaitable); }
  void unlock() { slot_.try_receive([](error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(error_code)> slot_;
};

class Unlock {
 public:
  explicit Unlock(AsyncLock& l) : lock_(l) {}
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { lock_.unlock(); }

 private:
  AsyncLock& lock_;
};

// The text of a failed system call in the status: "Address already in use (os error 98)".
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return platform::os_error_display(std::error_code(ec.value(), std::system_category()));
  return ec.message();
}

std::string endpoint_text(const asio::ip::address& address, unsigned short port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

}  // namespace

struct Receiver::Locks {
  Locks(const asio::any_io_executor& ex, unsigned port_list_slots)
      : apply(ex), save(ex), port_list(std::max(1u, port_list_slots)) {}
  AsyncLock apply;  // serialises apply and stop
  AsyncLock save;   // serialises configuration saves, held from the file write through the apply
  Permits port_list;  // port enumerations on the blocking pool
};

namespace {
// How long a port listing waits for its turn on the blocking pool.
constexpr std::chrono::seconds kPortListWait{10};
}  // namespace

// One receiver task: the supervisor loop on the task's strand and, for a TCP listener, its connections, each on a
// strand of its own (so that several senders are decoded in parallel). The members marked "strand" are touched
// only on the task's strand.
class ReceiverTask : public std::enable_shared_from_this<ReceiverTask> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  ReceiverTask(const asio::any_io_executor& ex, ReceiverConfig config, std::shared_ptr<ReceiverCore> core,
               BlockingPool& blocking)
      : executor(ex), strand(asio::make_strand(ex)), config(std::move(config)), core(std::move(core)),
        blocking(blocking), done_(ex, 1) {}

  // Starts the supervisor. Any thread.
  void start();

  // Cancels the supervisor (which closes its connections) and completes once every coroutine of the task has
  // ended. Any thread; once.
  asio::awaitable<void> cancel_and_wait();

  // Runs `work` on `ex` as a coroutine of this task; `on_done` then runs on the task's strand.
  // REQUIRES: on the strand.
  void track(const asio::any_io_executor& ex, asio::awaitable<void> work, std::function<void()> on_done);

  // Constant after construction.
  const asio::any_io_executor executor;
  const Strand strand;
  const ReceiverConfig config;
  const std::shared_ptr<ReceiverCore> core;
  BlockingPool& blocking;

  bool stopping = false;  // strand

 private:
  void finished();  // strand

  asio::cancellation_signal supervisor_;  // strand
  std::size_t live_ = 0;  // strand: coroutines of this task not yet ended
  asio::experimental::concurrent_channel<void(error_code)> done_;
};

namespace {

// One TCP sender. Its coroutine runs on the socket's strand; closing the socket there ends it.
struct Connection {
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) { delivered(); }
  asio::ip::tcp::socket socket;
  // When the sender last delivered a decoded frame (raw: any bytes), or connected. Written on the socket's strand,
  // read on the task's strand.
  std::atomic<Clock::rep> last_frame{0};
  bool evicted = false;  // task strand: closed to make room, no longer holding a slot

  void delivered() { last_frame = Clock::now().time_since_epoch().count(); }
  Clock::duration since_last_frame() const { return Clock::now() - Clock::time_point(Clock::duration(last_frame)); }

  // Any thread.
  static void close(const std::shared_ptr<Connection>& c) {
    asio::post(c->socket.get_executor(), [c] {
      error_code ec;
      c->socket.close(ec);
    });
  }
};

// The connections of one listener being served, on the task's strand.
struct Connections {
  std::list<std::shared_ptr<Connection>> live;
};

// Closes every connection of the listener when the listener's session ends, whichever way it ends.
struct CloseConnections {
  std::shared_ptr<Connections> connections;
  ~CloseConnections() {
    for (auto& c : connections->live) Connection::close(c);
  }
};

// What one read of a stream gave: bytes, the end of the stream, or the error that ended it.
struct ReadResult {
  std::size_t bytes = 0;
  bool end = false;
  std::optional<std::string> error;
};

// Stream framing over one stream, read by `read_some` until it ends. Returns nothing for an end of stream, else
// the text of the error that ended it. `on_read(frame)` runs after every read that gave bytes; `frame` says whether
// the read completed a frame that decoded (raw, which has no frames: always).
template <typename ReadSome, typename OnRead>
asio::awaitable<std::optional<std::string>> read_stream(ReceiverCore& core, Format format, ReadSome read_some,
                                                        OnRead on_read) {
  StreamFramer framer(format, core);
  std::array<char, kStreamReadSize> buffer;
  for (;;) {
    ReadResult r = co_await read_some(std::span<char>(buffer));
    if (r.error) co_return std::move(r.error);
    if (r.end) {
      framer.finish();
      co_return std::nullopt;
    }
    const std::string_view chunk(buffer.data(), r.bytes);
    core.record_bytes(chunk);
    const auto decoded = framer.decoded();
    if (auto err = framer.feed(chunk)) co_return std::string(*err);
    on_read(format == Format::Raw || framer.decoded() != decoded);
  }
}

asio::awaitable<std::optional<std::string>> serial_session(std::shared_ptr<ReceiverTask> t) {
  const ReceiverConfig& c = t->config;
  auto opened = co_await run_blocking(t->blocking, [&c] { return platform::open_serial_port(c.serialPort, c.baudRate); });
  if (auto* ec = std::get_if<std::error_code>(&opened)) co_return platform::os_error_display(*ec);
  platform::SerialStream port(co_await asio::this_coro::executor, std::move(std::get<platform::UniqueFd>(opened)));
  t->core->set_open(kStateSerialOpen, c.serialPort);
  // A serial port has no end of stream: a hang-up is an error (EIO) from the platform layer.
  co_return co_await read_stream(
      *t->core, c.format,
      [&port](std::span<char> buffer) -> asio::awaitable<ReadResult> {
        auto [ec, n] = co_await port.read_some(buffer);
        if (ec) co_return ReadResult{0, false, platform::os_error_display(ec)};
        co_return ReadResult{n, false, std::nullopt};
      },
      [](bool) {});
}

asio::awaitable<std::optional<std::string>> udp_session(std::shared_ptr<ReceiverTask> t) {
  const ReceiverConfig& c = t->config;
  error_code ec;
  const auto address = asio::ip::make_address(c.bindIp, ec);
  if (ec) co_return std::string(kUnresolvedAddressError);
  const asio::ip::udp::endpoint endpoint(address, c.port);
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  socket.open(endpoint.protocol(), ec);
  if (!ec && address.is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) co_return error_text(ec);
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return error_text(ec);
  t->core->set_open(kStateUdpListening, endpoint_text(local.address(), local.port()));
  std::vector<char> buffer(kDatagramBufferSize);
  asio::ip::udp::endpoint sender;
  for (;;) {
    auto [rec, n] = co_await socket.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (rec) co_return error_text(rec);
    // One datagram is one frame; in "remote-id" each of its lines is one.
    const std::string_view datagram(buffer.data(), n);
    t->core->record_bytes(datagram);
    if (c.format == Format::RemoteId) {
      rid::for_each_datagram_line(datagram, [&](std::string_view line) { t->core->decode_frame(c.format, line); });
    } else {
      t->core->decode_frame(c.format, datagram);
    }
  }
}

// Completes when `deadline` has passed without being moved later.
asio::awaitable<void> idle_watch(const Clock::time_point& deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    co_await timer.async_wait(use_awaitable);
  }
}

// One TCP sender: its own framing, closed after kTcpIdleTimeout without data. Its end is not reported.
asio::awaitable<void> tcp_connection(std::shared_ptr<ReceiverTask> t, std::shared_ptr<Connection> c) {
  using namespace asio::experimental::awaitable_operators;
  auto& socket = c->socket;
  Clock::time_point deadline = Clock::now() + kTcpIdleTimeout;
  auto reader = read_stream(
      *t->core, t->config.format,
      [&socket](std::span<char> buffer) -> asio::awaitable<ReadResult> {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
        if (ec == asio::error::eof) co_return ReadResult{0, true, std::nullopt};
        if (ec) co_return ReadResult{0, false, error_text(ec)};
        co_return ReadResult{n, false, std::nullopt};
      },
      [&deadline, &sender = *c](bool frame) {
        deadline = Clock::now() + kTcpIdleTimeout;
        if (frame) sender.delivered();
      });
  // The first to finish cancels the other: an idle connection ends with kIdleTimeoutError, not reported.
  co_await (std::move(reader) || idle_watch(deadline));
  error_code ec;
  socket.close(ec);
}

// Whether a newcomer gets a slot: one is free, or the sender that has delivered no frame for the longest time, at
// least kTcpEvictAfter, is closed for it. A sender that keeps delivering frames is never closed for a newcomer, and
// slow senders cannot hold every slot against the real feed. REQUIRES: on the task's strand.
bool make_room(Connections& connections) {
  std::size_t held = 0;
  std::shared_ptr<Connection> stalest;
  for (const auto& c : connections.live) {
    if (c->evicted) continue;
    ++held;
    if (!stalest || c->last_frame < stalest->last_frame) stalest = c;
  }
  if (held < kMaxTcpConnections) return true;
  if (stalest->since_last_frame() < kTcpEvictAfter) return false;
  stalest->evicted = true;
  Connection::close(stalest);
  return true;
}

asio::awaitable<std::optional<std::string>> tcp_session(std::shared_ptr<ReceiverTask> t) {
  const ReceiverConfig& c = t->config;
  error_code ec;
  const auto address = asio::ip::make_address(c.bindIp, ec);
  if (ec) co_return std::string(kUnresolvedAddressError);
  const asio::ip::tcp::endpoint endpoint(address, c.port);
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return error_text(ec);
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return error_text(ec);
  t->core->set_open(kStateTcpListening, endpoint_text(local.address(), local.port()));
  auto connections = std::make_shared<Connections>();
  const CloseConnections close_on_exit{connections};
  for (;;) {
    // Each connection's socket gets a strand of its own.
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(t->executor), use_tuple);
    if (aec) co_return error_text(aec);
    if (!make_room(*connections)) {
      socket.close(ec);  // closed at once, nothing read
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    auto entry = connections->live.insert(connections->live.end(), conn);
    t->track(conn->socket.get_executor(), tcp_connection(t, conn),
             [connections, entry] { connections->live.erase(entry); });
  }
}

asio::awaitable<std::optional<std::string>> run_session(std::shared_ptr<ReceiverTask> t) {
  switch (t->config.transport) {
    case Transport::Serial: co_return co_await serial_session(t);
    case Transport::Udp: co_return co_await udp_session(t);
    case Transport::TcpListen: co_return co_await tcp_session(t);
    case Transport::Mqtt: co_return co_await mqtt_session(t->core, t->config, t->blocking);
  }
  co_return std::nullopt;
}

// The supervisor: sessions one after the other, 2 s apart, until cancelled.
asio::awaitable<void> supervise(std::shared_ptr<ReceiverTask> t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!t->stopping) {
    t->core->set_state(kStateConnecting);
    std::optional<std::string> error;
    try {
      error = co_await run_session(t);
    } catch (const std::exception& e) {
      if (t->stopping) throw;  // cancelled
      error = e.what();
    }
    if (t->stopping) co_return;
    t->core->set_disconnected(std::move(error));
    timer.expires_after(kRetryDelay);
    co_await timer.async_wait(use_awaitable);
  }
}

}  // namespace

void ReceiverTask::start() {
  asio::post(strand, [self = shared_from_this()] {
    ++self->live_;
    asio::co_spawn(self->strand, supervise(self),
                   asio::bind_cancellation_slot(self->supervisor_.slot(),
                                                asio::bind_executor(self->strand, [self](std::exception_ptr) {
                                                  self->finished();
                                                })));
  });
}

void ReceiverTask::track(const asio::any_io_executor& ex, asio::awaitable<void> work, std::function<void()> on_done) {
  ++live_;
  asio::co_spawn(ex, std::move(work),
                 asio::bind_executor(strand, [self = shared_from_this(), on_done = std::move(on_done)](
                                                 std::exception_ptr) {
                   on_done();
                   self->finished();
                 }));
}

void ReceiverTask::finished() {
  if (--live_ == 0 && stopping) done_.try_send(error_code{});
}

asio::awaitable<void> ReceiverTask::cancel_and_wait() {
  asio::post(strand, [self = shared_from_this()] {
    self->stopping = true;
    self->supervisor_.emit(asio::cancellation_type::terminal);
    if (self->live_ == 0) self->done_.try_send(error_code{});
  });
  co_await done_.async_receive(use_awaitable);
}

Receiver::Receiver(asio::any_io_executor executor, realtime::TargetTable& table, BlockingPool& blocking,
                   ReceiverEnv env)
    : executor_(std::move(executor)), blocking_(blocking), env_(std::move(env)),
      core_(std::make_shared<ReceiverCore>(table)),
      locks_(std::make_unique<Locks>(executor_, env_.port_list_slots)) {}

Receiver::~Receiver() = default;

void Receiver::start(const LoadedConfig& loaded) {
  install(loaded.config);
  if (loaded.error) core_->set_last_error(*loaded.error);
}

void Receiver::install(ReceiverConfig config) {
  {
    std::lock_guard lock(config_mu_);
    config_ = config;
  }
  if (!config.enabled) {
    core_->set_state(kStateStopped);
    return;
  }
  core_->reset();
  task_ = std::make_shared<ReceiverTask>(executor_, std::move(config), core_, blocking_);
  task_->start();
}

asio::awaitable<void> Receiver::cancel_task() {
  if (auto task = std::move(task_)) co_await task->cancel_and_wait();
}

asio::awaitable<void> Receiver::apply(ReceiverConfig config) {
  co_await locks_->apply.lock();
  Unlock unlock(locks_->apply);
  if (stopped_) co_return;
  co_await cancel_task();
  install(std::move(config));
}

asio::awaitable<void> Receiver::stop() {
  co_await locks_->apply.lock();
  Unlock unlock(locks_->apply);
  stopped_ = true;
  co_await cancel_task();
}

asio::awaitable<SaveOutcome> Receiver::save_and_apply(ReceiverConfig config) {
  co_await locks_->save.lock();
  Unlock unlock(locks_->save);
  // The callables given to run_blocking capture only references (the caller waits for them): GCC 12 destroys a
  // callable's non-trivial captures twice on this path.
  const std::error_code ec = co_await run_blocking(blocking_, [this, &config] {
    try {
      return env_.save_config(env_.data_root, config);
    } catch (const std::exception&) {
      return std::make_error_code(std::errc::not_enough_memory);
    }
  });
  if (ec) {
    log_line("接收配置保存失败：", platform::os_error_display(ec));
    co_return SaveOutcome{false};
  }
  // Still under the save lock, so the order of applies is the order of the file writes.
  co_await apply(std::move(config));
  co_return SaveOutcome{true};
}

asio::awaitable<std::vector<std::string>> Receiver::list_ports() {
  auto ports = co_await run_blocking_capped(blocking_, locks_->port_list, kPortListWait,
                                            [this]() -> std::vector<std::string> {
                                              try {
                                                return env_.list_ports();
                                              } catch (const std::exception&) {
                                                return {};
                                              }
                                            });
  co_return ports ? std::move(*ports) : std::vector<std::string>{};
}

ReceiverConfig Receiver::config() const {
  std::lock_guard lock(config_mu_);
  return config_;
}

ReceiverStatus Receiver::status(std::size_t capture_bytes) const {
  ReceiverStatus s = core_->copy(capture_bytes);
  const ReceiverConfig c = config();
  if (c.format == Format::RemoteId) s.awaiting_id = s.awaiting_id.value_or(0);
  else s.awaiting_id.reset();
  if (c.transport == Transport::Mqtt) s.subscription = s.subscription.value_or("");
  else s.subscription.reset();
  return s;
}

std::optional<nlohmann::ordered_json> Receiver::remote_id_details(std::string_view target_id) const {
  auto details = core_->remote_id_details(target_id);
  if (!details) return std::nullopt;
  return rid::details_to_json(*details);
}

void Receiver::record_bytes(std::string_view bytes) { core_->record_bytes(bytes); }

Receiver::FrameResult Receiver::decode_frame(Format format, std::string_view bytes) {
  return core_->decode_frame(format, bytes);
}

ReceiverEnv default_env(std::filesystem::path data_root) {
  return {std::move(data_root), platform::list_serial_ports, save};
}

}  // namespace vantor::receiver
