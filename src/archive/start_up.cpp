#include <optional>
#include <string>
#include <system_error>

#include "archive/archive.h"

namespace vantor::archive {

namespace fs = std::filesystem;

std::variant<store::RegistryStore, ApiError, LostRegister> open_register_at_start(const fs::path& data_root) {
  // After every record was deleted through the station the copy is empty too, and a register whose deletions have
  // not reached the archive yet carries the marker.
  const fs::path data_dir = store::registry_data_dir(data_root);
  const fs::path register_file = data_dir / "registry.sqlite";
  std::error_code ec;
  const bool register_existed = fs::exists(fs::symlink_status(register_file, ec));
  // Read only when the register holds no records, so that a normal start never reads the copy.
  std::optional<fs::path> lost_copy;
  const auto find_lost_copy = [&] {
    for (const auto& copy : database_copies(data_root)) {
      if (const auto records = store::records_in_copy(copy)) {
        if (*records > 0) lost_copy = copy;
        return lost_copy.has_value();
      }
    }
    return false;
  };
  const auto lost_register = [&] {
    return LostRegister{"登记数据库 registry/data/registry.sqlite " +
                        std::string(register_existed ? "中没有档案" : "不存在") +
                        "，但档案库中的数据库副本仍有档案：" + lost_copy->string() +
                        "。请将该副本复制为 registry/data/registry.sqlite 后重新启动；若要建立新的登记库，"
                        "请先将档案库文件夹移到别处"};
  };
  // Without the earlier version's records file nothing could fill a new or 0-byte register: refuse before opening it.
  const bool register_blank = !register_existed || fs::file_size(register_file, ec) == 0;
  if (register_blank && !fs::exists(fs::symlink_status(data_dir / "records.json", ec)) && find_lost_copy())
    return lost_register();

  auto store = store::open_registry_store(data_root);
  if (!store.ok()) return std::move(store).error();
  auto records = store::count_records(store.value());
  if (!records.ok()) return std::move(records).error();
  auto pending = store::read_archive_pending(store.value().db);
  if (!pending.ok()) return std::move(pending).error();
  if (*records == 0 && *pending == store::ArchivePending::None && (lost_copy || find_lost_copy())) {
    store = ApiError::internal("closed");  // closes the register before a new one is removed
    if (!register_existed)
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(register_file.string() + suffix, ec);
    return lost_register();
  }
  return std::move(store).value();
}

}  // namespace vantor::archive
