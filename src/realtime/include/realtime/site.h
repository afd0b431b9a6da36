// The station's own position ("站点位置"): a name and a point, kept in "station-site.json" in the data root. The
// workspace centres its map there, draws range rings around it and measures each target's distance and bearing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/blocking.h"

namespace vantor::realtime {

inline constexpr std::string_view kSiteFileName = "station-site.json";
inline constexpr std::size_t kSiteBodyLimit = 4096;  // request bodies; the file is read up to the same size
inline constexpr std::size_t kSiteNameMaxChars = 40;  // UTF-16 code units, as a text field's maxlength counts
inline constexpr double kSiteLatitudeLimit = 90.0;
inline constexpr double kSiteLongitudeLimit = 180.0;

inline constexpr std::string_view kSiteJsonInvalidMessage = "提交内容不是有效 JSON";
inline constexpr std::string_view kSiteBodyInvalidMessage = "站点位置无效";
inline constexpr std::string_view kSiteNameInvalidMessage = "站点名称不超过 40 个字符";
inline constexpr std::string_view kSitePointInvalidMessage =
    "纬度须在 −90…90、经度须在 −180…180 之间，且两者同时填写或同时留空";
inline constexpr std::string_view kSiteSaveFailedMessage = "站点位置保存失败";

// Unset (the default) while latitude and longitude are both absent; validate() refuses one without the other.
struct StationSite {
  std::string name;
  std::optional<double> latitude;
  std::optional<double> longitude;

  bool operator==(const StationSite&) const = default;
};

// Why a JSON text is not a StationSite: Syntax (not one JSON value, HTTP 400) or Data (not an object of the three
// fields, a repeated or unknown key, a wrong type: HTTP 422). `display` is the operator's message.
struct SiteReadError {
  enum class Kind { Syntax, Data };
  Kind kind;
  std::string message;  // English detail for diagnostics
  std::string_view display;
};

// An object with the optional keys "name" (string), "latitude" and "longitude" (number or null). Never throws.
std::variant<StationSite, SiteReadError> read_site(std::string_view json_text);

// Nothing when the site may be kept; otherwise the operator's message of the first rule it breaks.
std::optional<std::string_view> validate(const StationSite& site);

// {"name":..., "latitude": number or null, "longitude": number or null}, keys in this order.
nlohmann::ordered_json site_to_json(const StationSite& site);

// The station's site: read from the data root once at construction, replaced only by save(). Thread-safe.
class SiteSettings {
 public:
  // Reads data_root/station-site.json (blocking: call before the service runs). A missing, oversized or invalid
  // file leaves the site unset and is never rewritten here.
  SiteSettings(std::filesystem::path data_root, BlockingPool& blocking);

  StationSite current() const;

  // Writes the file atomically on the blocking pool and then makes `site` current; false when the write failed
  // (the current site and the file are unchanged). Saves are applied in the order of their writes.
  // REQUIRES: validate(site) passed.
  boost::asio::awaitable<bool> save(StationSite site);

 private:
  // Constant after construction.
  const std::filesystem::path data_root_;
  BlockingPool& blocking_;
  // Held by a blocking-pool thread across one write and the update of `current_`.
  std::mutex save_mutex_;
  mutable std::mutex mutex_;
  StationSite current_;  // guarded by mutex_
};

}  // namespace vantor::realtime
