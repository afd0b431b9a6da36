#include "index_writer.h"

#include <initializer_list>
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

// A member whose value is a path made of fixed parts and the record id (already known to be plain ASCII).
void link_member(std::string& out, std::string_view key, std::initializer_list<std::string_view> parts) {
  member(out, key);
  out += '"';
  for (std::string_view p : parts) out += p;
  out += "\",\n";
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
  link_member(out_, "archiveUrl", {http::kCardPagePrefix, id});
  string_member(out_, "createdAt", row.created_at);
  link_member(out_, "downloadArchiveUrl", {http::kRecordApiPrefix, id, http::kCardDownloadSuffix});
  string_member(out_, "id", id);
  string_member(out_, "modelName", row.model_name);
  string_member(out_, "ownerName", row.owner_name);
  if (row.photo1) {
    link_member(out_, "photo1Url", {http::kRecordApiPrefix, id, http::kPhotoInfix, "1"});
  } else {
    member(out_, "photo1Url");
    out_ += "null,\n";
  }
  if (row.photo2) {
    link_member(out_, "photo2Url", {http::kRecordApiPrefix, id, http::kPhotoInfix, "2"});
  } else {
    member(out_, "photo2Url");
    out_ += "null,\n";
  }
  link_member(out_, "qrUrl", {http::kStationOrigin, http::kCardPagePrefix, id});
  string_member(out_, "serialNo", row.serial_no);
  string_member(out_, "source", "local-vantor-registry");
  string_member(out_, "uasCode", row.uas_code, true);
  out_ += "  }";
}

void IndexText::finish() { out_ += any_ ? "\n]" : "[]"; }

}  // namespace vantor::archive::detail
