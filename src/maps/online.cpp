/*
 * Fetches one map tile over HTTPS with libcurl, blocking the calling thread. A fetch borrows a
 * handle from the idle list or makes one, sets its options and runs the transfer, while on_body
 * collects the reply and on_progress watches the abort flag; the body then goes to accept_tile.
 * mu_ covers the idle list alone, so several transfers can run side by side, each with its own
 * handle and Transfer.
 */
#include "online.h"

#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace vantor::maps {

namespace {

std::once_flag curl_initialised;

// Percent-encodes everything but the unreserved characters.
std::string escape(const std::string& value) {
  char* out = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (!out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// What one transfer collects; the write callback stops the transfer as soon as the reply cannot be a tile.
struct Transfer {
  CURL* curl;
  std::string body;
  bool checked_head = false;
};

bool status_ok(long status) { return status >= 200 && status < 300; }

// Returning less than the size offered makes curl end the transfer with an error, which fetch
// turns into nullopt. The status and length are looked at once, on the first piece of the body.
size_t on_body(char* data, size_t one, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t size = one * n;
  if (!t->checked_head) {
    t->checked_head = true;
    long status = 0;
    // Stays -1 when the reply declares no length, as with a chunked one; the running total below
    // then enforces the limit.
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // An error reply's body is never read (it may echo the key).
    if (!status_ok(status) || length > static_cast<curl_off_t>(kMaxTileBytes)) return 0;
  }
  if (t->body.size() + size > kMaxTileBytes) return 0;
  t->body.append(data, size);
  return size;
}

// A non-zero result makes curl abort the transfer; this is how abort_all reaches a fetch in
// flight.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

}  // namespace

struct TileClient::Handle {
  CURL* curl = nullptr;
  ~Handle() { curl_easy_cleanup(curl); }
};

std::string tile_request_target(const TileAddress& a, const std::string& key) {
  std::string layer(a.layer);
  // "img_w" gives "img". The layer must have at least two characters, or the length passed to
  // substr wraps around.
  const std::string short_layer = layer.substr(0, layer.size() - 2);  // without "_w"
  return "/" + layer + "/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=" + short_layer +
         "&STYLE=default&TILEMATRIXSET=w&FORMAT=tiles&TILEMATRIX=" + std::to_string(a.z) +
         "&TILEROW=" + std::to_string(a.y) + "&TILECOL=" + std::to_string(a.x) + "&tk=" + escape(key);
}

TileClient::TileClient(std::string base, std::string extra_ca_pem, FetchLimits limits)
    : base_(std::move(base)), limits_(limits) {
  std::call_once(curl_initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!extra_ca_pem.empty()) {
    // A blob replaces curl's default bundle, so the default bundle goes first and the extra certificates after it.
    if (CURL* probe = curl_easy_init()) {
      char* default_bundle = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &default_bundle) == CURLE_OK && default_bundle) {
        std::ifstream in(default_bundle, std::ios::binary);
        ca_blob_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      curl_easy_cleanup(probe);
    }
    // Without the line break, the bundle's last line and the first "BEGIN" line of the extra
    // certificates would run together.
    if (!ca_blob_.empty() && ca_blob_.back() != '\n') ca_blob_ += '\n';
    ca_blob_ += extra_ca_pem;
  }
}

TileClient::~TileClient() {
  for (Handle* h : idle_) delete h;
}

TileClient::Handle* TileClient::take_handle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  // Owned by the unique_ptr until curl_easy_init is known to have worked, so a failure frees the
  // Handle.
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  return h->curl ? h.release() : nullptr;
}

void TileClient::give_back(Handle* h) {
  std::lock_guard lock(mu_);
  idle_.push_back(h);
}

std::optional<Tile> TileClient::fetch(const TileAddress& a, const std::string& key) {
  if (aborted_.load()) return std::nullopt;
  Handle* h = take_handle();
  if (!h) return std::nullopt;
  CURL* curl = h->curl;
  // Options are set afresh for every fetch; the reset keeps the handle's connections and TLS sessions.
  curl_easy_reset(curl);
  const std::string url = base_ + tile_request_target(a, key);
  Transfer transfer{curl, {}};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_blob_.empty()) {
    // curl reads the certificates in place, so ca_blob_ must stay unchanged while any fetch runs.
    curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limits_.total_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTileBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Progress reporting is off by default, and on_progress would not be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &aborted_);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // The URL must not outlive the transfer in the handle's options.
  curl_easy_setopt(curl, CURLOPT_URL, static_cast<const char*>(nullptr));
  if (rc == CURLE_OK) {
    give_back(h);
  } else {
    delete h;  // a failed connection is not kept for the next fetch
  }
  // The status is checked here too, because a reply without a body never reaches on_body.
  if (rc != CURLE_OK || !status_ok(status) || length > static_cast<curl_off_t>(kMaxTileBytes)) return std::nullopt;
  return accept_tile(std::move(transfer.body));
}

}  // namespace vantor::maps
