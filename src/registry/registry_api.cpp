#include "registry/registry_api.h"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/export.h"
#include "common/text.h"
#include "store/registry_store.h"
#include "records/station.h"
#include "platform/thread_priority.h"
#include "store/records.h"
#include "store/writes.h"

namespace vantor::registry {
namespace {

using records::content_response;
using records::json_response;
using records::kStationPort;
using records::public_record;

namespace asio = boost::asio;
using nlohmann::json;
using store::ApiError;
using store::DatabaseChannel;
using store::RegistryStore;
using store::Result;

constexpr std::uint64_t kDefaultPage = 1;
constexpr std::uint64_t kDefaultPageSize = 20;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// The downloaded card is opened from disk: only its embedded data: images may load.
constexpr std::string_view kCardDownloadPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";
// The /r/{id} page links its photos from the station itself.
constexpr std::string_view kCardPagePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";

constexpr std::string_view kStatusWarning = "档案或备份待同步，请重试。";

constexpr std::string_view kResolvePath = "/api/resolve";
constexpr std::string_view kMatchPath = "/api/records/match";

// Ids one match request may carry: the live picture holds at most this many targets.
constexpr std::size_t kMaxMatchIds = 10'000;
constexpr std::string_view kRetryPath = "/api/archive/retry";

ApiError page_not_found() { return ApiError::not_found("页面不存在"); }

// The path without all its leading "/", split at every "/"; empty segments stay.
std::vector<std::string_view> split_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Digits with one optional leading "+", not empty, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const std::string* query_value(const RegistryRequest& req, const std::string& name) {
  const auto it = req.query.find(name);
  return it == req.query.end() ? nullptr : &it->second;
}

json public_records(std::vector<store::RecordView> views) {
  json out = json::array();
  for (const auto& v : views) out.push_back(public_record(v));
  return out;
}

asio::awaitable<RegistryReply> list_records(DatabaseChannel& db, const RegistryRequest& req) {
  const std::string* q = query_value(req, "q");
  std::string search = q ? std::string(trim_unicode_space(*q)) : std::string();
  const std::string* page_text = query_value(req, "page");
  const std::string* size_text = query_value(req, "pageSize");
  if (page_text || size_text) {
    const std::optional<std::uint64_t> page = page_text ? parse_u64(*page_text) : kDefaultPage;
    const std::optional<std::uint64_t> size = size_text ? parse_u64(*size_text) : kDefaultPageSize;
    if (!page || !size) co_return ApiError::bad_request("分页参数无效");
    auto listed_work = [search = std::move(search), page = *page, size = *size](RegistryStore& s) {
      return store::list_records_page(s, search, page, size);
    };
    auto listed = co_await db.call(std::move(listed_work));
    if (!listed.ok()) co_return std::move(listed).error();
    json out = std::move(listed).value();
    for (auto& r : out["records"]) r = public_record(r);
    co_return json_response(out);
  }
  auto all_work = [search = std::move(search)](RegistryStore& s) { return store::list_all_records(s, search); };
  auto all = co_await db.call(std::move(all_work));
  if (!all.ok()) co_return std::move(all).error();
  co_return json_response(json{{"records", public_records(std::move(all).value())}});
}

// A committed write and the synchronisation of the archive folder that followed it.
struct WriteOutcome {
  json result;
  archive::SyncOutcome sync;
};

// Runs `write` and, when it succeeded, the archive synchronisation, in one call on the database thread. The reply
// carries the record in its public form and the synchronisation's outcome: `archiveStatus` "synced", or "pending"
// with `warning`. A failed synchronisation never turns the write into an error.
template <class Write>
asio::awaitable<RegistryReply> write_endpoint(DatabaseChannel& db, archive::ArchiveKeeper& keeper, Write write) {
  auto done_work = [&keeper, write = std::move(write)](RegistryStore& s) -> Result<WriteOutcome> {
    VANTOR_ASSIGN(json result, write(s));
    return WriteOutcome{std::move(result), keeper.sync_after_write(s)};
  };
  auto done = co_await db.call(std::move(done_work));
  if (!done.ok()) co_return std::move(done).error();
  json result = std::move(done->result);
  if (result.contains("record")) result["record"] = public_record(result["record"]);
  if (done->sync.status == archive::ArchiveStatus::Synced) {
    result["archiveStatus"] = "synced";
  } else {
    result["archiveStatus"] = "pending";
    result["warning"] = kWriteSyncWarning;
  }
  co_return json_response(result);
}

// The request's body, or null when it had none (a write refuses anything but an object).
json take_body(RegistryRequest& req) { return req.body ? std::move(*req.body) : json(); }

struct Card {
  std::string html;
  std::string serial_no;
};

asio::awaitable<RegistryReply> card(DatabaseChannel& db, std::string id, bool download) {
  const auto mode = download ? archive::PhotoMode::Embedded : archive::PhotoMode::Linked;
  auto rendered_work = [id = std::move(id), mode](RegistryStore& s) -> Result<Card> {
    VANTOR_ASSIGN(store::RecordView view, store::get_record(s, id));
    VANTOR_ASSIGN(std::string html, archive::render_record_card(s, view, mode));
    const auto sn = view.find("serialNo");
    return Card{std::move(html), sn != view.end() && sn->is_string() ? sn->get<std::string>() : "record"};
  };
  auto rendered = co_await db.call(std::move(rendered_work));
  if (!rendered.ok()) co_return std::move(rendered).error();
  if (!download) co_return content_response(kHtml, std::move(rendered->html), std::nullopt, kCardPagePolicy);
  const std::string name = "Vantor-" + rendered->serial_no + ".html";
  co_return content_response(kHtml, std::move(rendered->html), name, kCardDownloadPolicy);
}

asio::awaitable<RegistryReply> photo(DatabaseChannel& db, std::string id, int slot) {
  auto found_work = [id = std::move(id), slot](RegistryStore& s) { return store::get_photo(s, id, slot); };
  auto found = co_await db.call(std::move(found_work));
  if (!found.ok()) co_return std::move(found).error();
  if (!*found) co_return ApiError::not_found("照片不存在");
  co_return content_response((*found)->mime_type, std::move((*found)->bytes));
}

asio::awaitable<RegistryReply> archive_status(DatabaseChannel& db) {
  auto pending_work = [](RegistryStore& s) { return store::read_archive_pending(s.db); };
  auto pending = co_await db.call(std::move(pending_work));
  if (!pending.ok()) co_return std::move(pending).error();
  if (*pending == store::ArchivePending::None) co_return json_response(json{{"archiveStatus", "synced"}});
  co_return json_response(json{{"archiveStatus", "pending"}, {"warning", kStatusWarning}});
}

asio::awaitable<RegistryReply> archive_retry(DatabaseChannel& db, archive::ArchiveKeeper& keeper) {
  auto synced_work = [&keeper](RegistryStore& s) { return keeper.sync_archive(s); };
  auto synced = co_await db.call(std::move(synced_work));
  if (!synced.ok()) co_return synced.error().wrapped("档案同步失败：");
  co_return json_response(json{{"archiveStatus", "synced"}});
}

// A finished export and the turn it holds until the frame lets go of the file.
struct HeldExport {
  platform::OwnedFile file;
  std::optional<Permits::Permit> turn;
};

struct ExportEstimate {
  std::filesystem::path data_root;
  std::uint64_t bytes = 0;
};

// Builds an export through a read-only connection of its own inside one read transaction: one moment of the
// register, read without holding up the database thread's writes. Runs on the gate's threads.
Result<archive::ExportFile> export_from_reader(ExportGate& gate, const std::filesystem::path& data_root,
                                               const std::optional<json>& body, bool spreadsheet) {
  VANTOR_ASSIGN(RegistryStore reader, store::open_registry_reader(data_root));
  ExportGate::Reading reading(gate, reader.db);
  if (!reading.admitted()) return ApiError::internal(store::kDatabaseStopped);
  std::optional<Result<archive::ExportFile>> built;
  VANTOR_TRY(store::read_transaction(reader.db, [&]() -> Result<void> {
    built.emplace(spreadsheet ? archive::export_spreadsheet(reader, body) : archive::export_archive_package(reader, body));
    return {};
  }));
  return std::move(*built);
}

// The export file is streamed from its unlinked file by the frame. With a gate, the export waits for its turn, is
// refused before building when the data folder lacks room for it, and is built on the gate's threads; without one
// (tests of the registry service alone) it is built on the database thread.
asio::awaitable<RegistryReply> export_endpoint(DatabaseChannel& db, std::optional<json> body, bool spreadsheet,
                                               ExportGate* gate) {
  const auto kind = spreadsheet ? archive::ExportKind::Spreadsheet : archive::ExportKind::Package;
  std::optional<Permits::Permit> turn;
  std::optional<Result<archive::ExportFile>> built;
  if (gate) {
    if (auto granted = co_await gate->turns().acquire(gate->limits().wait)) turn.emplace(std::move(*granted));
    if (!turn) co_return json_response(json{{"error", kExportBusy}}, 503);
    auto estimate_work = [body, kind](RegistryStore& s) -> Result<ExportEstimate> {
      VANTOR_ASSIGN(const auto selection, archive::parse_export_selection(body));
      VANTOR_ASSIGN(const auto ids, archive::selected_ids(s, selection));
      VANTOR_ASSIGN(std::uint64_t bytes, archive::estimate_export_size(s, ids, kind));
      return ExportEstimate{s.data_root, bytes};
    };
    auto estimate = co_await db.call(std::move(estimate_work));
    if (!estimate.ok()) co_return std::move(estimate).error();
    const ExportEstimate& e = *estimate;
    const std::optional<std::uint64_t> free = co_await run_blocking(
        gate->blocking(), [gate, &e] { return gate->limits().free_space(store::registry_data_dir(e.data_root)); });
    if (free && *free < e.bytes + gate->limits().reserve) co_return ApiError::bad_request(kExportNoSpace);
    auto from_reader = co_await run_blocking(gate->builders(), [gate, &e, &body, spreadsheet] {
      // Compressing two exports can fill both cores: the builder threads yield to the station's answers and writes.
      platform::lower_thread_priority();
      return std::optional(export_from_reader(*gate, e.data_root, body, spreadsheet));
    });
    built.emplace(std::move(*from_reader));
  } else {
    auto built_work = [body = std::move(body), spreadsheet](RegistryStore& s) {
      return spreadsheet ? archive::export_spreadsheet(s, body) : archive::export_archive_package(s, body);
    };
    auto from_database = co_await db.call(std::move(built_work));
    built.emplace(std::move(from_database));
  }
  if (!built->ok()) co_return std::move(*built).error();
  archive::ExportFile file = std::move(*built).value();
  RegistryResponse reply = content_response(file.content_type, std::string(), std::nullopt);
  reply.headers.emplace_back("content-disposition", records::attachment_disposition(file.attachment_name, file.ascii_name));
  auto held = std::make_shared<HeldExport>(HeldExport{std::move(file.file), std::move(turn)});
  reply.file = std::shared_ptr<platform::OwnedFile>(held, &held->file);
  co_return reply;
}

// {"ids": [strings]} → {"matches": {id: record}}. The shape is checked here, before any database work.
asio::awaitable<RegistryReply> match(DatabaseChannel& db, const std::optional<json>& body) {
  const ApiError malformed = ApiError::bad_request("登记内容格式无效");
  if (!body || !body->is_object()) co_return malformed;
  const auto it = body->find("ids");
  if (it == body->end() || !it->is_array()) co_return malformed;
  if (it->size() > kMaxMatchIds) co_return ApiError::bad_request("匹配请求过大");
  std::vector<std::string> ids;
  ids.reserve(it->size());
  for (const json& id : *it) {
    if (!id.is_string()) co_return malformed;
    ids.push_back(id.get<std::string>());
  }
  auto matched_work = [ids = std::move(ids)](RegistryStore& s) { return store::match_serial_numbers(s, ids); };
  auto matched = co_await db.call(std::move(matched_work));
  if (!matched.ok()) co_return std::move(matched).error();
  json out = json::object();
  out["matches"] = std::move(matched).value();  // moved: an initializer list would copy every match
  co_return json_response(out);
}

asio::awaitable<RegistryReply> resolve(DatabaseChannel& db, const RegistryRequest& req) {
  const std::string* url = query_value(req, "url");
  if (!url) co_return ApiError::bad_request("二维码内容不是有效网址");
  auto id = qr_record_id(*url);
  if (!id.ok()) co_return std::move(id).error();
  auto view_work = [id = std::move(id).value()](RegistryStore& s) { return store::get_record(s, id); };
  auto view = co_await db.call(std::move(view_work));
  if (!view.ok()) co_return std::move(view).error();
  co_return json_response(public_record(*view));
}

}  // namespace

const char* const kWriteSyncWarning = "数据已保存，档案或备份同步失败，请重试 /api/archive/retry";
const char* const kExportBusy = "正在生成其他导出文件，请稍后重试";
const char* const kExportNoSpace = "磁盘空间不足，无法生成导出文件";

std::optional<std::uint64_t> free_space_in(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto space = std::filesystem::space(folder, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

ExportGate::Reading::Reading(ExportGate& gate, const sqlite::Connection& db) : gate_(gate), db_(&db) {
  std::lock_guard lock(gate_.mu_);
  admitted_ = !gate_.stopping_;
  if (admitted_) gate_.reading_.insert(db_);
}

ExportGate::Reading::~Reading() {
  std::lock_guard lock(gate_.mu_);
  gate_.reading_.erase(db_);
}

void ExportGate::join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const sqlite::Connection* db : reading_) db->interrupt();
  }
  builders_.join();
}

bool open_to_other_origins(std::string_view path) { return path == kResolvePath; }

bool allows_empty_body(std::string_view path) { return path == kRetryPath; }

asio::awaitable<RegistryReply> handle_registry_request(DatabaseChannel& db, archive::ArchiveKeeper& keeper,
                                                       RegistryRequest req, ExportGate* exports) {
  const std::string& m = req.method;
  const std::string& path = req.path;
  if (m == "GET") {
    if (path == "/api/archive/status") co_return co_await archive_status(db);
    if (path == "/api/records") co_return co_await list_records(db, req);
    if (path == kResolvePath) co_return co_await resolve(db, req);
  }
  if (m == "POST") {
    if (path == "/api/records") {
      auto write = [body = take_body(req)](RegistryStore& s) { return store::register_record(s, body); };
      co_return co_await write_endpoint(db, keeper, std::move(write));
    }
    if (path == kRetryPath) co_return co_await archive_retry(db, keeper);
    if (path == kMatchPath) co_return co_await match(db, req.body);
    if (path == "/api/export/archive") co_return co_await export_endpoint(db, std::move(req.body), false, exports);
    if (path == "/api/export/excel") co_return co_await export_endpoint(db, std::move(req.body), true, exports);
  }

  const std::vector<std::string_view> seg = split_segments(path);
  const bool record_path = seg.size() >= 3 && seg[0] == "api" && seg[1] == "records" && store::is_record_id(seg[2]);
  std::string id = record_path ? std::string(seg[2]) : std::string();
  if (record_path && seg.size() == 3) {
    if (m == "PATCH") {
      auto write = [id, body = take_body(req)](RegistryStore& s) {
        return store::update_record(s, id, body);
      };
      co_return co_await write_endpoint(db, keeper, std::move(write));
    }
    if (m == "DELETE") {
      auto write = [id](RegistryStore& s) { return store::delete_record(s, id); };
      co_return co_await write_endpoint(db, keeper, std::move(write));
    }
  }
  if (record_path && seg.size() == 4 && seg[3] == "archive" && m == "GET") co_return co_await card(db, id, true);
  if (record_path && seg.size() == 5 && seg[3] == "photos" && (seg[4] == "1" || seg[4] == "2")) {
    const int slot = seg[4][0] - '0';
    if (m == "DELETE") {
      auto write = [id, slot](RegistryStore& s) { return store::delete_photo(s, id, slot); };
      co_return co_await write_endpoint(db, keeper, std::move(write));
    }
    if (m == "GET") co_return co_await photo(db, id, slot);
  }
  if (seg.size() == 2 && seg[0] == "r" && store::is_record_id(seg[1]) && m == "GET")
    co_return co_await card(db, std::string(seg[1]), false);
  co_return page_not_found();
}

Result<std::string> qr_record_id(std::string_view text) {
  const ApiError not_a_url = ApiError::bad_request("二维码内容不是有效网址");
  const ApiError not_local = ApiError::bad_request("二维码不是本机登记站生成的链接");
  // The fragment is dropped before parsing.
  text = text.substr(0, text.find('#'));
  if (text.empty()) return not_a_url;
  const auto uri = boost::urls::parse_uri(text);
  if (!uri) {
    // A bare path or a bare authority is a URI without a scheme; anything else is not a URI at all.
    if (boost::urls::parse_origin_form(text) || boost::urls::parse_authority(text)) return not_local;
    return not_a_url;
  }
  const std::string scheme = ascii_lower(uri->scheme());
  const std::string_view host = uri->encoded_host();
  // The port is compared as text: the parser's port_number() wraps modulo 65536, so "74323" would read as 8787.
  std::string_view port = uri->port();
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  if (scheme != "http" || (host != "127.0.0.1" && host != "localhost") || !uri->has_authority() ||
      !uri->has_port() || port != std::to_string(kStationPort))
    return not_local;
  const std::string_view path = uri->encoded_path();
  if (!path.starts_with("/r/") || !store::is_record_id(path.substr(3)))
    return ApiError::bad_request("本地登记链接格式无效");
  return std::string(path.substr(3));
}

}  // namespace vantor::registry
