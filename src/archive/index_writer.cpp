#include "index_writer.h"

#include <nlohmann/json.hpp>

#include "http/station.h"

namespace vantor::archive::detail {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` whose lead byte is >= 0x80, or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// True when the library would write `text` between quotation marks unchanged.
bool verbatim(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void member(std::string& out, std::string_view key) {
  out += "    \"";
  out += key;
  out += "\": ";
}

void string_member(std::string& out, std::string_view key, std::string_view value, bool last = false) {
  member(out, key);
  append_json_string(out, value);
  out += last ? "\n" : ",\n";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (verbatim(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Rare (control characters, quotation marks, invalid UTF-8): the library's own writer decides.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Members in ascending byte order, as http::public_record builds them.
void IndexText::add(const store::RecordRow& row) {
  out_ += any_ ? ",\n  {\n" : "[\n  {\n";
  any_ = true;
  const std::string_view id = row.id;
  string_member(out_, "archiveUrl", http::card_page_path(id));
  string_member(out_, "createdAt", row.created_at);
  string_member(out_, "downloadArchiveUrl", http::record_api_path(id) + "/archive");
  string_member(out_, "id", id);
  string_member(out_, "modelName", row.model_name);
  string_member(out_, "ownerName", row.owner_name);
  for (int slot = 1; slot <= 2; ++slot) {
    const bool present = slot == 1 ? row.photo1 : row.photo2;
    if (present) {
      string_member(out_, slot == 1 ? "photo1Url" : "photo2Url", http::photo_path(id, slot));
    } else {
      member(out_, slot == 1 ? "photo1Url" : "photo2Url");
      out_ += "null,\n";
    }
  }
  string_member(out_, "qrUrl", std::string(http::kStationOrigin) + http::card_page_path(id));
  string_member(out_, "serialNo", row.serial_no);
  string_member(out_, "source", "local-vantor-registry");
  string_member(out_, "uasCode", row.uas_code, true);
  out_ += "  }";
}

void IndexText::finish() { out_ += any_ ? "\n]" : "[]"; }

}  // namespace vantor::archive::detail
