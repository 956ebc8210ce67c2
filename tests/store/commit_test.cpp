// A write counts as done only once it is committed: a statement whose implicit COMMIT fails
// (a full disk, a deferred constraint) reports that failure and hands nothing out.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

using Rows = std::vector<std::vector<std::string>>;

template <class T>
std::optional<Error> errorOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class FailedCommitTest : public StoreTest {
 protected:
  // One write whose commit is made to fail. `act` is the write; `unchanged` checks that the
  // database still holds what it held before.
  struct Case {
    const char* name;
    const char* event;  // the write that breaks the deferred constraint
    const char* table;
    std::function<void()> arrange;
    std::function<std::optional<Error>()> act;
    std::function<void()> unchanged;
  };

  std::vector<Case> cases() {
    return {
        {"first settings write", "INSERT", "settings", [] {},
         [this] { return errorOf(store_->PutSettings("u1", R"({"a":1})", "phone")); },
         [this] { EXPECT_EQ(raw_->count("settings"), 0); }},
        {"later settings write", "UPDATE", "settings",
         [this] { ASSERT_TRUE(store_->PutSettings("u1", R"({"a":1})", "phone")); },
         [this] { return errorOf(store_->PutSettings("u1", R"({"a":2})", "laptop")); },
         [this] {
           EXPECT_EQ(raw_->rows("SELECT version, document, device FROM settings"),
                     (Rows{{"1", R"({"a":1})", "phone"}}));
         }},
        {"login take", "DELETE", "logins",
         [this] {
           auto state = store_->CreateLogin("github", "c");
           ASSERT_TRUE(state);
           key_ = *state;
         },
         // Taken twice: a take that was not stored must not hand the record out even once.
         [this]() -> std::optional<Error> {
           if (auto first = errorOf(store_->TakeLogin(key_)); !first) return first;
           return errorOf(store_->TakeLogin(key_));
         },
         [this] { EXPECT_EQ(raw_->count("logins"), 1); }},
        {"exchange take", "DELETE", "exchanges",
         [this] {
           auto code = store_->CreateExchange("u1", "c");
           ASSERT_TRUE(code);
           key_ = *code;
         },
         [this]() -> std::optional<Error> {
           if (auto first = errorOf(store_->TakeExchange(key_)); !first) return first;
           return errorOf(store_->TakeExchange(key_));
         },
         [this] { EXPECT_EQ(raw_->count("exchanges"), 1); }},
    };
  }

  void SetUp() override { addUser("u1"); }

  std::string key_;
};

TEST_F(FailedCommitTest, DeferredConstraintFailingAtCommitIsTheWritesError) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    raw_->exec("DELETE FROM settings; DELETE FROM logins; DELETE FROM exchanges");
    c.arrange();
    failCommitsOn(c.event, c.table);
    const std::optional<Error> failed = c.act();
    allowCommits();
    EXPECT_TRUE(failed) << "reported as done although nothing was committed";
    if (!failed) continue;
    EXPECT_EQ(failed->kind, ErrorKind::internal);
    EXPECT_EQ(failed->message, "FOREIGN KEY constraint failed");
    c.unchanged();
    EXPECT_EQ(raw_->count("guard"), 0);
    // The connection is fine afterwards: the same write now goes through.
    EXPECT_FALSE(c.act().has_value()) << "the write fails again once commits work";
  }
}

TEST_F(FailedCommitTest, FullDiskIsTheWritesError) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    raw_->exec("DELETE FROM settings; DELETE FROM logins; DELETE FROM exchanges");
    c.arrange();
    std::optional<Error> failed;
    {
      FullDisk full(path_);
      failed = c.act();
    }
    EXPECT_TRUE(failed) << "reported as done although nothing was stored";
    if (!failed) continue;
    EXPECT_EQ(failed->kind, ErrorKind::internal);
    EXPECT_EQ(failed->message, "disk I/O error");
    c.unchanged();
    EXPECT_FALSE(c.act().has_value()) << "the write fails again once there is room";
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
