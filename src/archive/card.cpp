/*
 * Renders one registration record as a self-contained HTML card. The fixed template is checked at
 * compile time, then render_record_card looks up the record's id, builds the markup for both photo
 * slots from the store, and copies the template to the output while filling in placeholders.
 * Record texts pass through field_text and then append_escaped, whereas the photo and live-link
 * blocks are finished HTML and go in as they are. The photo mode decides whether images are
 * embedded as data or linked to the station, and whether the live link appears at all. Nothing is
 * kept between calls.
 */
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "archive/archive.h"

#include "records/station.h"
#include "common/base64.h"
#include "common/text.h"
#include "common/time.h"

namespace vantor::archive {
namespace {

using store::RecordView;

// The card document: 24 lines, each ending in LF. Placeholders are replaced in one pass (render_record_card).
constexpr std::string_view kCardTemplate =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<title>{{serialNo}} · 本地档案卡 · Mission Control</title><style>\n"
    "    *{box-sizing:border-box}\n"
    "    body{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,\"PingFang SC\",\"Microsoft YaHei\","
    "sans-serif;background:#070e1a;background-image:radial-gradient(circle at 50% 0%,rgba(32,65,199,0.3),transparent "
    "60%),radial-gradient(circle at 85% 90%,rgba(16,185,129,0.1),transparent 50%);color:#f8fafc;margin:0;"
    "padding:40px 20px;min-height:100vh}\n"
    "    main{max-width:780px;margin:auto;background:rgba(11,22,39,0.85);backdrop-filter:blur(24px) saturate(180%);"
    "-webkit-backdrop-filter:blur(24px) saturate(180%);border:1px solid rgba(64,150,255,0.25);border-radius:20px;"
    "padding:40px;box-shadow:0 20px 60px rgba(0,0,0,0.6),inset 0 1px 1px rgba(255,255,255,0.15)}\n"
    "    .tag{display:inline-flex;align-items:center;gap:6px;color:#00e676;background:rgba(0,230,118,0.15);"
    "border:1px solid rgba(0,230,118,0.35);border-radius:9999px;padding:6px 14px;font-size:12px;font-weight:700;"
    "box-shadow:0 0 12px rgba(0,230,118,0.25)}\n"
    "    .tag i{width:6px;height:6px;border-radius:50%;background:#00e676;box-shadow:0 0 8px #00e676}\n"
    "    h1{font-size:28px;margin:20px 0 6px;color:#fff;font-weight:800;letter-spacing:-0.02em}\n"
    "    .code{font-size:20px;color:#30b6f5;font-weight:800;font-family:ui-monospace,SFMono-Regular,Consolas,"
    "monospace;letter-spacing:.04em;text-shadow:0 0 12px rgba(48,182,245,0.45)}\n"
    "    .note{color:#94a3b8;font-size:12px;line-height:1.6;margin:12px 0 24px}\n"
    "    dl{display:grid;grid-template-columns:130px 1fr;gap:14px;border-top:1px solid rgba(255,255,255,0.08);"
    "padding-top:22px}\n"
    "    dt{color:#94a3b8;font-size:13px}\n"
    "    dd{margin:0;color:#fff;font-weight:700;font-size:13px;overflow-wrap:anywhere}\n"
    "    h2{font-size:16px;margin:32px 0 14px;color:#30b6f5;font-weight:700}\n"
    "    .photos{display:grid;grid-template-columns:1fr 1fr;gap:16px}\n"
    "    figure{margin:0;border:1px solid rgba(64,150,255,0.2);border-radius:12px;overflow:hidden;"
    "background:rgba(2,6,23,0.6)}\n"
    "    figure img,.no-photo{width:100%;height:250px;object-fit:contain;background:rgba(0,0,0,0.5);display:block}\n"
    "    .no-photo{display:grid;place-items:center;color:#64748b;font-size:13px}\n"
    "    figcaption{padding:10px 14px;font-size:12px;color:#94a3b8;border-top:1px solid rgba(64,150,255,0.15);"
    "background:rgba(2,6,23,0.8)}\n"
    "    footer{border-top:1px solid rgba(255,255,255,0.08);margin-top:28px;padding-top:16px;color:#64748b;"
    "font-size:11px;overflow-wrap:anywhere}\n"
    "    @media (max-width:560px){main{padding:24px}.photos{grid-template-columns:1fr}"
    "dl{grid-template-columns:95px 1fr}}\n"
    "    @media print{body{background:#fff;color:#000}main{background:#fff;box-shadow:none;border:none;"
    "backdrop-filter:none}h1,dd{color:#000}.code{color:#0066cc;text-shadow:none}.tag{color:#1b5e20;"
    "background:#e8f5e9;border-color:#a5d6a7;box-shadow:none}figure,figure img,.no-photo,figcaption"
    "{background:#f5f5f5}}\n"
    "</style></head><body><main><span class=\"tag\"><i></i> 本地备案档案卡</span><h1>{{serialNo}}</h1>"
    "<div class=\"code\">{{uasCode}}</div><p class=\"note\">本档案卡由 Vantor 本地登记软件导出保存，支持离线打开与"
    "真伪核查。</p><dl><dt>模块 SN</dt><dd>{{serialNo}}</dd><dt>FPV 编号</dt><dd>{{uasCode}}</dd><dt>机型</dt>"
    "<dd>{{modelName}}</dd><dt>登记人 / 备注</dt><dd>{{ownerName}}</dd><dt>登记时间</dt><dd>{{createdAt}}</dd>"
    "</dl>{{live}}<h2>登记照片</h2><div class=\"photos\">{{photos}}</div><footer>档案 ID：{{id}}</footer></main></body>"
    "</html>\n";

// Names the template may use; their order has no meaning. A new name also needs a source: unless
// render_record_card gets a branch for it, field_text looks it up as a string member of the
// record, and a missing member renders as nothing.
constexpr std::array<std::string_view, 8> kPlaceholders = {"serialNo",  "uasCode", "modelName", "ownerName",
                                                           "createdAt", "id",      "photos",    "live"};

// Every "{{" of the template opens a placeholder that is closed and known, so rendering needs no checks.
constexpr bool placeholders_are_known(std::string_view t) {
  // Each search resumes just past the previous opening braces, so the scan moves forward on every
  // turn and ends when no "{{" is left.
  for (std::size_t open = t.find("{{"); open != std::string_view::npos; open = t.find("{{", open + 2)) {
    const std::size_t close = t.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    // The length leaves out the two opening braces: for "{{id}}" with open at 10, close is 14 and
    // the name is the 14 - 10 - 2 = 2 characters from position 12.
    const std::string_view name = t.substr(open + 2, close - open - 2);
    if (std::find(kPlaceholders.begin(), kPlaceholders.end(), name) == kPlaceholders.end()) return false;
  }
  return true;
}
// A misspelt or unclosed placeholder stops the build here instead of reaching a rendered card.
static_assert(placeholders_are_known(kCardTemplate));

// Appends text so that it can stand in element content or in a quoted attribute. It works byte by
// byte in one pass, so an ampersand it writes is not escaped again, and UTF-8 multi-byte
// characters come through whole because none of their bytes equals one of these ASCII characters.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// The text shown for one field: the member when it is a non-empty string, the registration time in the station's
// local time; "—" for an empty optional text or time, nothing for the others.
std::string field_text(const RecordView& record, std::string_view name) {
  const std::string_view s = store::string_member(record, name);
  // Handled before the general non-empty case, which would otherwise print the stored UTC string
  // unconverted.
  if (name == "createdAt") return s.empty() ? "—" : format_local_datetime(s);
  if (!s.empty()) return std::string(s);
  if (name == "modelName" || name == "ownerName") return "—";
  return "";
}

// The served card's link to the live picture of its SN; a saved card (embedded photos) opens without the station,
// so it carries none.
std::string live_link(const RecordView& record, PhotoMode mode) {
  if (mode == PhotoMode::Embedded) return {};
  // The result skips append_escaped on its way into the card, so the serial number has to be
  // encoded here for both the query string and the href attribute. The four marks passed along are
  // the punctuation that RFC 3986 counts as unreserved.
  const std::string target = records::percent_encoded(store::string_member(record, "serialNo"), "-._~");
  return "<p class=\"note\"><a href=\"/realtime?target=" + target + "\" style=\"color:#30b6f5\">在实时态势中查看</a></p>";
}

}  // namespace

// Returns the whole document or an error, not a partial card. Fields come from the record passed
// in, so changes a caller made to it show up on the card; only the photos are read from the store,
// by id.
Result<std::string> render_record_card(store::RegistryStore& store, const RecordView& record, PhotoMode mode) {
  auto id_it = record.find("id");
  // Must come before get_ref below, which throws when the value is not a string. A numeric id such
  // as 12 is refused in the same way as a missing one.
  if (id_it == record.end() || !id_it->is_string()) return ApiError::bad_request("档案 ID 无效");
  // A reference into the record, not a copy; it holds as long as the record is left unchanged.
  const auto& id = id_it->get_ref<const std::string&>();

  std::string photos;
  // Slots count from 1, and the same number goes into the store lookup, the photo path and the
  // visible caption.
  for (int slot = 1; slot <= 2; ++slot) {
    VANTOR_ASSIGN(auto photo, store::get_photo(store, id, slot));
    const std::string n = std::to_string(slot);
    // An empty slot is no error. It still yields a figure, so the card has two cells in the photo
    // grid whatever was uploaded.
    if (!photo) {
      photos += "<figure><div class=\"no-photo\">未上传照片 " + n + "</div><figcaption>照片 " + n +
                "</figcaption></figure>";
      continue;
    }
    photos += "<figure><img src=\"";
    // Embedding puts the image bytes into the document as a data URL, about a third larger in
    // base64; linking leaves only a path that the browser has to fetch.
    if (mode == PhotoMode::Embedded) {
      photos += "data:";
      photos += photo->mime_type;
      photos += ";base64,";
      photos += base64_encode(photo->bytes);
    } else {
      photos += records::photo_path(id, slot);
    }
    photos += "\" alt=\"登记照片 " + n + "\"><figcaption>登记照片 " + n + "</figcaption></figure>";
  }

  std::string out;
  // Photos are built first so that their size, which can dwarf the template when embedded, is
  // known here. The extra 1024 bytes are room for the field texts; longer ones merely cause a
  // reallocation.
  out.reserve(kCardTemplate.size() + photos.size() + 1024);
  std::size_t pos = 0;
  // The search runs over the template and not over the output, so braces inside an inserted value
  // stay plain text.
  for (std::size_t open; (open = kCardTemplate.find("{{", pos)) != std::string_view::npos;) {
    out.append(kCardTemplate.substr(pos, open - pos));
    const std::size_t close = kCardTemplate.find("}}", open + 2);
    const std::string_view name = kCardTemplate.substr(open + 2, close - open - 2);
    // These two blocks contain tags, which append_escaped would turn into visible text.
    if (name == "photos") {
      out += photos;
    } else if (name == "live") {
      out += live_link(record, mode);
    } else {
      append_escaped(out, field_text(record, name));
    }
    pos = close + 2;
  }
  // The rest after the last placeholder, from the closing footer tag to the final line feed.
  out.append(kCardTemplate.substr(pos));
  return out;
}

}  // namespace vantor::archive
