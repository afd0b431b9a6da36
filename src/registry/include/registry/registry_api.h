// The registry service: every request that no route of the table took. Maps each request onto a typed call on the
// store, run on the database thread, and builds the reply on the caller's (network) thread; exports are built on the
// gate's own threads. The HTTP frame reaches it only through RegistryService, a records::RegistryHandler. Never
// blocks a network thread and never includes Beast or the HTTP frame.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/blocking.h"
#include "common/permits.h"
#include "records/reply.h"
#include "sqlite/sqlite.h"
#include "store/api_error.h"
#include "store/database_thread.h"

namespace vantor::archive {
class ArchiveKeeper;
}  // namespace vantor::archive

namespace vantor::registry {

using records::RegistryReply;
using records::RegistryRequest;
using records::RegistryResponse;

// The one path that a page of another origin may reach: the companion tool's QR resolve.
bool open_to_other_origins(std::string_view path);

// The one path whose POST may come without a body (the archive retry); every other POST and PATCH body must be JSON.
bool allows_empty_body(std::string_view path);

// Exports built or streamed at once; a further one waits its turn for at most `wait` (a request's time limit).
inline constexpr unsigned kExportsAtOnce = 2;
inline constexpr std::chrono::seconds kExportWait{120};
// Free space the data folder must keep beyond an export's estimated size.
inline constexpr std::uint64_t kExportSpaceReserve = 256ull * 1024 * 1024;

// "正在生成其他导出文件，请稍后重试": 503 when an export waited too long for its turn.
extern const char* const kExportBusy;
// "磁盘空间不足，无法生成导出文件": an export refused before building (400).
extern const char* const kExportNoSpace;

// Free bytes available to the station in `folder`, nullopt when they cannot be read. Blocking.
std::optional<std::uint64_t> free_space_in(const std::filesystem::path& folder);

struct ExportLimits {
  unsigned at_once = kExportsAtOnce;
  std::chrono::milliseconds wait = kExportWait;
  std::uint64_t reserve = kExportSpaceReserve;
  // Reads free space; runs on the blocking pool. Tests put a fixed reading here.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = free_space_in;
};

// The exports' turns and their free-space check, shared by every export request. A turn is held from before the
// build until the download's file is released (streamed, or given up by its client). Must outlive every request
// and download that uses it. Thread-safe.
class ExportGate {
 public:
  explicit ExportGate(BlockingPool& blocking, ExportLimits limits = {})
      : blocking_(blocking), limits_(std::move(limits)), turns_(limits_.at_once), builders_(limits_.at_once) {}
  ExportGate(const ExportGate&) = delete;
  ExportGate& operator=(const ExportGate&) = delete;

  BlockingPool& blocking() { return blocking_; }
  // The threads that build exports, one per turn: a long export never holds the station's blocking pool.
  BlockingPool& builders() { return builders_; }
  const ExportLimits& limits() const { return limits_; }
  Permits& turns() { return turns_; }

  // Shutdown, once the runtime has stopped: interrupts the exports being built (they fail) and waits for the
  // builder threads, which post to the runtime. An export that starts later is refused.
  void join();

  // An export's read-only connection, known to the gate while it reads so that join() can interrupt it.
  class Reading {
   public:
    Reading(ExportGate& gate, const sqlite::Connection& db);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    bool admitted() const { return admitted_; }  // false once the gate is stopping: do not read

   private:
    ExportGate& gate_;
    const sqlite::Connection* db_;
    bool admitted_ = false;
  };

 private:
  BlockingPool& blocking_;
  const ExportLimits limits_;
  Permits turns_;
  std::mutex mu_;
  bool stopping_ = false;              // guarded by mu_
  std::set<const sqlite::Connection*> reading_;  // guarded by mu_
  BlockingPool builders_;              // last: joined before the rest goes
};

// Answers one registry request that passed the guard and the body checks. Runs on the caller's executor; the store
// work runs on the database thread behind `database`, and the archive synchronisation of writes and the retry
// through `keeper`, the keeper of that thread's connection (used there only). Exports take their turn at `exports`
// when it is given.
boost::asio::awaitable<RegistryReply> handle_registry_request(store::DatabaseChannel& database,
                                                              archive::ArchiveKeeper& keeper, RegistryRequest request,
                                                              ExportGate* exports = nullptr);

// "数据已保存，档案或备份同步失败，请重试 /api/archive/retry": the warning of a write whose synchronisation failed.
extern const char* const kWriteSyncWarning;

// The record id named by a scanned QR text: "http://127.0.0.1:8787/r/{id}" or "http://localhost:8787/r/{id}"
// (scheme letters in any case, optional user information, query and fragment ignored). BadRequest
// "二维码内容不是有效网址", "二维码不是本机登记站生成的链接" or "本地登记链接格式无效" otherwise.
store::Result<std::string> qr_record_id(std::string_view text);

// The registry as the HTTP frame is given it: handle_registry_request on `database` and `keeper`, exports taking
// their turn at `exports` when given. All three must outlive it.
class RegistryService : public records::RegistryHandler {
 public:
  RegistryService(store::DatabaseChannel& database, archive::ArchiveKeeper& keeper, ExportGate* exports = nullptr)
      : database_(database), keeper_(keeper), exports_(exports) {}
  bool open_to_other_origins(std::string_view path) const override { return registry::open_to_other_origins(path); }
  bool allows_empty_body(std::string_view path) const override { return registry::allows_empty_body(path); }
  boost::asio::awaitable<RegistryReply> answer(RegistryRequest request) override {
    return handle_registry_request(database_, keeper_, std::move(request), exports_);
  }
  void refuse_queued() override { database_.close(); }

 private:
  store::DatabaseChannel& database_;
  archive::ArchiveKeeper& keeper_;
  ExportGate* exports_;
};

}  // namespace vantor::registry
