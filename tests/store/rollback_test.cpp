// A ROLLBACK that fails leaves the connection inside its transaction, where nothing may be
// served: the store notices, logs it, and goes on with a connection opened afresh. The fault
// is SQLite's own: an authorizer, installed on the store's connection as it opens, refuses
// the ROLLBACK statements (and the ROLLBACK TO of a savepoint) while the test asks it to.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::atomic<bool> refuseRollback{false};

int refuseRollbacks(void*, int action, const char* what, const char*, const char*, const char*) {
  const bool rollback = (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT) &&
                        what != nullptr && std::strcmp(what, "ROLLBACK") == 0;
  return rollback && refuseRollback ? SQLITE_DENY : SQLITE_OK;
}

int installAuthorizer(sqlite3* db, const char**, const void*) {
  sqlite3_set_authorizer(db, refuseRollbacks, nullptr);
  return SQLITE_OK;
}

using Entry = void (*)();

// Every connection opened while it lives gets the authorizer; none opened later does.
class AuthorizerOnNewConnections {
 public:
  AuthorizerOnNewConnections() { sqlite3_auto_extension(entry()); }
  ~AuthorizerOnNewConnections() { sqlite3_cancel_auto_extension(entry()); }

 private:
  static Entry entry() { return reinterpret_cast<Entry>(&installAuthorizer); }
};

template <class T>
Status statusOf(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

class RollbackTest : public StoreTest {
 protected:
  void SetUp() override {
    addUser("u1");
    addUser("u2");
    {
      AuthorizerOnNewConnections authorizer;
      auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
      ASSERT_TRUE(reopened) << reopened.error().message;
      store_ = std::move(*reopened);
    }
  }
  void TearDown() override { refuseRollback = false; }
};

TEST_F(RollbackTest, AConnectionLeftInItsTransactionIsReopenedBeforeItServesAgain) {
  const struct {
    const char* name;
    bool failCommit;  // else the write fails in its savepoint, which must be rolled back
  } cases[] = {{"the ROLLBACK TO of a failed write's savepoint", false},
               {"the ROLLBACK after a failed COMMIT", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw_->exec("DELETE FROM settings; DELETE FROM sessions");
    if (c.failCommit) {
      failCommitsOn("INSERT", "settings", "NEW.user_id = 'u1'");
    } else {
      raw_->exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.user_id = 'u1' "
                 "BEGIN SELECT RAISE(ABORT, 'boom'); END");
    }
    StoreQueue& queue = startQueue();
    refuseRollback = true;
    ::testing::internal::CaptureStderr();
    // A session first, then the settings write that fails: both are one write, so neither may
    // be stored.
    auto failed = queue.writeSync([](Store& s) -> Status {
      if (auto session = s.CreateSession("u1", "d"); !session) return statusOf(session);
      return statusOf(s.PutSettings("u1", "{}", "d"));
    });
    refuseRollback = false;
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    EXPECT_NE(log.find("数据库回滚失败，重新打开连接："), std::string::npos) << log;
    // Served from the state the failed write left, this read would see its settings.
    auto read = queue.readSync([](Store& s) { return s.GetSettings("u1"); });
    ASSERT_FALSE(read) << "read version " << read->Version << " of a write answered as failed";
    EXPECT_TRUE(read.error().isNotFound()) << read.error().message;
    auto wrote = queue.writeSync([](Store& s) { return s.PutSettings("u2", "{}", "d"); });
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(raw_->rows("SELECT user_id FROM settings"), (Rows{{"u2"}}));
    EXPECT_EQ(raw_->count("sessions"), 0);
    queue_.reset();
    raw_->exec(c.failCommit ? "DROP TRIGGER orphan" : "DROP TRIGGER refuse");
    AuthorizerOnNewConnections authorizer;
    auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
    ASSERT_TRUE(reopened);
    store_ = std::move(*reopened);
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
