/*
 * Sets up a registry store in a randomly named temporary directory for a test and deletes it
 * afterwards, and builds image payloads whose first bytes match a given subtype. Failures in setup
 * and in the query helpers throw, so a broken fixture stops the test.
 */
#include "temp_store.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "common/base64.h"
#include "common/random.h"

namespace vantor::store::testing {

TempStore::TempStore() {
  root_ = std::filesystem::temp_directory_path() / ("vantor-test-" + std::to_string(random_u64()));
  std::filesystem::create_directories(root_);
  auto opened = open_registry_store(root_);
  if (!opened.ok()) throw std::runtime_error("open_registry_store: " + opened.error().message);
  store_ = std::move(opened).value();
  // The store keeps a pointer to this object's own clock, so the object must stay where it is
  // while the store is used.
  store_.clock = &clock_;
}

TempStore::~TempStore() {
  // The old database is let go before its files are deleted.
  store_.db = Database();
  std::error_code ec;
  // Owner rights are added back in case a test took them away. The error codes keep the destructor
  // from throwing.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root_, ec);
}

std::int64_t TempStore::count(std::string_view sql) {
  auto r = query_row(store_.db, sql, {}, [](const Row& row) { return row.integer(0); });
  if (!r.ok() || !*r) throw std::runtime_error("count query failed: " + std::string(sql));
  return **r;
}

std::string TempStore::marker() {
  auto r = query_row(store_.db, "SELECT value FROM registry_meta WHERE key='archive_pending'", {},
                     [](const Row& row) { return row.text(0); });
  if (!r.ok()) throw std::runtime_error(r.error().message);
  return r->value_or("");
}

std::string image_bytes(std::string_view subtype, std::size_t size) {
  std::string head;
  if (subtype == "jpeg") head = "\xFF\xD8\xFF";
  else if (subtype == "png") head = std::string("\x89PNG\r\n\x1A\n", 8);
  else head = std::string("RIFF\0\0\0\0WEBP", 12);
  // A size below the signature length cuts it short: "png" with 7 gives seven of its eight bytes.
  std::string out = head.substr(0, std::min(head.size(), size));
  while (out.size() < size) out += static_cast<char>('a' + out.size() % 26);
  return out;
}

std::string data_url(std::string_view subtype, std::string_view bytes) {
  return "data:image/" + std::string(subtype) + ";base64," + base64_encode(bytes);
}

}  // namespace vantor::store::testing
