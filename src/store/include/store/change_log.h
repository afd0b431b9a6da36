// Which records changed since the archive folder's last synchronisation on a connection, and the database copy
// brought up to date from them. Database thread only.
#pragma once

#include <filesystem>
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

// Brings `staging`, a copy of this register as of an earlier moment (made by backup_database or by this function),
// up to the register's present and flushes it to disk. The records in `changed` and their photos are replaced by the
// register's rows (rowids kept), every other table is copied whole, and the search index follows through the copy's
// own triggers: every table then holds what a backup_database now would give (the search index the same entries, in
// its own layout). `changed` must name every record that differs between the two moments; more does no harm.
// Returns false when `staging` is missing or is not a copy of the register's present schema (another schema, user or
// application version, not a database, unreadable); the caller then discards the file. An error leaves the file half-updated, to
// be discarded the same way. The connection must not be inside a transaction.
Result<bool> update_database_copy(RegistryStore& store, const std::filesystem::path& staging,
                                  const std::vector<std::string>& changed);

}  // namespace vantor::store
