// The registry request handler: maps a registry request onto the store, archive and export operations and builds
// the complete response. Free of Beast; runs on the database thread only, one request at a time.
#pragma once

#include <string>
#include <string_view>

#include "store/api_error.h"
#include "store/registry_request.h"
#include "store/registry_store.h"

namespace vantor::http {

// The registry's RegistryHandler. An exception escaping it (allocation, JSON) is answered Internal by the database
// thread, which also rolls back a transaction left open.
store::RegistryReply handle_registry_request(store::RegistryStore& store, const store::RegistryRequest& request);

// The record id named by a scanned QR text: "http://127.0.0.1:8787/r/{id}" or "http://localhost:8787/r/{id}"
// (scheme letters in any case, optional user information, query and fragment ignored). BadRequest
// "二维码内容不是有效网址", "二维码不是本机登记站生成的链接" or "本地登记链接格式无效" otherwise.
store::Result<std::string> qr_record_id(std::string_view text);

}  // namespace vantor::http
