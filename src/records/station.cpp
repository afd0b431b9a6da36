/*
 * Builds the station's record paths and turns a stored record into its public JSON. public_record
 * derives its links from the id through the path helpers, which insert the id as given, without
 * percent-encoding it.
 */
#include "records/station.h"

#include "common/text.h"

namespace vantor::records {

std::string record_api_path(std::string_view id) { return std::string(kRecordApiPrefix) + std::string(id); }

std::string photo_path(std::string_view id, int slot) {
  return record_api_path(id) + std::string(kPhotoInfix) + std::to_string(slot);
}

std::string card_page_path(std::string_view id) { return std::string(kCardPagePrefix) + std::string(id); }

std::string percent_encoded(std::string_view text, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned keeps `c >> 4` within 0 to 15 as an index: byte 0xE6 becomes "%E6". A '%' not in
  // `kept` is escaped too, as "%25".
  for (unsigned char c : text) {
    if (is_ascii_alnum(static_cast<char>(c)) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

nlohmann::json public_record(const store::RecordView& view) {
  nlohmann::json out = view;
  // A value that is no object is returned unchanged, since keys cannot be added to it.
  if (!out.is_object()) return out;
  const std::string id(store::string_member(view, "id"));
  // Both flags are read before the erase, as they decide below between a photo path and null.
  const bool photo1 = out.value("photo1", false);
  const bool photo2 = out.value("photo2", false);
  out.erase("photo1");
  out.erase("photo2");
  out["source"] = "local-vantor-registry";
  // Absolute, unlike the other links, because a scanned code has no page to resolve a relative
  // path against.
  out["qrUrl"] = std::string(kStationOrigin) + card_page_path(id);
  out["archiveUrl"] = card_page_path(id);
  out["downloadArchiveUrl"] = record_api_path(id) + std::string(kCardDownloadSuffix);
  out["photo1Url"] = photo1 ? nlohmann::json(photo_path(id, 1)) : nlohmann::json(nullptr);
  out["photo2Url"] = photo2 ? nlohmann::json(photo_path(id, 2)) : nlohmann::json(nullptr);
  return out;
}

}  // namespace vantor::records
