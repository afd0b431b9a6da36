// The station's own address, the paths it serves records under, and a record's public view: the vocabulary the
// HTTP frame, the registry, the archive folder's index and the record cards share. Pure functions, any thread;
// never touches the database, the network or Beast.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "store/records.h"

namespace vantor::records {

// The one port the station listens on (on 127.0.0.1 only).
inline constexpr unsigned short kStationPort = 8787;
// The station's own authority; Host and Origin checks compare with it whatever port a test listens on.
inline constexpr std::string_view kStationHost = "127.0.0.1:8787";
inline constexpr std::string_view kStationHostAlias = "localhost:8787";
// Where QR codes point.
inline constexpr std::string_view kStationOrigin = "http://127.0.0.1:8787";
inline constexpr std::string_view kStationOriginAlias = "http://localhost:8787";

// The fixed parts of the paths below, for writers that append them without building strings.
inline constexpr std::string_view kRecordApiPrefix = "/api/records/";
inline constexpr std::string_view kCardPagePrefix = "/r/";
inline constexpr std::string_view kCardDownloadSuffix = "/archive";
inline constexpr std::string_view kPhotoInfix = "/photos/";

// "/api/records/{id}", its card download "/api/records/{id}/archive" and photo "/api/records/{id}/photos/{slot}".
std::string record_api_path(std::string_view id);
std::string photo_path(std::string_view id, int slot);
// The card page "/r/{id}".
std::string card_page_path(std::string_view id);

// `text` with every byte but ASCII letters, digits and the bytes of `kept` written as "%XX" (upper-case hex), as
// URLs (RFC 3986's unreserved set: "-._~") and RFC 5987 header values ("!#$&+-.^_`|~") need.
std::string percent_encoded(std::string_view text, std::string_view kept);

// A record as the API, the archive folder's index and the companion tool show it: the stored members without the
// photo flags, plus "source" and the links qrUrl, archiveUrl, downloadArchiveUrl, photo1Url and photo2Url (null
// for an empty slot). Keys in ascending byte order.
nlohmann::json public_record(const store::RecordView& view);

}  // namespace vantor::records
