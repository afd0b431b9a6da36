// Which records changed since the archive folder's last synchronisation on a connection. Database thread only.
#pragma once

#include <string>
#include <vector>

#include "store/api_error.h"
#include "store/registry_store.h"

namespace vantor::store {

// Starts logging the ids of records whose card may change (a record or one of its photos inserted, updated or
// deleted), in the same transaction as the change, from now on and for as long as the connection lives. The log
// never reaches the database file or its copies, and a rolled-back write leaves no entry. Idempotent.
Result<void> track_record_changes(RegistryStore& store);

// The records changed since the last synchronisation (or since tracking began), each id once, in no set order.
// REQUIRES: track_record_changes succeeded on this connection.
Result<std::vector<std::string>> records_changed_since_sync(RegistryStore& store);

// Empties the log: a synchronisation has completed.
Result<void> clear_record_changes(RegistryStore& store);

}  // namespace vantor::store
