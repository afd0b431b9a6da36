#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "records/station.h"
#include "store/sqlite.h"
#include "manifest.h"
#include "test_util.h"

namespace vantor::archive {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::KeptStore;
using testing::data_url;
using testing::image_bytes;
using testing::quoted;
using testing::read_file;
using testing::register_module;
using testing::run_command;

struct ArchiveFolder {
  fs::path root;
  fs::path folder() const { return archive_folder(root); }
  fs::path card(const std::string& id) const { return card_folder(root) / (id + ".html"); }
  fs::path copy() const { return folder() / "登记数据库.sqlite"; }
  fs::path previous() const { return folder() / "登记数据库.previous.sqlite"; }
  json index() const { return json::parse(read_file(folder() / "记录索引.json")); }
};

// Registers and synchronises the way the registry API does: {"record": view, "sync": outcome}.
struct Registered {
  json record;
  SyncOutcome sync;
};
Registered register_and_sync(KeptStore& t, const std::string& sn, json extra = json::object()) {
  json record = register_module(t.store(), sn, std::move(extra));
  return {std::move(record), t.keeper().sync_after_write(t.store())};
}

void expect_sync_ok(KeptStore& t) {
  auto r = t.keeper().sync_archive(t.store());
  ASSERT_TRUE(r.ok()) << r.error().message;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ArchiveSync, RegistrationWritesCardIndexReadmeAndCopy) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  Registered reply = register_and_sync(t, "ABC-123456", {{"photo1", data_url("jpeg", image_bytes("jpeg", 2000))}});
  const std::string id = reply.record["id"];

  EXPECT_EQ(reply.sync.status, ArchiveStatus::Synced);
  EXPECT_EQ(reply.sync.error, "");
  EXPECT_EQ(t.marker(), "");

  auto card = render_record_card(t.store(), reply.record, PhotoMode::Embedded);
  ASSERT_TRUE(card.ok());
  EXPECT_EQ(read_file(a.card(id)), *card);
  EXPECT_EQ(read_file(a.folder() / "使用说明.txt"),
            "Vantor 本地档案库\r\n档案卡包含照片，可离线打开。登记数据库.sqlite 为最新备份，previous 为上一次备份。\r\n");

  const std::string index_text = read_file(a.folder() / "记录索引.json");
  const json expected_index = json::array({records::public_record(reply.record)});
  EXPECT_EQ(index_text, expected_index.dump(2));
  EXPECT_FALSE(expected_index[0].contains("photo1"));

  // The copy is a sound SQLite database holding the record and its photo.
  auto [check, rc] = run_command("sqlite3 " + quoted(a.copy()) +
                                 " 'PRAGMA integrity_check;' 'SELECT COUNT(*) FROM records;' "
                                 "'SELECT length(image) FROM photos;'");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(check, "ok\n1\n2000\n");
  EXPECT_FALSE(fs::exists(a.folder() / "登记数据库.tmp.sqlite"));
  EXPECT_FALSE(fs::exists(a.previous()));  // nothing to keep on the first synchronisation
}

TEST(ArchiveSync, PreviousCopyIsTheOneBeforeAndGoesAfterADeletion) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  register_and_sync(t, "ABC-000001");
  const std::string first_copy = read_file(a.copy());
  Registered second = register_and_sync(t, "ABC-000002");
  EXPECT_EQ(read_file(a.previous()), first_copy);
  EXPECT_NE(read_file(a.copy()), first_copy);
  EXPECT_EQ(a.index().size(), 2u);

  const std::string id = second.record["id"];
  ASSERT_TRUE(store::delete_record(t.store(), id).ok());
  EXPECT_EQ(t.marker(), "delete");
  EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
  EXPECT_FALSE(fs::exists(a.card(id)));
  EXPECT_FALSE(fs::exists(a.previous()));
  ASSERT_EQ(a.index().size(), 1u);
  EXPECT_EQ(a.index()[0]["serialNo"], "ABC-000001");
  EXPECT_EQ(t.marker(), "");
}

TEST(ArchiveSync, OnlyCardsOfUnknownIdsAreRemoved) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  const std::string id = register_and_sync(t, "ABC-123456").record["id"];
  const fs::path cards = card_folder(t.root());
  const std::string orphan(36, 'a');
  for (const char* name : {"notes.html", "ABC.html", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.html", "x.txt"})
    std::ofstream(cards / name) << "keep";
  std::ofstream(cards / (orphan + ".html")) << "stale";
  std::ofstream(cards / (orphan + ".htm")) << "keep";
  expect_sync_ok(t);
  for (const char* name : {"notes.html", "ABC.html", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.html", "x.txt"})
    EXPECT_TRUE(fs::exists(cards / name)) << name;
  EXPECT_TRUE(fs::exists(cards / (orphan + ".htm")));
  EXPECT_FALSE(fs::exists(cards / (orphan + ".html")));
  EXPECT_TRUE(fs::exists(a.card(id)));
}

TEST(ArchiveSync, FailureLeavesMarkerAndWarningThenRecovers) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  // The archive folder path taken by a plain file: nothing can be written under it, even by root.
  std::ofstream(a.folder()) << "in the way";
  Registered reply = register_and_sync(t, "ABC-123456");
  EXPECT_EQ(reply.sync.status, ArchiveStatus::Pending);
  EXPECT_NE(reply.sync.error, "");
  EXPECT_EQ(t.marker(), "retain");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM records"), 1);  // the write itself stays

  fs::remove(a.folder());
  expect_sync_ok(t);
  EXPECT_EQ(t.marker(), "");
  EXPECT_TRUE(fs::exists(a.card(reply.record["id"])));
}

TEST(ArchiveSync, DeleteMarkerSurvivesFailuresUntilASyncCompletes) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  Registered first = register_and_sync(t, "ABC-000001", {{"photo1", data_url("png", image_bytes("png", 100))}});
  register_and_sync(t, "ABC-000002");
  ASSERT_TRUE(fs::exists(a.previous()));

  // Block the database copy only: its temporary name is a non-empty directory.
  fs::create_directories(a.folder() / "登记数据库.tmp.sqlite" / "x");
  ASSERT_TRUE(store::delete_photo(t.store(), first.record["id"].get<std::string>(), 1).ok());
  EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Pending);
  EXPECT_EQ(t.marker(), "delete");
  register_and_sync(t, "ABC-000003");  // fails again; a registration never weakens the marker
  EXPECT_EQ(t.marker(), "delete");
  EXPECT_TRUE(fs::exists(a.previous()));

  fs::remove_all(a.folder() / "登记数据库.tmp.sqlite");
  expect_sync_ok(t);
  EXPECT_EQ(t.marker(), "");
  EXPECT_FALSE(fs::exists(a.previous()));
  EXPECT_EQ(a.index().size(), 3u);
}

TEST(ArchiveSync, CorruptMarkerStopsBeforeWriting) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  ASSERT_TRUE(store::execute(t.store().db, "INSERT INTO registry_meta VALUES('archive_pending','maybe')").ok());
  auto r = t.keeper().sync_archive(t.store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), store::ApiError::internal("同步状态损坏"));
  EXPECT_FALSE(fs::exists(a.folder()));
}

TEST(ArchiveSync, StaleBackupTemporaryIsReplaced) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  fs::create_directories(a.folder());
  std::ofstream(a.folder() / "登记数据库.tmp.sqlite") << "half-written copy";
  register_and_sync(t, "ABC-123456");
  EXPECT_EQ(t.marker(), "");
  EXPECT_FALSE(fs::exists(a.folder() / "登记数据库.tmp.sqlite"));
  auto [check, rc] = run_command("sqlite3 " + quoted(a.copy()) + " 'PRAGMA integrity_check;'");
  EXPECT_EQ(check, "ok\n");
}

// Cards whose bytes would not change are left alone (same inode, same modification time); changed ones are
// replaced, whether the change came through the record's texts, its photos or the file on disk.
TEST(ArchiveSync, UnchangedCardsAreNotRewritten) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  const std::string a_id =
      register_and_sync(t, "ABC-000001", {{"photo1", data_url("png", image_bytes("png", 500))}}).record["id"];
  const std::string b_id = register_and_sync(t, "ABC-000002").record["id"];
  struct stat a_before = stat_of(a.card(a_id));
  struct stat b_before = stat_of(a.card(b_id));

  register_and_sync(t, "ABC-000003");
  EXPECT_EQ(stat_of(a.card(a_id)).st_ino, a_before.st_ino);
  EXPECT_EQ(stat_of(a.card(a_id)).st_mtim.tv_nsec, a_before.st_mtim.tv_nsec);

  // A photo replaced with one of the same size and type still reaches the card.
  std::string replacement = image_bytes("png", 500);
  replacement[400] = '#';
  auto replaced = store::update_record(t.store(), a_id, {{"photo1", data_url("png", replacement)}});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  // A texts-only change of another record.
  ASSERT_TRUE(store::update_record(t.store(), b_id, {{"ownerName", "张三"}}).ok());
  expect_sync_ok(t);
  for (const auto& id : {a_id, b_id}) {
    auto view = store::get_record(t.store(), id);
    ASSERT_TRUE(view.ok());
    auto card = render_record_card(t.store(), *view, PhotoMode::Embedded);
    EXPECT_EQ(read_file(a.card(id)), *card) << id;
  }
  EXPECT_NE(stat_of(a.card(a_id)).st_ino, a_before.st_ino);
  EXPECT_NE(stat_of(a.card(b_id)).st_ino, b_before.st_ino);

  // A card edited or removed behind the station's back is restored.
  const std::string good = read_file(a.card(b_id));
  std::ofstream(a.card(b_id)) << "tampered";
  fs::remove(a.card(a_id));
  expect_sync_ok(t);
  EXPECT_EQ(read_file(a.card(b_id)), good);
  EXPECT_TRUE(fs::exists(a.card(a_id)));

  // A new connection (a restart) checks the cards against their bytes and leaves correct ones in place.
  struct stat b_now = stat_of(a.card(b_id));
  auto reopened = store::open_registry_store(t.root());
  ASSERT_TRUE(reopened.ok());
  t.store() = std::move(*reopened);
  t.renew_keeper();
  expect_sync_ok(t);
  EXPECT_EQ(stat_of(a.card(b_id)).st_ino, b_now.st_ino);
}

// Every regular file under `dir`, by path relative to it.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return out;
}

// Every row of every table of a database file as text, rowids included, for comparing a copy with a backup. Left
// out: the archive marker (the copy is taken while the marker says whether the synchronisation keeps the previous
// copy, which depends on the writes before it) and the manifest's token (new with every synchronisation). A search
// index is compared by its entries (term and record rowid), not by its segments, whose layout depends on the order of
// the writes that built it.
std::string table_contents(const fs::path& file) {
  const fs::path script = file.string() + ".contents.sql";
  auto [tables, rc] = run_command("sqlite3 -readonly " + quoted(file) +
                                  " \"SELECT name FROM pragma_table_list WHERE schema='main' AND type='table' AND "
                                  "name NOT LIKE 'sqlite_%' ORDER BY name\"");
  EXPECT_EQ(rc, 0) << file;
  auto [indexes, rc2] = run_command("sqlite3 -readonly " + quoted(file) +
                                    " \"SELECT name FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL TABLE%fts5%' "
                                    "ORDER BY name\"");
  EXPECT_EQ(rc2, 0) << file;
  {
    std::ofstream out(script);
    out << ".mode quote\n";
    std::istringstream names(tables);
    for (std::string name; std::getline(names, name);) {
      out << "SELECT 'table " << name << "';\nSELECT rowid,* FROM \"" << name << "\"";
      if (name == "registry_meta") out << " WHERE key NOT IN ('archive_pending','archive_manifest')";
      out << " ORDER BY rowid;\n";
    }
    std::istringstream fts(indexes);
    for (std::string name; std::getline(fts, name);) {
      out << "SELECT 'index " << name << "';\nCREATE VIRTUAL TABLE temp.\"v_" << name << "\" USING fts5vocab(main,\""
          << name << "\",instance);\nSELECT * FROM temp.\"v_" << name << "\" ORDER BY 1,2,3,4;\n";
    }
  }
  auto [text, rc3] = run_command("sqlite3 -readonly " + quoted(file) + " < " + quoted(script));
  EXPECT_EQ(rc3, 0) << file;
  fs::remove(script);
  return text;
}

// The folder a synchronisation from scratch produces for the same database: the database is copied into a fresh
// data root, opened on a new connection and synchronised once. Every file must be identical, byte for byte; the
// database copies hold the same rows (their page layout depends on each file's history) and the previous copy
// exists exactly when the folder under test has one (it depends on what came before, not on the database).
void expect_matches_full_synchronisation(KeptStore& t, const std::string& step) {
  SCOPED_TRACE(step);
  static int n = 0;
  const fs::path root = t.root() / ("full-" + std::to_string(++n));
  fs::create_directories(store::registry_data_dir(root));
  ASSERT_TRUE(store::backup_database(t.store().db, store::registry_data_dir(root) / "registry.sqlite").ok());
  auto full = store::open_registry_store(root);
  ASSERT_TRUE(full.ok());
  ArchiveKeeper full_keeper(t.closing());
  ASSERT_TRUE(full_keeper.sync_archive(*full).ok());
  EXPECT_EQ(t.marker(), "");

  auto got = files_under(archive_folder(t.root()));
  auto want = files_under(archive_folder(root));
  const std::string copy = "登记数据库.sqlite";
  const std::string previous = "登记数据库.previous.sqlite";
  ASSERT_TRUE(got.contains(copy));
  EXPECT_TRUE(table_contents(archive_folder(t.root()) / copy) == table_contents(archive_folder(root) / copy));
  got.erase(copy);
  want.erase(copy);
  got.erase(previous);
  got.erase("档案卡/notes.html");  // placed by hand; never touched
  std::vector<std::string> got_names, want_names;
  for (const auto& [name, bytes] : got) got_names.push_back(name);
  for (const auto& [name, bytes] : want) want_names.push_back(name);
  ASSERT_EQ(got_names, want_names);
  for (const auto& [name, bytes] : want) EXPECT_TRUE(got[name] == bytes) << name << " differs";
}

// The folder kept in step write by write is the folder a synchronisation from scratch would write, after every
// kind of write and after hand-made changes to the card folder.
TEST(ArchiveSync, FolderAfterEachWriteEqualsAFullSynchronisation) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  auto synced = [&](const std::string& step) {
    EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced) << step;
    expect_matches_full_synchronisation(t, step);
  };
  auto id_of = [](const json& reply) { return reply["record"]["id"].get<std::string>(); };
  auto must = [](auto r) {
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return *std::move(r);
  };

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    t.clock().advance(i == 2 ? 0 : 1000);  // two records share a registration time
    json body = {{"serialNo", "EQ-00000" + std::to_string(i)}, {"ownerName", "登记人 <" + std::to_string(i) + ">&\""}};
    if (i % 2 == 0) body["photo1"] = data_url("png", image_bytes("png", 300 + i));
    if (i == 3) body["photo2"] = data_url("jpeg", image_bytes("jpeg", 400));
    ids.push_back(id_of(must(store::register_record(t.store(), body))));
    synced("register " + std::to_string(i));
  }
  must(store::register_record(t.store(), {{"serialNo", "EQ-000001"}, {"modelName", "再次登记"}}));
  synced("re-register a known SN");
  must(store::update_record(t.store(), ids[0], {{"ownerName", "改名"}, {"modelName", "M\t\u0001"}}));
  synced("edit texts");
  must(store::update_record(t.store(), ids[1], {{"photo2", data_url("webp", image_bytes("webp", 500))}}));
  synced("edit adds a photo");
  must(store::update_record(t.store(), ids[3], {{"photo1", nullptr}}));
  synced("edit deletes a photo");
  must(store::delete_photo(t.store(), ids[2], 1));
  synced("delete a photo");
  must(store::delete_record(t.store(), ids[1]));
  synced("delete a record");

  // Hand-made changes: a stray card named like a record, a card edited in place, a card removed, and files that
  // are not cards of the register.
  const fs::path cards = card_folder(t.root());
  std::ofstream(cards / (std::string(36, 'e') + ".html")) << "stray";
  std::ofstream(cards / (ids[0] + ".html")) << "edited by hand";
  fs::remove(cards / (ids[2] + ".html"));
  std::ofstream(cards / "notes.html") << "kept";
  must(store::register_record(t.store(), {{"serialNo", "EQ-000009"}}));
  synced("register after hand-made changes");
  EXPECT_EQ(read_file(cards / "notes.html"), "kept");

  // The archive folder removed by hand, then a synchronisation that fails half-way: the next ones still rebuild
  // everything.
  fs::remove_all(a.folder());
  must(store::update_record(t.store(), ids[3], {{"modelName", "文件夹已删除"}}));
  synced("edit after the archive folder was removed");
  fs::create_directories(a.folder() / "登记数据库.tmp.sqlite" / "x");
  must(store::delete_record(t.store(), ids[3]));
  EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Pending);
  fs::remove_all(a.folder() / "登记数据库.tmp.sqlite");
  std::ofstream(cards / (std::string(36, 'd') + ".html")) << "stray while out of step";
  must(store::register_record(t.store(), {{"serialNo", "EQ-000010"}}));
  synced("register after a failed synchronisation");

  const std::string copy_before = read_file(a.copy());
  must(store::update_record(t.store(), ids[2], {{"ownerName", "最后"}}));
  synced("edit after the last registration");
  EXPECT_EQ(read_file(a.previous()), copy_before);

  // Several changes in one synchronisation, one of them tied with an existing registration time.
  std::vector<std::string> batch;
  for (int i = 0; i < 3; ++i) {
    if (i != 1) t.clock().advance(1000);
    batch.push_back(id_of(must(store::register_record(t.store(), {{"serialNo", "EQ-10" + std::to_string(i)}}))));
  }
  must(store::delete_record(t.store(), ids[0]));
  must(store::update_record(t.store(), batch[0], {{"modelName", "同批修改"}}));
  synced("three registrations, a delete and an edit at once");

  // The index edited by hand in place, its size kept: the next index is not built from it.
  {
    std::fstream index(a.folder() / "记录索引.json", std::ios::in | std::ios::out | std::ios::binary);
    index.seekp(-8, std::ios::end);
    index.put('#');
  }
  must(store::update_record(t.store(), batch[2], {{"ownerName", "索引被改过"}}));
  synced("edit after the index was edited by hand");

  // Down to an empty register and back.
  std::vector<std::string> left;
  for (const auto& r : must(store::list_all_records(t.store(), ""))) left.push_back(r["id"].get<std::string>());
  for (const auto& id : left) must(store::delete_record(t.store(), id));
  synced("every record deleted");
  EXPECT_EQ(read_file(a.folder() / "记录索引.json"), "[]");
  must(store::register_record(t.store(), {{"serialNo", "EQ-LAST"}}));
  synced("a registration into an empty register");
}

// A hand edit that lands on a card right after the station renamed its own new version there is someone else's
// change: the next synchronisation puts the station's card back, whichever of the two came first.
TEST(ArchiveSync, AHandEditRacingTheStationsOwnRewriteIsNotTakenForIt) {
  KeptStore t;
  const std::string id = register_and_sync(t, "RACE-00001").record["id"];
  const fs::path cards = card_folder(t.root());
  const std::string name = id + ".html";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // The editor overwrites the card in place as soon as the station's rename of it is reported.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, cards.c_str(), IN_MOVED_TO), 0);
    std::thread editor([&] {
      alignas(struct inotify_event) char buf[4096];
      for (bool renamed = false; !renamed;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          if (ev->len > 0 && name == ev->name) renamed = true;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      std::ofstream(cards / name, std::ios::binary | std::ios::trunc) << "edited by hand " << round;
    });
    ASSERT_TRUE(store::update_record(t.store(), id, {{"ownerName", "第" + std::to_string(round) + "次"}}).ok());
    EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
    editor.join();
    ::close(fd);
    EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
    expect_matches_full_synchronisation(t, "after the racing edit");
  }
}

// A watch that reports dropped events (its queue overflowed) cannot say which cards changed: the next
// synchronisation checks every card, so a hand edit whose event was dropped is found too.
TEST(ArchiveSync, AWatchThatDroppedEventsMakesTheNextSynchronisationFull) {
  KeptStore t;
  const std::string id = register_and_sync(t, "DROP-00001").record["id"];
  register_and_sync(t, "DROP-00002");
  const fs::path cards = card_folder(t.root());
  const int queued = std::stoi(read_file("/proc/sys/fs/inotify/max_queued_events"));
  // Creating and removing a file gives at least two events a round that are never merged: the queue overflows.
  for (int i = 0; i <= queued; ++i) {
    const fs::path noise = cards / ("noise-" + std::to_string(i % 2) + ".txt");
    std::ofstream(noise) << i;
    fs::remove(noise);
  }
  std::ofstream(cards / (id + ".html"), std::ios::binary | std::ios::trunc) << "edited by hand, event dropped";
  EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
  expect_matches_full_synchronisation(t, "after the overflow");
}

// How many descriptors of this process are open on files of `folder` that have lost their last name.
int held_without_name(const fs::path& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/";
  int held = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)")) ++held;
  }
  return held;
}

// Occupies every thread of a pool until released.
class PoolBlocker {
 public:
  explicit PoolBlocker(BlockingPool& pool) {
    std::latch started(1);
    boost::asio::post(pool, [&started, released = released_.get_future()] {
      started.count_down();
      released.wait();
    });
    started.wait();
  }
  ~PoolBlocker() { release(); }
  void release() {
    if (!done_) released_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// The files whose last name a synchronisation takes (the replaced index and database copies) are closed by the
// keeper's pool, not by the synchronisation: while the pool's one thread is busy they stay open.
TEST(ArchiveSync, FreedFilesAreClosedOnTheKeepersPool) {
  KeptStore t;
  register_and_sync(t, "ABC-000001");
  {
    PoolBlocker busy(t.closing());
    for (const char* sn : {"ABC-000002", "ABC-000003"})
      EXPECT_EQ(register_and_sync(t, sn).sync.status, ArchiveStatus::Synced);
    EXPECT_GE(held_without_name(archive_folder(t.root())), 2);
  }
  for (int i = 0; i < 3000 && held_without_name(archive_folder(t.root())) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held_without_name(archive_folder(t.root())), 0);
}

// A pool that stops with closes still queued closes those files as it goes; the keeper goes before it.
TEST(ArchiveSync, ClosesQueuedWhenThePoolStopsStillHappen) {
  KeptStore t;
  std::optional<BlockingPool> pool(std::in_place, 1);
  std::optional<ArchiveKeeper> keeper(std::in_place, *pool);
  ASSERT_TRUE(keeper->sync_archive(t.store()).ok());
  PoolBlocker busy(*pool);
  for (const char* sn : {"ABC-000001", "ABC-000002"}) {
    register_module(t.store(), sn);
    EXPECT_EQ(keeper->sync_after_write(t.store()).status, ArchiveStatus::Synced);
  }
  EXPECT_GE(held_without_name(archive_folder(t.root())), 2);
  pool->stop();
  busy.release();
  pool->join();
  keeper.reset();
  pool.reset();
  EXPECT_EQ(held_without_name(archive_folder(t.root())), 0);
}

// A stop and a start of the station: the register on a new connection.
void restart(KeptStore& t) {
  auto reopened = store::open_registry_store(t.root());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  t.store() = std::move(*reopened);
  t.renew_keeper();
}

// The names of the files in `dir` that were opened while `f` ran.
template <class F>
std::set<std::string> opened_during(const fs::path& dir, F f) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
  f();
  std::set<std::string> names;
  alignas(struct inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (ev->len > 0) names.insert(ev->name);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return names;
}

// Rewrites a file in place with other bytes of the same size; with `keep_mtime`, restores its modification time
// afterwards as `touch -r` would.
void edit_in_place(const fs::path& file, bool keep_mtime) {
  const struct stat before = stat_of(file);
  std::string bytes = read_file(file);
  ASSERT_GT(bytes.size(), 10u);
  bytes[bytes.size() - 10] ^= 0x20;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  if (keep_mtime) {
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  ASSERT_EQ(stat_of(file).st_size, before.st_size);
}

struct StartUpFixture {
  KeptStore t;
  ArchiveFolder a{t.root()};
  std::vector<std::string> ids;
  StartUpFixture() {
    for (int i = 0; i < 6; ++i) {
      t.clock().advance(1000);
      json extra = {{"ownerName", "登记人 " + std::to_string(i)}};
      if (i % 2 == 0) extra["photo1"] = data_url("png", image_bytes("png", 300 + i));
      ids.push_back(register_module(t.store(), "START-0000" + std::to_string(i), extra)["id"]);
      EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
    }
  }
};

// Hand edits made while the station was stopped are all found by the start-up check, which reads only the files
// whose identity changed: the folder afterwards is what a full synchronisation gives. A start-up with nothing
// changed writes nothing, not even a new database copy.
TEST(ArchiveStartUp, ReadsOnlyWhatChangedWhileStopped) {
  StartUpFixture f;
  KeptStore& t = f.t;
  const auto& ids = f.ids;
  const fs::path cards = card_folder(t.root());
  auto card = [&](int i) { return cards / (ids[i] + ".html"); };
  const struct stat copy_before = stat_of(f.a.copy());
  const std::string previous_before = read_file(f.a.previous());

  restart(t);
  edit_in_place(card(0), false);  // same size, new modification time
  edit_in_place(card(1), true);   // same size and modification time: only the change time tells
  {
    // Replaced by rename with a file of the same size and modification time: a new inode.
    const struct stat before = stat_of(card(2));
    std::string bytes = read_file(card(2));
    bytes[bytes.size() - 10] ^= 0x20;
    std::ofstream(cards / "editor.swp", std::ios::binary) << bytes;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cards / "editor.swp").c_str(), times, 0), 0);
    fs::rename(cards / "editor.swp", card(2));
  }
  fs::remove(card(3));
  std::ofstream(cards / (std::string(36, 'e') + ".html")) << "stray";
  std::ofstream(cards / "notes.html") << "kept";
  edit_in_place(f.a.folder() / "记录索引.json", true);

  const auto opened = opened_during(cards, [&] { ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok()); });
  for (int i : {4, 5}) EXPECT_FALSE(opened.contains(ids[i] + ".html")) << "unchanged card " << i << " was read";
  expect_matches_full_synchronisation(t, "start-up after hand edits");
  EXPECT_EQ(read_file(cards / "notes.html"), "kept");
  // The register did not change: its copy stays, and so does the one before it.
  EXPECT_EQ(stat_of(f.a.copy()).st_ino, copy_before.st_ino);
  EXPECT_EQ(read_file(f.a.previous()), previous_before);

  restart(t);
  const std::string manifest = read_file(store::registry_data_dir(t.root()) / "archive-manifest.txt");
  const auto opened_again = opened_during(cards, [&] { ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok()); });
  EXPECT_TRUE(opened_again.empty()) << *opened_again.begin();
  EXPECT_EQ(read_file(store::registry_data_dir(t.root()) / "archive-manifest.txt"), manifest);
  EXPECT_EQ(t.marker(), "");

  // A schema changed while stopped (a newer station's schema batch): a new copy; the cards are still trusted.
  restart(t);
  ASSERT_TRUE(store::execute(t.store().db, "CREATE TABLE newer_station(x)").ok());
  const ino_t copy_now = stat_of(f.a.copy()).st_ino;
  const auto opened_after_schema = opened_during(cards, [&] { ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok()); });
  EXPECT_TRUE(opened_after_schema.empty()) << *opened_after_schema.begin();
  EXPECT_NE(stat_of(f.a.copy()).st_ino, copy_now);
  expect_matches_full_synchronisation(t, "start-up after a schema change");

  // The connection is in step: the next write synchronises only what it changed.
  ASSERT_TRUE(store::update_record(t.store(), ids[5], {{"ownerName", "启动后修改"}}).ok());
  const auto opened_by_write = opened_during(cards, [&] {
    EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
  });
  EXPECT_FALSE(opened_by_write.contains(ids[4] + ".html"));
  expect_matches_full_synchronisation(t, "a write after the start-up");
}

fs::path manifest_of(KeptStore& t) { return detail::manifest_path(t.root()); }

// Appends to the manifest a well-formed record of `card` as it is now, under the manifest's own token: were the
// manifest trusted, the card would not be read.
void vouch_for(const fs::path& manifest, const std::string& id, const fs::path& card) {
  std::string text = read_file(manifest);
  const auto state = detail::parse_manifest(text);
  ASSERT_TRUE(state.has_value());
  const detail::ManifestSync sync = state->sync;
  detail::ManifestText out(text, state->checksum);
  out.card(id, detail::identity_at(card));
  out.sync(sync);
  std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
}

// Whenever the manifest cannot speak for the folder the start-up check is the full one: every card is read and a new
// database copy is taken. A hand edit the manifest vouches for shows that no file was trusted; the first case shows
// that such a manifest would be trusted.
TEST(ArchiveStartUp, AMissingDamagedOrForeignManifestMeansTheFullCheck) {
  struct Case {
    const char* name;
    std::function<void(KeptStore&, const fs::path& manifest)> spoil;
  };
  auto rewrite = [](const fs::path& p, auto change) {
    std::string text = read_file(p);
    change(text);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  // The last line, which is the sync record.
  auto last_line_at = [](const std::string& s) { return s.rfind('\n', s.size() - 2) + 1; };
  const std::vector<Case> cases = {
      {"nothing spoiled (the manifest is trusted)", [](KeptStore&, const fs::path&) {}},
      {"missing", [](KeptStore&, const fs::path& m) { fs::remove(m); }},
      {"a byte changed", [&](KeptStore&, const fs::path& m) { rewrite(m, [](std::string& s) { s[s.size() / 2] ^= 1; }); }},
      {"truncated", [&](KeptStore&, const fs::path& m) { rewrite(m, [](std::string& s) { s.resize(s.size() - 30); }); }},
      {"an append torn inside its last record",
       [&](KeptStore&, const fs::path& m) {
         rewrite(m, [&](std::string& s) { s.resize(last_line_at(s) + 20); });
       }},
      {"an append without its sync record",
       [&](KeptStore&, const fs::path& m) { rewrite(m, [&](std::string& s) { s.resize(last_line_at(s)); }); }},
      {"zeros after the last record",
       [&](KeptStore&, const fs::path& m) { rewrite(m, [](std::string& s) { s.append(512, '\0'); }); }},
      {"another version",
       [&](KeptStore&, const fs::path& m) { rewrite(m, [](std::string& s) { s.replace(0, 25, "vantor archive manifest 1"); }); }},
      {"empty", [&](KeptStore&, const fs::path& m) { rewrite(m, [](std::string& s) { s.clear(); }); }},
      {"another register's token",
       [](KeptStore& t, const fs::path&) {
         ASSERT_TRUE(store::execute(t.store().db, "UPDATE registry_meta SET value='0123456789abcdef0123456789abcdef' "
                                                  "WHERE key='archive_manifest'").ok());
       }},
      {"no token in the register",
       [](KeptStore& t, const fs::path&) {
         ASSERT_TRUE(store::execute(t.store().db, "DELETE FROM registry_meta WHERE key='archive_manifest'").ok());
       }},
      {"marker set", [](KeptStore& t, const fs::path&) { ASSERT_TRUE(store::mark_archive_pending(t.store().db, true).ok()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool trusted = &c == &cases.front();
    StartUpFixture f;
    KeptStore& t = f.t;
    const fs::path card = card_folder(t.root()) / (f.ids[4] + ".html");
    const ino_t copy_before = stat_of(f.a.copy()).st_ino;
    restart(t);
    edit_in_place(card, true);
    vouch_for(manifest_of(t), f.ids[4], card);
    c.spoil(t, manifest_of(t));
    const auto opened = opened_during(card_folder(t.root()), [&] { ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok()); });
    if (trusted) {
      EXPECT_TRUE(opened.empty()) << *opened.begin();
      EXPECT_EQ(stat_of(f.a.copy()).st_ino, copy_before);
      continue;
    }
    for (const auto& id : f.ids) EXPECT_TRUE(opened.contains(id + ".html")) << id;
    EXPECT_NE(stat_of(f.a.copy()).st_ino, copy_before);
    expect_matches_full_synchronisation(t, c.name);
  }
}

// Writes after a start from the manifest append to it and now and then write it afresh; after each, a stop and a
// start read no card, and the folder is what a full synchronisation gives. The first write after such a start
// splices the index it did not write itself.
TEST(ArchiveStartUp, WritesAppendToTheManifestAndCompactIt) {
  StartUpFixture f;
  KeptStore& t = f.t;
  restart(t);
  ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok());
  ASSERT_TRUE(store::update_record(t.store(), f.ids[2], {{"ownerName", "启动后第一次修改"}}).ok());
  EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
  expect_matches_full_synchronisation(t, "the first write after a start from the manifest");

  std::set<ino_t> manifests = {stat_of(manifest_of(t)).st_ino};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    t.clock().advance(1000);
    if (i % 3 == 0) {
      f.ids.push_back(register_module(t.store(), "APPEND-000" + std::to_string(i))["id"]);
    } else if (i % 3 == 1) {
      ASSERT_TRUE(store::update_record(t.store(), f.ids[i % f.ids.size()], {{"modelName", "改 " + std::to_string(i)}}).ok());
    } else {
      ASSERT_TRUE(store::delete_record(t.store(), f.ids[i]).ok());
    }
    EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced);
    const std::string text = read_file(manifest_of(t));
    const auto state = detail::parse_manifest(text);
    ASSERT_TRUE(state.has_value());
    EXPECT_LE(text.size(), 2 * state->compacted_size);
    manifests.insert(stat_of(manifest_of(t)).st_ino);

    restart(t);
    const auto opened = opened_during(card_folder(t.root()), [&] { ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok()); });
    EXPECT_TRUE(opened.empty()) << *opened.begin();
    expect_matches_full_synchronisation(t, "a start after appends");
  }
  EXPECT_GE(manifests.size(), 2u) << "never written afresh";
}

// A backup of the register as it is now: what the copy must hold.
std::string register_contents(KeptStore& t) {
  static int n = 0;
  const fs::path file = t.root() / ("snapshot-" + std::to_string(++n) + ".sqlite");
  EXPECT_TRUE(store::backup_database(t.store().db, file).ok());
  std::string text = table_contents(file);
  fs::remove(file);
  return text;
}

// Runs `sync` and tells whether the copy it left is the previous copy brought up to date (the same file) rather than
// a new backup. The previous copy is held open meanwhile, so that its inode number cannot pass to a new file.
template <class F>
bool copy_staged_from_previous(const ArchiveFolder& a, F sync) {
  const int held = ::open(a.previous().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat before {};
  if (held >= 0) {
    EXPECT_EQ(::fstat(held, &before), 0);
  }
  sync();
  const bool same = held >= 0 && stat_of(a.copy()).st_ino == before.st_ino;
  if (held >= 0) ::close(held);
  return same;
}

// After every kind of write, the copy holds exactly what a backup of the register gives and the previous copy what
// the one before gave. From the third synchronisation on a connection, the copy is the previous copy brought up to
// date (its inode moves from the previous name to the copy's), not a new backup.
TEST(ArchiveSync, IncrementalCopiesEqualABackupAtEachMoment) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  auto must = [](auto r) {
    if (!r.ok()) throw std::runtime_error(r.error().message);
    return *std::move(r);
  };
  std::string last_contents;
  auto synced = [&](const std::string& what, bool incremental) {
    SCOPED_TRACE(what);
    EXPECT_EQ(copy_staged_from_previous(
                  a, [&] { EXPECT_EQ(t.keeper().sync_after_write(t.store()).status, ArchiveStatus::Synced); }),
              incremental);
    const std::string now = register_contents(t);
    EXPECT_TRUE(table_contents(a.copy()) == now);
    if (!last_contents.empty() && fs::exists(a.previous())) {
      EXPECT_TRUE(table_contents(a.previous()) == last_contents);
    }
    auto [check, rc] = run_command("sqlite3 -readonly " + quoted(a.copy()) + " 'PRAGMA integrity_check;'");
    EXPECT_EQ(check, "ok\n");
    EXPECT_FALSE(fs::exists(a.folder() / "登记数据库.tmp.sqlite"));
    last_contents = now;
  };
  auto id_of = [](const json& reply) { return reply["record"]["id"].get<std::string>(); };

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    t.clock().advance(1000);
    json body = {{"serialNo", "INC-0000" + std::to_string(i)}, {"modelName", "机型 " + std::to_string(i)}};
    if (i != 1) body["photo1"] = data_url("jpeg", image_bytes("jpeg", 20000 + i));
    if (i == 3) body["photo2"] = data_url("png", image_bytes("png", 30000));
    ids.push_back(id_of(must(store::register_record(t.store(), body))));
    synced("register " + std::to_string(i), i >= 2);
  }
  must(store::update_record(t.store(), ids[0], {{"ownerName", "改名"}}));
  synced("edit texts", true);
  must(store::update_record(t.store(), ids[1], {{"photo2", data_url("webp", image_bytes("webp", 500))}}));
  synced("add a photo", true);
  must(store::update_record(t.store(), ids[3], {{"photo1", data_url("png", image_bytes("png", 700))}}));
  synced("replace a photo", true);
  // A deletion removes the previous copy: the synchronisation after it has none to stage and takes a backup.
  must(store::delete_photo(t.store(), ids[2], 1));
  synced("delete a photo", true);
  EXPECT_FALSE(fs::exists(a.previous()));
  must(store::register_record(t.store(), {{"serialNo", "INC-00002"}, {"modelName", "再次登记"}}));
  synced("re-register a known serial number", false);
  must(store::delete_record(t.store(), ids[1]));
  synced("delete a record", true);
  EXPECT_EQ(read_file(a.copy()).find("INC-00001"), std::string::npos) << "the deleted record's bytes are gone";
  must(store::register_record(t.store(), {{"serialNo", "INC-00001"}}));
  synced("register after a deletion", false);
  // Several writes in one synchronisation: a registration, a deletion and an edit.
  must(store::register_record(t.store(),
                              {{"serialNo", "INC-00005"}, {"photo2", data_url("png", image_bytes("png", 900))}}));
  must(store::delete_photo(t.store(), ids[3], 2));
  must(store::update_record(t.store(), ids[0], {{"modelName", "同批修改"}}));
  synced("three writes at once", true);
  must(store::update_record(t.store(), ids[3], {{"modelName", "之后"}}));
  synced("edit after that", false);
  must(store::update_record(t.store(), ids[3], {{"ownerName", "最后"}}));
  synced("the last edit", true);
}

// The incremental copy is not taken, and the full backup is, when the previous copy is not the one this connection
// left (missing, replaced, damaged), when the schema changed, and on the first two synchronisations after a start.
TEST(ArchiveSync, CopiesFallBackToAFullBackup) {
  struct Case {
    const char* name;
    std::function<void(KeptStore&, const ArchiveFolder&)> change;
  };
  const std::vector<Case> cases = {
      {"previous copy missing", [](KeptStore&, const ArchiveFolder& a) { fs::remove(a.previous()); }},
      {"previous copy replaced by a copy of the copy",
       [](KeptStore&, const ArchiveFolder& a) {
         fs::remove(a.previous());
         fs::copy_file(a.copy(), a.previous());
       }},
      {"previous copy damaged in place",
       [](KeptStore&, const ArchiveFolder& a) {
         std::fstream f(a.previous(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f << "not a database any more";
       }},
      {"copy replaced",
       [](KeptStore&, const ArchiveFolder& a) {
         fs::copy_file(a.previous(), a.copy(), fs::copy_options::overwrite_existing);
       }},
      {"schema changed",
       [](KeptStore& t, const ArchiveFolder&) {
         ASSERT_TRUE(store::execute(t.store().db, "CREATE INDEX records_by_owner ON records(owner_name)").ok());
       }},
      {"restart", [](KeptStore& t, const ArchiveFolder&) { restart(t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptStore t;
    ArchiveFolder a{t.root()};
    for (int i = 0; i < 3; ++i) register_and_sync(t, "FALL-0000" + std::to_string(i));
    ASSERT_TRUE(copy_staged_from_previous(a, [&] { register_and_sync(t, "FALL-00003"); }))
        << "the normal case is incremental";

    c.change(t, a);
    EXPECT_FALSE(copy_staged_from_previous(
        a, [&] { EXPECT_EQ(register_and_sync(t, "FALL-00004").sync.status, ArchiveStatus::Synced); }));
    EXPECT_TRUE(table_contents(a.copy()) == register_contents(t));
    EXPECT_FALSE(fs::exists(a.folder() / "登记数据库.tmp.sqlite"));
  }
}

// A crash while the previous copy is being brought up to date leaves the copy as it was, no previous copy and a
// half-written staging file. The next start replaces the staging file with a full backup and keeps the copy it
// found as the previous one.
TEST(ArchiveStartUp, ACrashDuringTheIncrementalCopyLeavesReadableCopies) {
  KeptStore t;
  ArchiveFolder a{t.root()};
  for (int i = 0; i < 3; ++i)
    register_and_sync(t, "CRASH-0000" + std::to_string(i), {{"photo1", data_url("jpeg", image_bytes("jpeg", 50000))}});
  register_module(t.store(), "CRASH-00003");
  const std::string copy_before = read_file(a.copy());
  // What the incremental copy leaves when killed half-way: the previous copy moved to the staging name and cut off.
  fs::rename(a.previous(), a.folder() / "登记数据库.tmp.sqlite");
  fs::resize_file(a.folder() / "登记数据库.tmp.sqlite", fs::file_size(a.folder() / "登记数据库.tmp.sqlite") / 2);
  EXPECT_EQ(store::records_in_copy(a.copy()), 3u);

  restart(t);
  ASSERT_TRUE(t.keeper().sync_archive_at_start(t.store()).ok());
  EXPECT_FALSE(fs::exists(a.folder() / "登记数据库.tmp.sqlite"));
  EXPECT_EQ(read_file(a.previous()), copy_before);
  EXPECT_TRUE(table_contents(a.copy()) == register_contents(t));
  EXPECT_EQ(store::records_in_copy(a.copy()), 4u);
}

TEST(WriteFileAtomically, TemporaryNameAndFailures) {
  KeptStore t;
  const fs::path dir = t.root() / "w";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    const char* temp;
  };
  for (const Case& c : {Case{"记录索引.json", "记录索引.tmp"}, Case{"plain", "plain.tmp"},
                        Case{"登记数据库.previous.sqlite", "登记数据库.previous.tmp"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomically(dir / c.name, "one").ok());
    ASSERT_TRUE(write_file_atomically(dir / c.name, "two").ok());
    EXPECT_EQ(read_file(dir / c.name), "two");
    EXPECT_FALSE(fs::exists(dir / c.temp));
  }

  // A rename that cannot replace its target fails and leaves the temporary file.
  fs::create_directories(dir / "busy.json" / "inside");
  auto r = write_file_atomically(dir / "busy.json", "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, store::ApiError::Kind::Internal);
  EXPECT_EQ(read_file(dir / "busy.tmp"), "data");

  // A missing folder fails before anything is written.
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "x.json", "data").ok());
}

}  // namespace
}  // namespace vantor::archive
