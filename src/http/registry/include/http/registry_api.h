// The registry service: every request that no route of the table took. Maps each request onto a typed call on the
// store, run on the database thread, and builds the reply on the caller's thread. Free of Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/reply.h"
#include "store/api_error.h"
#include "store/database_thread.h"

namespace vantor::http {

// The one path that a page of another origin may reach: the companion tool's QR resolve.
bool open_to_other_origins(std::string_view path);

// The one path whose POST may come without a body (the archive retry); every other POST and PATCH body must be JSON.
bool allows_empty_body(std::string_view path);

// Answers one registry request that passed the guard and the body checks. Runs on the caller's executor; the store
// work runs on the database thread behind `database`.
boost::asio::awaitable<RegistryReply> handle_registry_request(store::DatabaseChannel& database,
                                                              RegistryRequest request);

// "数据已保存，档案或备份同步失败，请重试 /api/archive/retry": the warning of a write whose synchronisation failed.
extern const char* const kWriteSyncWarning;

// The record id named by a scanned QR text: "http://127.0.0.1:8787/r/{id}" or "http://localhost:8787/r/{id}"
// (scheme letters in any case, optional user information, query and fragment ignored). BadRequest
// "二维码内容不是有效网址", "二维码不是本机登记站生成的链接" or "本地登记链接格式无效" otherwise.
store::Result<std::string> qr_record_id(std::string_view text);

}  // namespace vantor::http
