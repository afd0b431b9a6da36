/*
 * Answers registry requests against the open store: the entry function passes each one to a
 * dispatcher, which picks a handler by method and path. Handlers call the store or archive layer,
 * and an error from there leaves early through VANTOR_ASSIGN, so what follows it sees only good
 * values. Writes that change a record share one last step, which syncs the archive before the
 * reply is built. The QR parser stands apart: it turns a scanned link into a record id without
 * touching the store, and the resolve route then looks that id up.
 */
#include "http/registry_api.h"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "archive/export.h"
#include "common/text.h"
#include "http/reply.h"
#include "store/records.h"
#include "store/writes.h"

namespace vantor::http {
namespace {

using nlohmann::json;
using store::ApiError;
using store::RegistryReply;
using store::RegistryRequest;
using store::RegistryResponse;
using store::RegistryStore;
using store::Result;

// Used when only one of the two paging parameters is given: "?page=3" asks for page 3 with 20
// records.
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

ApiError page_not_found() { return ApiError::not_found("页面不存在"); }

// The path without all its leading "/", split at every "/"; empty segments stay.
std::vector<std::string_view> split_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/api/records/" gives "api", "records" and "", so a trailing slash adds a segment. An empty
  // path still gives one empty segment. The views point into `path`, which must outlive them.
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
  // A lone "+" becomes empty and is refused below; a second "+" fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Null means the parameter is absent, which differs from present but empty: "?page=" yields an
// empty string that parse_u64 refuses. The pointer is into `req` and lives no longer than it.
const std::string* query_value(const RegistryRequest& req, const std::string& name) {
  const auto it = req.query.find(name);
  return it == req.query.end() ? nullptr : &it->second;
}

// The reply has two shapes: either paging parameter selects one page from the store, and with
// neither the full list comes back under "records". The search text applies to both.
Result<RegistryResponse> list_records(RegistryStore& store, const RegistryRequest& req) {
  const std::string* q = query_value(req, "q");
  const std::string search = q ? std::string(trim_unicode_space(*q)) : std::string();
  const std::string* page_text = query_value(req, "page");
  const std::string* size_text = query_value(req, "pageSize");
  if (page_text || size_text) {
    std::optional<std::uint64_t> page = page_text ? parse_u64(*page_text) : kDefaultPage;
    std::optional<std::uint64_t> size = size_text ? parse_u64(*size_text) : kDefaultPageSize;
    // Only the syntax is checked here; a zero parses and reaches list_records_page as it is.
    if (!page || !size) return ApiError::bad_request("分页参数无效");
    VANTOR_ASSIGN(json list_page, store::list_records_page(store, search, *page, *size));
    return json_response(list_page);
  }
  VANTOR_ASSIGN(auto records, store::list_all_records(store, search));
  json out = json::array();
  for (auto& r : records) out.push_back(store::public_record_view(std::move(r)));
  return json_response(json{{"records", std::move(out)}});
}

// The write's reply with its record made public, after the archive folder has been brought in step.
RegistryResponse write_reply(RegistryStore& store, json result) {
  // Some results may carry no record, hence the test. This function returns a plain response, not
  // a Result: the write has already succeeded, so a sync problem has no error path here.
  if (result.contains("record")) result["record"] = store::public_record_view(std::move(result["record"]));
  archive::sync_after_write(store, result);
  return json_response(result);
}

const json& body_or_null(const RegistryRequest& req) {
  static const json null_value;
  return req.body ? *req.body : null_value;
}

Result<RegistryResponse> register_endpoint(RegistryStore& store, const RegistryRequest& req) {
  VANTOR_ASSIGN(json result, store::register_record(store, body_or_null(req)));
  return write_reply(store, std::move(result));
}

// The flag sets three things that must agree: embedded photos go with a file name and the data:
// policy, linked photos with no name and the 'self' policy. Mixing them would make the browser
// block the photos.
Result<RegistryResponse> card(RegistryStore& store, std::string_view id, bool download) {
  VANTOR_ASSIGN(store::RecordView view, store::get_record(store, id));
  VANTOR_ASSIGN(std::string html, archive::render_record_card(
                                      store, view, download ? archive::PhotoMode::Embedded : archive::PhotoMode::Linked));
  if (!download) return content_response(kHtml, std::move(html), std::nullopt, kCardPagePolicy);
  // Serial number "SN-1" gives "Vantor-SN-1.html"; a missing or non-string one gives
  // "Vantor-record.html". Without the is_string test, get would throw on another type.
  const auto sn = view.find("serialNo");
  const std::string name =
      "Vantor-" + (sn != view.end() && sn->is_string() ? sn->get<std::string>() : std::string("record")) + ".html";
  return content_response(kHtml, std::move(html), name, kCardDownloadPolicy);
}

// Two kinds of failure: a store error is passed on as it is, while a successful lookup that holds
// no photo becomes not found.
Result<RegistryResponse> photo(RegistryStore& store, std::string_view id, int slot) {
  VANTOR_ASSIGN(std::optional<store::Photo> p, store::get_photo(store, id, slot));
  if (!p) return ApiError::not_found("照片不存在");
  return content_response(p->mime_type, std::move(p->bytes));
}

// Only reads the pending mark and starts no sync; archive_retry does that.
Result<RegistryResponse> archive_status(RegistryStore& store) {
  VANTOR_ASSIGN(store::ArchivePending pending, store::read_archive_pending(store.db));
  if (pending == store::ArchivePending::None) return json_response(json{{"archiveStatus", "synced"}});
  return json_response(json{{"archiveStatus", "pending"}, {"warning", kStatusWarning}});
}

Result<RegistryResponse> archive_retry(RegistryStore& store) {
  if (auto r = archive::sync_archive(store); !r.ok()) return r.error().wrapped("档案同步失败：");
  return json_response(json{{"archiveStatus", "synced"}});
}

// Reads the whole export file into the reply body.
Result<RegistryResponse> export_reply(archive::ExportFile file) {
  // The body starts empty; the file object itself moves into `reply.file`, so its content is not
  // loaded here.
  RegistryResponse reply = content_response(file.content_type, std::string(), file.attachment_name);
  reply.file = std::make_shared<store::OwnedFile>(std::move(file.file));
  return reply;
}

// The optional body is passed on as it is, not through body_or_null, so the exporters can tell a
// missing body from a JSON null.
Result<RegistryResponse> export_endpoint(RegistryStore& store, const RegistryRequest& req, bool spreadsheet) {
  VANTOR_ASSIGN(archive::ExportFile file, spreadsheet ? archive::export_spreadsheet(store, req.body)
                                                      : archive::export_archive_package(store, req.body));
  return export_reply(std::move(file));
}

// A missing parameter gets the same error as text that is no URL.
Result<RegistryResponse> resolve(RegistryStore& store, const RegistryRequest& req) {
  const std::string* url = query_value(req, "url");
  if (!url) return ApiError::bad_request("二维码内容不是有效网址");
  VANTOR_ASSIGN(std::string id, qr_record_id(*url));
  VANTOR_ASSIGN(store::RecordView view, store::get_record(store, id));
  return json_response(store::public_record_view(std::move(view)));
}

// Fixed paths are compared whole first; paths holding an id are then matched by segment. A known
// path with an unsupported method, such as PUT on /api/records, falls through to not found.
Result<RegistryResponse> dispatch(RegistryStore& store, const RegistryRequest& req) {
  const std::string& m = req.method;
  const std::string& path = req.path;
  if (m == "GET") {
    if (path == "/api/archive/status") return archive_status(store);
    if (path == "/api/records") return list_records(store, req);
    if (path == "/api/resolve") return resolve(store, req);
  }
  if (m == "POST") {
    if (path == "/api/records") return register_endpoint(store, req);
    if (path == "/api/archive/retry") return archive_retry(store);
    if (path == "/api/export/archive") return export_endpoint(store, req, false);
    if (path == "/api/export/excel") return export_endpoint(store, req, true);
  }

  const std::vector<std::string_view> seg = split_segments(path);
  // The size test comes first because it guards the indexing. Later branches compare exact sizes,
  // so "/api/records/{id}/" with its empty fourth segment matches none of them.
  const bool record_path = seg.size() >= 3 && seg[0] == "api" && seg[1] == "records" && store::is_record_id(seg[2]);
  if (record_path && seg.size() == 3) {
    if (m == "PATCH") {
      VANTOR_ASSIGN(json result, store::update_record(store, seg[2], body_or_null(req)));
      return write_reply(store, std::move(result));
    }
    if (m == "DELETE") {
      VANTOR_ASSIGN(json result, store::delete_record(store, seg[2]));
      return write_reply(store, std::move(result));
    }
  }
  if (record_path && seg.size() == 4 && seg[3] == "archive" && m == "GET") return card(store, seg[2], true);
  if (record_path && seg.size() == 5 && seg[3] == "photos" && (seg[4] == "1" || seg[4] == "2")) {
    // The segment is known to be exactly "1" or "2", so the subtraction gives 1 or 2.
    const int slot = seg[4][0] - '0';
    if (m == "DELETE") {
      VANTOR_ASSIGN(json result, store::delete_photo(store, seg[2], slot));
      return write_reply(store, std::move(result));
    }
    if (m == "GET") return photo(store, seg[2], slot);
  }
  if (seg.size() == 2 && seg[0] == "r" && store::is_record_id(seg[1]) && m == "GET") return card(store, seg[1], false);
  return page_not_found();
}

}  // namespace

Result<std::string> qr_record_id(std::string_view text) {
  const ApiError not_a_url = ApiError::bad_request("二维码内容不是有效网址");
  const ApiError not_local = ApiError::bad_request("二维码不是本机登记站生成的链接");
  // The fragment is dropped before parsing.
  text = text.substr(0, text.find('#'));
  // Text such as "#abc" is empty once its fragment is gone.
  if (text.empty()) return not_a_url;
  const auto uri = boost::urls::parse_uri(text);
  if (!uri) {
    // A bare path or a bare authority is a URI without a scheme; anything else is not a URI at all.
    if (boost::urls::parse_origin_form(text) || boost::urls::parse_authority(text)) return not_local;
    return not_a_url;
  }
  const std::string scheme = ascii_lower(uri->scheme());
  // Compared undecoded and case-sensitively: "LOCALHOST" or a percent-encoded host is refused as
  // not local.
  const std::string_view host = uri->encoded_host();
  // The port is compared as text: the parser's port_number() wraps modulo 65536, so "74323" would read as 8787.
  std::string_view port = uri->port();
  // Leading zeros are dropped, so "08787" matches. For "000" the search finds nothing, min caps
  // the count at the length, and the empty rest is refused.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));
  if (scheme != "http" || (host != "127.0.0.1" && host != "localhost") || !uri->has_authority() ||
      !uri->has_port() || port != "8787")
    return not_local;
  const std::string_view path = uri->encoded_path();
  if (!path.starts_with("/r/") || !store::is_record_id(path.substr(3)))
    return ApiError::bad_request("本地登记链接格式无效");
  // Copied into an owned string, because the path is a view into the caller's text.
  return std::string(path.substr(3));
}

// Flattens the Result into the reply type, which holds either the error or the response. The store
// work runs synchronously on the calling thread.
store::RegistryReply handle_registry_request(RegistryStore& store, const RegistryRequest& request) {
  auto r = dispatch(store, request);
  if (!r.ok()) return std::move(r).error();
  return std::move(r).value();
}

}  // namespace vantor::http
