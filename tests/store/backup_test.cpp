// Online backup and integrity check of the database file: the copy is one consistent,
// self-contained file, an existing target is never touched, and a failure at any step (no
// room, no permission, a damaged source) leaves no file behind.
#include "store/backup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "read_to_end.hpp"
#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

namespace fs = std::filesystem;
using test::readFile;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Runs `body` in a forked child, so limits and identities it takes on stay there; returns what
// the body returned, or a note on how the child ended.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string result = body();
    (void)!write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally";
  return result;
}

std::string errorText(const Status& status) { return status ? "ok" : status.error().message; }

class BackupTest : public StoreTest {
 protected:
  // Several users with a session and a settings document each; a few hundred KiB in all.
  void fill(int users, std::size_t padding) {
    for (int i = 0; i < users; ++i) {
      const std::string id = signUp("github", "s" + std::to_string(i));
      ASSERT_TRUE(store_->CreateSession(id, "phone"));
      const std::string doc = R"({"n":)" + std::to_string(i) + R"(,"pad":")" +
                              std::string(padding, 'x') + R"("})";
      ASSERT_TRUE(store_->PutSettings(id, doc, "phone"));
    }
  }

  fs::path dest_ = dir_.path() / "copy.db";
};

TEST_F(BackupTest, CopyWhileOpenIsCompleteSelfContainedAndPrivate) {
  fill(20, 100);
  const auto before = namesIn(dir_.path());
  ASSERT_TRUE(BackupDatabase(path_, dest_)) << errorText(BackupDatabase(path_, dest_));

  // Exactly one new file: no temp copy, no -journal, -wal or -shm of its own.
  auto after = namesIn(dir_.path());
  after.erase("copy.db");
  EXPECT_EQ(after, before);
  struct stat st{};
  ASSERT_EQ(stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds session hashes and every document
  const std::string bytes = readFile(dest_);
  ASSERT_GT(bytes.size(), 20u);
  EXPECT_EQ(bytes[18], 1);  // rollback journal, not WAL
  EXPECT_EQ(bytes[19], 1);

  RawDb copy(dest_);
  EXPECT_EQ(copy.value("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(copy.value("PRAGMA integrity_check"), "ok");
  for (const char* query : {"SELECT user_id, version, document, device FROM settings ORDER BY 1",
                            "SELECT token_hash, user_id FROM sessions ORDER BY 1",
                            "SELECT id FROM users ORDER BY 1",
                            "SELECT provider, subject, user_id FROM accounts ORDER BY 1, 2"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(copy.rows(query), raw_->rows(query));
  }
  EXPECT_EQ(copy.count("settings"), 20);
  // The source is still the service's WAL database.
  EXPECT_EQ(raw_->value("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(CheckDatabase(dest_));
}

TEST_F(BackupTest, CopyOfAClosedDatabase) {
  fill(3, 10);
  ASSERT_TRUE(store_->Close());
  raw_.reset();
  ASSERT_TRUE(BackupDatabase(path_, dest_)) << errorText(BackupDatabase(path_, dest_));
  RawDb copy(dest_);
  EXPECT_EQ(copy.count("settings"), 3);
  EXPECT_TRUE(CheckDatabase(path_));
}

TEST_F(BackupTest, ExistingTargetIsRefusedAndLeftUntouched) {
  fill(2, 10);
  const fs::path directory = dir_.path() / "a-directory";
  fs::create_directory(directory);
  const fs::path dangling = dir_.path() / "dangling";
  fs::create_symlink(dir_.path() / "nowhere", dangling);
  std::ofstream(dest_) << "precious";
  for (const fs::path& target : {dest_, directory, dangling}) {
    SCOPED_TRACE(target);
    const auto before = namesIn(dir_.path());
    const Status status = BackupDatabase(path_, target);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "目标文件已存在：" + target.string());
    EXPECT_EQ(namesIn(dir_.path()), before);
  }
  EXPECT_EQ(readFile(dest_), "precious");
  EXPECT_TRUE(fs::is_empty(directory));
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(BackupTest, UnusableSourceOrTargetFailsAndLeavesNothing) {
  fill(2, 10);
  const fs::path garbage = dir_.path() / "garbage.db";
  std::ofstream(garbage) << std::string(4096, 'g');
  const struct {
    std::string source;
    fs::path dest;
    std::string message;
  } cases[] = {
      {(dir_.path() / "missing.db").string(), dest_, "unable to open database file"},
      {garbage.string(), dest_, "file is not a database"},
      {path_, dir_.path() / "no" / "such" / "copy.db", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.dest.string());
    const auto before = namesIn(dir_.path());
    const Status status = BackupDatabase(c.source, c.dest);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find(c.message), std::string::npos) << status.error().message;
    EXPECT_EQ(namesIn(dir_.path()), before);  // also: a missing source is not created
  }
}

TEST_F(BackupTest, UnwritableDirectoryFailsAndLeavesNothing) {
  fill(2, 10);
  const fs::path locked = dir_.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  // Root writes anywhere: the child becomes nobody, who may read the database but not write
  // into `locked`.
  const std::string result = inChild([&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return std::string("setuid");
    return errorText(BackupDatabase(path_, locked / "copy.db"));
  });
  EXPECT_TRUE(result.starts_with("无法在 " + locked.string() + " 创建副本：")) << result;
  EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(BackupTest, FullDiskFailsAndLeavesNothing) {
  fill(40, 8000);  // ~320 KiB of documents
  const auto before = namesIn(dir_.path());
  // A file-size limit stands in for a full disk: past 64 KiB every write fails.
  const std::string result = inChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit");
    return errorText(BackupDatabase(path_, dest_));
  });
  EXPECT_TRUE(result.starts_with("复制失败：")) << result;
  EXPECT_EQ(namesIn(dir_.path()), before);
  // The same database copies fine without the limit.
  EXPECT_TRUE(BackupDatabase(path_, dest_));
}

// A database whose index misses rows of its table: it reads fine page by page, so the copy is
// made, and only integrity_check of the copy tells. Made by hiding the index from the schema
// while rows are added, then putting it back.
class DamagedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root;
    {
      RawDb db(path_.string());
      db.exec("CREATE TABLE t (x TEXT); CREATE INDEX t_x ON t(x);"
              "INSERT INTO t VALUES ('a'), ('b');");
      root = db.text("SELECT rootpage FROM sqlite_schema WHERE name = 't_x'");
      db.exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = 't_x';");
    }
    {
      RawDb db(path_.string());
      db.exec("INSERT INTO t VALUES ('unindexed')");
      db.exec("PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES "
              "('index', 't_x', 't', " + root + ", 'CREATE INDEX t_x ON t(x)');");
    }
  }

  TempDir dir_;
  fs::path path_ = dir_.path() / "damaged.db";
};

TEST_F(DamagedDatabaseTest, CheckReportsTheFindingsAndBackupKeepsNoCopy) {
  const Status checked = CheckDatabase(path_);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message.starts_with("完整性检查未通过：")) << checked.error().message;
  EXPECT_NE(checked.error().message.find("t_x"), std::string::npos) << checked.error().message;

  const Status backup = BackupDatabase(path_, dir_.path() / "copy.db");
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().message.starts_with("完整性检查未通过：")) << backup.error().message;
  EXPECT_EQ(namesIn(dir_.path()), std::set<std::string>{"damaged.db"});
}

TEST(CheckDatabaseTest, MissingFileIsAnErrorAndIsNotCreated) {
  TempDir dir;
  const Status checked = CheckDatabase((dir.path() / "missing.db").string());
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message.find("unable to open database file"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vantrelle::testing_store
