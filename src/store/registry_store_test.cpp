/*
 * Checks the registry store against real SQLite files under the system temp directory. The
 * LegacyOpen tests put JSON files into a fresh root, open the store there, and then query the
 * database to see what the one-time import and the archive marker left behind. Other tests in the
 * same fixture cover the read-only connection, backups, error codes and rollback of transactions.
 * The DatabaseThread and DatabaseChannel tests move an opened store into a thread, so from then on
 * the test reaches it only through jobs sent over the channel. In those tests the thread has to be
 * joined before the root is deleted.
 */
#include "store/registry_store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "store/database_thread.h"
#include "store/records.h"

namespace vantor::store {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root directory. Stores are locals of the test body, so they are
// destroyed before TearDown deletes the files under them.
class LegacyOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs going on at the same time, and the test name separates
    // tests within one run.
    root_ = fs::temp_directory_path() / ("store-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut short may have left a directory of the same
    // name.
    fs::remove_all(root_);
    // write() does not create directories and does not report a failed open, so the data directory
    // has to exist first.
    fs::create_directories(root_ / "registry/data");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces a file of the same name. Binary mode keeps the bytes as given, which matters for the
  // cases that begin with a byte-order mark.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "registry/data" / name, std::ios::binary) << text;
  }
  // Returns -1 for a failed query or a missing row, a value that COUNT(*) cannot produce. The
  // result wraps an optional, hence the two dereferences.
  static std::int64_t count(RegistryStore& s, const char* sql) {
    auto r = query_row(s.db, sql, {}, [](const Row& row) { return row.integer(0); });
    return r.ok() && *r ? **r : -1;
  }
  // Returns "" when the row is absent and also when the query fails. read_archive_pending() tells
  // these two apart.
  static std::string marker(RegistryStore& s) {
    auto r = query_row(s.db, "SELECT value FROM registry_meta WHERE key='archive_pending'", {},
                       [](const Row& row) { return row.text(0); });
    return r.ok() && *r ? **r : "";
  }
  // Builds one record in object form. id_digit must be a single character: "1" gives an id of
  // thirty-six 1s and the code FPV12345671. extra goes in just before the closing brace, so it has
  // to start with a comma.
  static std::string record(const std::string& id_digit, const std::string& sn, const std::string& extra = "") {
    return R"({"id":")" + std::string(36, id_digit[0]) + R"(","serialNo":")" + sn + R"(","uasCode":"FPV1234567)" +
           id_digit + R"(","createdAt":"2026-05-01T08:30:00+08:00")" + extra + "}";
  }

  fs::path root_;
};

TEST_F(LegacyOpen, FirstStartCreatesTheDatabase) {
  // Undoes SetUp's directories, so that the open has to create the whole path itself.
  fs::remove_all(root_);
  auto s = open_registry_store(root_);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE(fs::exists(root_ / "registry/data/registry.sqlite"));
  // The import is marked as done even though there was no records.json to read.
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM registry_meta WHERE key='legacy_import_done'"), 1);
  EXPECT_EQ(marker(*s), "");
  auto pending = read_archive_pending(s->db);
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(*pending, ArchivePending::None);
}

TEST_F(LegacyOpen, AnOlderDatabaseFileGainsTheSerialNumberIndex) {
  {
    // A file written before the index existed: the earlier schema and a record in it.
    auto old = Database::open((root_ / "registry/data/registry.sqlite").string());
    ASSERT_TRUE(old.ok()) << old.error().message;
    // This schema has no records_serial_no_lower index. The legacy_import_done row presents the
    // import as already settled.
    const char* schema =
        "CREATE TABLE records(id TEXT PRIMARY KEY,serial_no TEXT NOT NULL UNIQUE,uas_code TEXT NOT NULL UNIQUE,"
        "model_name TEXT NOT NULL DEFAULT '',owner_name TEXT NOT NULL DEFAULT '',created_at TEXT NOT NULL);"
        "CREATE TABLE photos(record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE,slot INTEGER NOT "
        "NULL CHECK(slot IN (1,2)),mime_type TEXT NOT NULL,image BLOB NOT NULL,PRIMARY KEY(record_id,slot));"
        "CREATE TABLE registry_meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
        "INSERT INTO registry_meta VALUES('legacy_import_done','1');"
        "INSERT INTO records VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa','Old-SN-0001','FPV12345678','','',"
        "'2025-01-01T00:00:00.000Z');";
    ASSERT_TRUE(execute_batch(*old, schema).ok());
  }
  const char* index_count = "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='records_serial_no_lower'";
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);  // the second open finds the index in place
    auto s = open_registry_store(root_);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(count(*s, index_count), 1);
    EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM records"), 1);
    // The query differs from the stored serial number only in letter case. The answer is keyed by
    // the spelling that was asked for and carries the stored spelling in serialNo.
    auto matched = match_serial_numbers(*s, {"OLD-sn-0001"});
    ASSERT_TRUE(matched.ok()) << matched.error().message;
    EXPECT_EQ((*matched)["OLD-sn-0001"]["serialNo"], "Old-SN-0001");
  }
}

// An export's read-only connection reads one moment of the register inside its read transaction, while the
// writer commits beside it without waiting; the backup copy of such a register is a plain single file.
TEST_F(LegacyOpen, AReaderKeepsItsMomentWhileTheWriterCommits) {
  // The import serves here as a short way to start with one row.
  write("records.json", "[" + record("1", "SN-READER-1") + "]");
  auto writer = open_registry_store(root_);
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  auto reader = open_registry_reader(root_);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  EXPECT_EQ(sqlite3_busy_timeout(writer->db.get(), 0), SQLITE_OK);  // a write that would wait fails at once instead
  const auto read = read_transaction(reader->db, [&]() -> Result<void> {
    // This read has to come before the insert. SQLite fixes the snapshot of a deferred transaction
    // at its first read, not at BEGIN.
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM records"), 1);
    const auto wrote = execute(writer->db,
                               "INSERT INTO records(id,serial_no,uas_code,created_at) VALUES "
                               "('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb','SN-READER-2','FPV12345679','2026-05-01')");
    // ASSERT macros return void, so inside a lambda that returns a Result only the EXPECT forms
    // compile.
    EXPECT_TRUE(wrote.ok()) << wrote.error().message;
    // The insert is already committed, yet the count stays at 1 because the reader's transaction
    // is still open.
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM records"), 1);
    return {};
  });
  EXPECT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM records"), 2);  // a new transaction, a new moment
  EXPECT_FALSE(execute(reader->db, "DELETE FROM records").ok());   // read-only

  const fs::path copy = root_ / "copy.sqlite";
  ASSERT_TRUE(backup_database(writer->db, copy).ok());
  std::ifstream in(copy, std::ios::binary);
  // Twenty bytes are just enough to reach offsets 18 and 19, the write and read format versions in
  // SQLite's file header. A WAL database has 2 in both. The zero fill makes a failed read fail the
  // checks below.
  char header[20] = {};
  in.read(header, sizeof header);
  EXPECT_EQ(header[18], 1);  // rollback journal, not WAL
  EXPECT_EQ(header[19], 1);
  EXPECT_FALSE(fs::exists(root_ / "copy.sqlite-wal"));
  // The copy must include the row inserted during the read transaction as well as the imported
  // one.
  EXPECT_EQ(records_in_copy(copy), 2u);
}

TEST_F(LegacyOpen, ImportsRecordsOnceInFileOrder) {
  // Covers both record shapes, an object and a positional array in the order id, serialNo,
  // uasCode, modelName, ownerName, createdAt. Leading whitespace and the unknown key x are
  // accepted, and a null name is stored as an empty string.
  write("records.json", "  \n[" + record("1", "SN-000001", R"(,"modelName":"M1","ownerName":null,"x":1)") + "," +
                            R"(["2222222222222222222222222222222222aa","SN-000002","FPV12345672",null,"张三","2026-05-01T08:30:00Z"])" +
                            "]");
  {
    auto s = open_registry_store(root_);
    ASSERT_TRUE(s.ok()) << s.error().message;
    // The rowid follows the order of insertion here, so sorting by it shows that file order was
    // kept.
    auto rows = query_rows(s->db, "SELECT serial_no,model_name,owner_name FROM records ORDER BY rowid", {},
                           [](const Row& r) { return r.text(0) + "|" + r.text(1) + "|" + r.text(2); });
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, (std::vector<std::string>{"SN-000001|M1|", "SN-000002||张三"}));
    EXPECT_EQ(marker(*s), "retain");
    // With the rows gone, only what is left in registry_meta can stop a second import.
    ASSERT_TRUE(execute(s->db, "DELETE FROM records").ok());
  }
  // Never read again, even with an empty table.
  auto again = open_registry_store(root_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(count(*again, "SELECT COUNT(*) FROM records"), 0);
  // The import leaves its source file in place, so the presence of the file says nothing about
  // whether it was imported.
  EXPECT_TRUE(fs::exists(root_ / "registry/data/records.json"));
}

// The marker depends on the file being there and not on the number of records in it: an empty
// array sets "retain", while a start without a file sets nothing.
TEST_F(LegacyOpen, EmptyArrayStillMarksPending) {
  write("records.json", "[]");
  auto s = open_registry_store(root_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(marker(*s), "retain");
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM registry_meta WHERE key='legacy_import_done'"), 1);
}

TEST_F(LegacyOpen, ExistingRecordsSkipTheImport) {
  {
    auto s = open_registry_store(root_);
    ASSERT_TRUE(s.ok());
    // Removes the done flag, so that the next open has to decide by the contents of the records
    // table.
    ASSERT_TRUE(execute(s->db, "DELETE FROM registry_meta").ok());
    ASSERT_TRUE(execute(s->db, "INSERT INTO records VALUES('" + std::string(36, 'a') +
                                   "','SN-EXIST','FPV00000000','','','2026-01-01T00:00:00.000Z')")
                    .ok());
  }
  write("records.json", "[" + record("1", "SN-000001") + "]");
  auto s = open_registry_store(root_);
  ASSERT_TRUE(s.ok());
  // Still one row: SN-000001 from the file was not added beside SN-EXIST. The done flag is written
  // again, but no marker is set because nothing was imported.
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM records"), 1);
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM registry_meta WHERE key='legacy_import_done'"), 1);
  EXPECT_EQ(marker(*s), "");
}

TEST_F(LegacyOpen, RefusalsRollBackEverything) {
  // Errors in the form of the file, such as a wrong type or a missing key, are reported for the
  // file as a whole. Errors in a value name the record, counted from 1. The limits are tested just
  // outside: SN-03 has 5 characters where 6 are needed, the model has 61 where 60 are allowed, and
  // the owner 41 where 40 are.
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // expected prefix of the error
  } cases[] = {
      {"not an array", R"({"a":1})", "旧登记文件无效："},
      {"byte-order mark", "\xEF\xBB\xBF[]", "旧登记文件无效："},
      {"duplicate key", R"([{"id":"x","id":"y"}])", "旧登记文件无效："},
      {"missing key", R"([{"id":"x"}])", "旧登记文件无效："},
      {"wrong type", "[" + record("1", "SN-000001", R"(,"modelName":5)") + "]", "旧登记文件无效："},
      {"third sn too short",
       "[" + record("1", "SN-000001") + "," + record("2", "SN-000002") + "," + record("3", "SN-03") + "]",
       "旧登记文件第 3 条记录无效：serialNo 须为 6–40 位字母、数字或连字符；本次导入已全部回滚"},
      {"bad id", R"([{"id":"ABC","serialNo":"SN-000001","uasCode":"FPV12345678","createdAt":"2026-05-01T00:00:00Z"}])",
       "旧登记文件第 1 条记录无效：档案 ID 无效；本次导入已全部回滚"},
      {"bad code", "[" + record("1", "SN-000001").replace(record("1", "SN-000001").find("FPV"), 3, "fpv") + "]",
       "旧登记文件第 1 条记录无效：uasCode 须为 FPV 加 8 位数字；本次导入已全部回滚"},
      {"long model", "[" + record("1", "SN-000001", R"(,"modelName":")" + std::string(61, 'm') + "\"") + "]",
       "旧登记文件第 1 条记录无效：机型不能超过 60 字符；本次导入已全部回滚"},
      {"long owner", "[" + record("1", "SN-000001", R"(,"ownerName":")" + std::string(41, 'o') + "\"") + "]",
       "旧登记文件第 1 条记录无效：登记人不能超过 40 字符；本次导入已全部回滚"},
      {"time without zone",
       R"([{"id":")" + std::string(36, '1') +
           R"(","serialNo":"SN-000001","uasCode":"FPV12345671","createdAt":"2026-05-01T08:30:00"}])",
       "旧登记文件第 1 条记录无效：createdAt 须为有效的带时区 ISO 时间；本次导入已全部回滚"},
      {"duplicate sn", "[" + record("1", "SN-000001") + "," + record("2", "SN-000001") + "]",
       "旧登记文件第 2 条记录导入失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The retry at the end of the previous case created a database with the import marked as done,
    // which would keep this case's file from being read.
    fs::remove(root_ / "registry/data/registry.sqlite");
    write("records.json", c.text);
    auto s = open_registry_store(root_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ApiError::Kind::Internal);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.error().message.rfind(c.message, 0), 0u) << s.error().message;
    // The text between the prefix and the rollback note is left unchecked for this case, so the
    // note is looked for separately.
    if (std::string(c.name) == "duplicate sn") {
      EXPECT_NE(s.error().message.find("；本次导入已全部回滚"), std::string::npos);
    }
    // Nothing was kept: the import is decided again at the next start.
    fs::remove(root_ / "registry/data/records.json");
    auto retry = open_registry_store(root_);
    ASSERT_TRUE(retry.ok());
    // In the case with the short third serial number two valid records come first, so a count of 0
    // shows that they were rolled back too.
    EXPECT_EQ(count(*retry, "SELECT COUNT(*) FROM records"), 0);
  }
}

// A boolean retainPrevious becomes the marker: false gives "delete", true gives "retain" unless
// "delete" is already stored. An accepted file is removed after the move, and a refused one stays
// on disk.
TEST_F(LegacyOpen, MarkerMigration) {
  struct Case {
    const char* name;
    const char* stored;  // marker before the open, "" for none
    const char* file;
    const char* after;   // marker after, or the error message
    bool ok;
  } cases[] = {
      {"false becomes delete", "", R"({"retainPrevious":false})", "delete", true},
      {"true becomes retain", "", R"({"retainPrevious":true,"x":1})", "retain", true},
      {"delete is never weakened", "delete", R"({"retainPrevious":true})", "delete", true},
      {"string is malformed", "", R"({"retainPrevious":"false"})", "旧同步状态格式无效", false},
      {"array is malformed", "", "[]", "旧同步状态格式无效", false},
      {"not json", "", "{", "旧同步状态无效：", false},
      {"byte-order mark", "", "\xEF\xBB\xBF{\"retainPrevious\":true}", "旧同步状态无效：", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "registry/data/registry.sqlite");
    // The marker needs a database to live in, so the store is opened once before the JSON file is
    // written. Otherwise this first open would already consume the file.
    if (*c.stored) {
      auto s = open_registry_store(root_);
      ASSERT_TRUE(s.ok());
      ASSERT_TRUE(mark_archive_pending(s->db, std::string(c.stored) == "retain").ok());
    }
    write("archive-pending.json", c.file);
    auto s = open_registry_store(root_);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_EQ(marker(*s), c.after);
      EXPECT_FALSE(fs::exists(root_ / "registry/data/archive-pending.json"));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message.rfind(c.after, 0), 0u) << s.error().message;
      EXPECT_TRUE(fs::exists(root_ / "registry/data/archive-pending.json"));
      // A case with a stored marker opens the store before writing its own file, and that open
      // would pick up a leftover one.
      fs::remove(root_ / "registry/data/archive-pending.json");
    }
  }
}

TEST_F(LegacyOpen, ArchivePendingValues) {
  auto s = open_registry_store(root_);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(mark_archive_pending(s->db, true).ok());
  EXPECT_EQ(*read_archive_pending(s->db), ArchivePending::Retain);
  // Passing false stores "delete", and the later call with true does not turn it back into
  // "retain".
  ASSERT_TRUE(mark_archive_pending(s->db, false).ok());
  ASSERT_TRUE(mark_archive_pending(s->db, true).ok());
  EXPECT_EQ(*read_archive_pending(s->db), ArchivePending::Delete);
  // Plain SQL gets past mark_archive_pending() to plant an unknown value. Reading it must give an
  // error and not ArchivePending::None.
  ASSERT_TRUE(execute(s->db, "UPDATE registry_meta SET value='x' WHERE key='archive_pending'").ok());
  auto broken = read_archive_pending(s->db);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "同步状态损坏");
}

TEST_F(LegacyOpen, StatementPrimitivesAndTransactions) {
  auto s = open_registry_store(root_);
  ASSERT_TRUE(s.ok());
  // A statement with parameters cannot run without them.
  EXPECT_FALSE(execute(s->db, "DELETE FROM records WHERE id=?").ok());
  // A query that finds no row succeeds with an empty optional, which keeps "not found" apart from
  // a failed statement.
  auto none = query_row(s->db, "SELECT id FROM records WHERE id=?", {"x"}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The body writes the marker first and then returns an error, so there is a change for the
  // rollback to undo.
  auto failed = write_transaction(s->db, [&]() -> Result<void> {
    VANTOR_TRY(mark_archive_pending(s->db, true));
    return ApiError::bad_request("stop");
  });
  EXPECT_FALSE(failed.ok());
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(s->db.in_transaction());
  EXPECT_EQ(marker(*s), "");
  // A body that throws is rolled back before the exception leaves.
  EXPECT_THROW((void)write_transaction(s->db,
                                       [&]() -> Result<void> {
                                         VANTOR_TRY(mark_archive_pending(s->db, true));
                                         throw std::runtime_error("body failed");
                                       }),
               std::runtime_error);
  EXPECT_FALSE(s->db.in_transaction());
  EXPECT_EQ(marker(*s), "");
  // The same write is kept when the body succeeds, so the empty markers above come from the
  // rollback and not from a write that did nothing.
  ASSERT_TRUE(write_transaction(s->db, [&] { return mark_archive_pending(s->db, true); }).ok());
  EXPECT_EQ(marker(*s), "retain");
}

TEST_F(LegacyOpen, SqliteErrorsKeepTheirCodes) {
  auto s = open_registry_store(root_);
  ASSERT_TRUE(s.ok());
  // A new store has no archive_pending row, so the first insert succeeds and the identical second
  // one breaks the primary key.
  auto duplicate = execute(s->db, "INSERT INTO registry_meta VALUES('archive_pending','retain')");
  ASSERT_TRUE(duplicate.ok());
  duplicate = execute(s->db, "INSERT INTO registry_meta VALUES('archive_pending','retain')");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind, ApiError::Kind::Internal);
  // The extended code holds the primary code in its low byte: 1555 = 6 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(duplicate.error().sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(duplicate.error().sqlite_primary(), SQLITE_CONSTRAINT);
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: registry_meta.key");
  EXPECT_EQ(duplicate.error().log_text(), "UNIQUE constraint failed: registry_meta.key (SQLite 19/1555)");
  auto batch = execute_batch(s->db, "SELECT * FROM no_such_table");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().sqlite_code, SQLITE_ERROR);
  // Errors that SQLite did not report carry no code and log as they are.
  EXPECT_EQ(ApiError::internal("磁盘已满").log_text(), "磁盘已满");
  // Wrapping an error in more text must keep the code, so that callers further up can still decide
  // by it.
  EXPECT_EQ(duplicate.error().wrapped("档案同步失败：").sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

// Runs `work` through the channel and waits for its result on a private io_context.
template <class F>
auto call_and_wait(DatabaseChannel& channel, F work) {
  boost::asio::io_context io;
  std::optional<std::invoke_result_t<F&, RegistryStore&>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await channel.call(std::move(work))); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(DatabaseThread, CallThatThrowsInsideATransactionIsRolledBack) {
  const fs::path root = fs::temp_directory_path() / ("store-rollback-" + std::to_string(::getpid()));
  auto opened = open_registry_store(root);
  ASSERT_TRUE(opened.ok());
  // Declared before the thread, so it is destroyed after it; the thread uses the channel for as
  // long as it runs.
  DatabaseChannel channel;
  DatabaseThread thread(std::move(opened).value(), channel);
  const Result<void> thrown = call_and_wait(channel, [](RegistryStore& s) -> Result<void> {
    // Left open on purpose: the thread, not the call, must end the transaction.
    VANTOR_TRY(execute(s.db, "BEGIN IMMEDIATE"));
    VANTOR_TRY(mark_archive_pending(s.db, true));
    throw std::runtime_error("job failed");
  });
  ASSERT_FALSE(thrown.ok());
  // The exception does not escape to the caller: its text comes back as an internal error.
  EXPECT_EQ(thrown.error(), ApiError::internal("job failed"));
  struct State {
    bool in_transaction;
    ArchivePending pending;
  };
  // A second job on the same connection sees what the first one left behind. The state is read
  // inside the job because the connection now belongs to the thread.
  const auto after = call_and_wait(channel, [](RegistryStore& s) -> Result<State> {
    VANTOR_ASSIGN(ArchivePending pending, read_archive_pending(s.db));
    return State{s.db.in_transaction(), pending};
  });
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_FALSE(after->in_transaction);
  EXPECT_EQ(after->pending, ArchivePending::None);
  // Closing the channel lets the thread finish, and without it join() would keep waiting. A true
  // result means that the thread ended normally.
  channel.close();
  EXPECT_TRUE(thread.join());
  fs::remove_all(root);
}

TEST(DatabaseThread, AbnormalEndKeepsItsReason) {
  const fs::path root = fs::temp_directory_path() / ("store-abnormal-" + std::to_string(::getpid()));
  auto opened = open_registry_store(root);
  ASSERT_TRUE(opened.ok());
  DatabaseChannel channel;
  // The callable runs on the new thread with the store. Its exception ends the thread without a
  // close, join() then returns false, and failure() keeps the text.
  DatabaseThread thread(std::move(opened).value(), channel,
                        [](RegistryStore&) { throw std::runtime_error("startup failed"); });
  EXPECT_FALSE(thread.join());
  EXPECT_EQ(thread.failure(), "startup failed");
  fs::remove_all(root);
}

// An id has exactly 36 characters. Upper-case letters and hyphens are refused even when the length
// is right, as in the last two cases.
TEST(IsRecordId, Table) {
  EXPECT_TRUE(is_record_id(std::string(36, 'a')));
  EXPECT_TRUE(is_record_id("0123456789abcdef0123456789abcdef0123"));
  EXPECT_FALSE(is_record_id(std::string(35, 'a')));
  EXPECT_FALSE(is_record_id(std::string(37, 'a')));
  EXPECT_FALSE(is_record_id(std::string(36, 'A')));
  EXPECT_FALSE(is_record_id("0123456789abcdef-0123456789abcdef012"));
}

// One job blocks the database thread while 65 more are sent. The queue takes 64 of them, and the
// last has to wait until a place is free. Afterwards 1 + 65 = 66 jobs must have run.
TEST(DatabaseChannel, SixtyFifthCallWaitsForASlot) {
  const fs::path root = fs::temp_directory_path() / ("store-channel-" + std::to_string(::getpid()));
  auto opened = open_registry_store(root);
  ASSERT_TRUE(opened.ok());
  DatabaseChannel channel;
  std::latch running(1), release(1);
  // Incremented on the database thread, while replies is incremented on the runner thread. The
  // test thread reads both, so they are atomic.
  std::atomic<int> handled{0};
  DatabaseThread thread(std::move(opened).value(), channel);
  boost::asio::io_context io;
  std::atomic<int> replies{0};
  // first is captured by value because the coroutine runs after submit() has returned. The
  // captured references are to locals of the test, which outlive both threads.
  auto submit = [&](bool first) {
    boost::asio::co_spawn(
        io,
        [&, first]() -> boost::asio::awaitable<void> {
          auto work = [&, first](RegistryStore&) -> Result<int> {
            if (first) {
              // Reports that the job has left the queue, then holds the database thread so that
              // nothing else is taken from it.
              running.count_down();
              release.wait();
            }
            return ++handled;
          };
          auto reply = co_await channel.call(std::move(work));
          if (reply.ok()) ++replies;
        },
        boost::asio::detached);
  };
  submit(true);
  std::thread runner([&] {
    // Without the guard run() could return as soon as no work is pending, and coroutines spawned
    // later would never run.
    auto guard = boost::asio::make_work_guard(io);
    io.run();
  });
  // Until the first job is running it may still take up a place in the queue, which would upset
  // the count of 64.
  running.wait();
  for (int i = 0; i < 65; ++i) submit(false);
  while (channel.queued() < 64) std::this_thread::yield();
  // The loop above ends as soon as 64 is reached. The pause gives a 65th entry time to show up if
  // the limit did not hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(channel.queued(), 64u);  // the 65th is waiting, not queued
  release.count_down();
  while (replies < 66) std::this_thread::yield();
  // Sending the stop is itself a coroutine on io, so the runner must still be going at this point.
  // io is stopped only after the database thread has been joined.
  boost::asio::co_spawn(io, channel.send_stop(), boost::asio::detached);
  EXPECT_TRUE(thread.join());
  // Ends run() in spite of the work guard, so that the runner can be joined.
  io.stop();
  runner.join();
  EXPECT_EQ(handled, 66);
  // After the thread has gone, a call is answered "数据库线程已停止" without running.
  const Result<int> late = call_and_wait(channel, [&](RegistryStore&) -> Result<int> { return ++handled; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ApiError::internal("数据库线程已停止"));
  EXPECT_EQ(handled, 66);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantor::store
