// What this connection last wrote (or found already correct) for each archive card, so that a synchronisation does
// not re-render and rewrite the cards of unchanged records. It lives in the connection's TEMP schema: it dies with
// the connection, never reaches the database file or its copy, and TEMP triggers drop a record's entry in the same
// transaction that changes one of its photos. Database thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/api_error.h"
#include "store/sqlite.h"

namespace vantor::store {

struct CardState {
  std::string fields;  // everything of the record that its card shows, except the photo bytes
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t inode = 0;
};

// Every remembered card, by record id. Creates the TEMP table and triggers on the connection's first call.
Result<std::unordered_map<std::string, CardState>> load_card_states(Database& db);

Result<void> save_card_state(Database& db, std::string_view id, const CardState& state);

Result<void> forget_card_state(Database& db, std::string_view id);

}  // namespace vantor::store
