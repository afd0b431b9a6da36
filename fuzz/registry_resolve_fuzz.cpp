// The QR resolution of a scanned text (GET /api/resolve?url=...): the record id of a link this station printed,
// or one of the three refusals. Properties: an accepted text names a valid record id that the canonical link
// also resolves to; the fragment never matters; the query parameter's form decoding feeds the same function.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "registry/registry_api.h"
#include "http/request.h"
#include "store/registry_store.h"

using namespace vantor;

namespace {

bool is_known_refusal(const store::ApiError& e) {
  return e.kind == store::ApiError::Kind::BadRequest &&
         (e.message == "二维码内容不是有效网址" || e.message == "二维码不是本机登记站生成的链接" ||
          e.message == "本地登记链接格式无效");
}

void resolve(std::string_view text) {
  const auto id = registry::qr_record_id(text);
  if (!id.ok()) {
    FUZZ_CHECK(is_known_refusal(id.error()));
  } else {
    FUZZ_CHECK(store::is_record_id(id.value()));
    const auto canonical = registry::qr_record_id("http://127.0.0.1:8787/r/" + id.value());
    FUZZ_CHECK(canonical.ok() && canonical.value() == id.value());
  }
  if (text.find('#') == std::string_view::npos) {
    const auto with_fragment = registry::qr_record_id(std::string(text) + "#/r/0");
    FUZZ_CHECK(with_fragment.ok() == id.ok());
    if (id.ok()) FUZZ_CHECK(with_fragment.value() == id.value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  resolve(text);
  // The same bytes as the raw query of the request: the url parameter after form decoding.
  const auto query = http::decode_query(text);
  if (const auto it = query.find("url"); it != query.end()) resolve(it->second);
  return 0;
}
