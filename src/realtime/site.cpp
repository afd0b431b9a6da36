/*
 * Reads, checks, keeps and stores the station's name and position. JSON text passes through
 * read_site, which judges its shape, and then validate, which judges its values: a latitude of 91
 * passes the first and fails the second. SiteSettings loads the file once at construction and
 * answers current() from memory. save() writes the file on the blocking pool and replaces the copy
 * in memory only once the write has succeeded; it does not validate, so callers do that first.
 */
#include "realtime/site.h"

#include <fstream>
#include <system_error>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace vantor::realtime {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The message carries the detail, while the last member is the fixed text that the route shows to
// the client.
SiteReadError data_error(std::string message) {
  return {SiteReadError::Kind::Data, std::move(message), kSiteBodyInvalidMessage};
}

// Returns the error text, or nothing on success. Null clears the coordinate, and an integer is
// converted, so 1 is later written as 1.0.
std::optional<std::string> read_coordinate(const json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_number()) return "expected a number or null";
  out = v.get<double>();
  return std::nullopt;
}

}  // namespace

// Absent fields keep their defaults, so "{}" reads as an unset site. Exceptions thrown on the way
// become data errors.
std::variant<StationSite, SiteReadError> read_site(std::string_view json_text) {
  try {
    auto parsed = parse_json(json_text);
    if (auto* err = std::get_if<std::string>(&parsed))
      return SiteReadError{SiteReadError::Kind::Syntax, *err, kSiteJsonInvalidMessage};
    const json& value = std::get<json>(parsed);
    if (!value.is_object()) return data_error("expected an object");
    // The text has already parsed once, so a failure of this stricter pass means a repeated key,
    // reported as a data error and not as bad syntax.
    if (std::holds_alternative<std::string>(parse_json(json_text, {.reject_duplicate_keys = true})))
      return data_error("duplicate field");
    StationSite site;
    for (const auto& [key, field] : value.items()) {
      std::optional<std::string> err;
      if (key == "name") {
        if (field.is_string()) site.name = field.get<std::string>();
        else err = "expected a string";
      } else if (key == "latitude") {
        err = read_coordinate(field, site.latitude);
      } else if (key == "longitude") {
        err = read_coordinate(field, site.longitude);
      } else {
        err = "unknown field, expected one of `name`, `latitude`, `longitude`";
      }
      if (err) return data_error("`" + key + "`: " + *err);
    }
    return site;
  } catch (const std::exception& e) {
    return data_error(e.what());
  }
}

std::optional<std::string_view> validate(const StationSite& site) {
  // Counted in UTF-16 units: a Han character such as 站 counts as one, a character outside the
  // basic plane as two.
  if (utf16_length(site.name) > kSiteNameMaxChars) return kSiteNameInvalidMessage;
  if (site.latitude.has_value() != site.longitude.has_value()) return kSitePointInvalidMessage;
  // The limits themselves are allowed. Negating the in-range test also refuses NaN, which compares
  // false with everything.
  if (site.latitude && !(*site.latitude >= -kSiteLatitudeLimit && *site.latitude <= kSiteLatitudeLimit))
    return kSitePointInvalidMessage;
  if (site.longitude && !(*site.longitude >= -kSiteLongitudeLimit && *site.longitude <= kSiteLongitudeLimit))
    return kSitePointInvalidMessage;
  return std::nullopt;
}

// Members keep this order in both the file and the replies, and read_site accepts the result
// again, nulls included.
nlohmann::ordered_json site_to_json(const StationSite& site) {
  nlohmann::ordered_json j;
  j["name"] = site.name;
  j["latitude"] = site.latitude ? nlohmann::ordered_json(*site.latitude) : nlohmann::ordered_json(nullptr);
  j["longitude"] = site.longitude ? nlohmann::ordered_json(*site.longitude) : nlohmann::ordered_json(nullptr);
  return j;
}

// Whatever makes the file unusable leaves the site unset and the file untouched.
SiteSettings::SiteSettings(fs::path data_root, BlockingPool& blocking)
    : data_root_(std::move(data_root)), blocking_(blocking) {
  const fs::path path = data_root_ / kSiteFileName;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kSiteBodyLimit) return;
  std::ifstream in(path, std::ios::binary);
  std::string text(kSiteBodyLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail and end bits, which is the normal case, so bad()
  // alone is tested.
  if (in.bad()) return;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kSiteBodyLimit) return;  // grew since its size was read
  auto read = read_site(text);
  if (auto* site = std::get_if<StationSite>(&read); site && !validate(*site)) current_ = std::move(*site);
}

StationSite SiteSettings::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

boost::asio::awaitable<bool> SiteSettings::save(StationSite site) {
  // The callable captures references only (the coroutine waits for it; see run_blocking).
  co_return co_await run_blocking(blocking_, [this, &site] {
    try {
      // Held across the write and the update, so that concurrent saves leave the file and the
      // memory with the same site. mutex_ is taken only for the assignment, so current() does not
      // wait for the disk.
      std::lock_guard save_lock(save_mutex_);
      if (auto failure = platform::write_file_atomically(data_root_ / kSiteFileName, site_to_json(site).dump(2))) {
        log_line("站点位置保存失败：", platform::os_error_display(std::error_code(failure->err, std::system_category())));
        return false;
      }
      std::lock_guard lock(mutex_);
      current_ = std::move(site);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
}

}  // namespace vantor::realtime
