// Conditional settings writes: If-Match and If-None-Match by version or "*", the document
// stored when the condition fails, and the check and write as one step under group commit.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The conditions as the request headers give them.
Precondition ifMatch(std::vector<std::int64_t> versions) {
  Precondition condition;
  condition.ifMatchVersions = std::move(versions);
  return condition;
}
Precondition ifNoneMatchAny() {
  Precondition condition;
  condition.ifNoneMatchAny = true;
  return condition;
}

class ConditionalTest : public StoreTest {
 protected:
  void SetUp() override {
    addUser("u1");
    addUser("u2");
  }
  // Reads by SQL rather than through the store, so a test compares what the table holds and not
  // what the store answers. A user without a document gives no rows. updated_at is included so
  // that a write changing only the time would show.
  Rows row(const std::string& user) {
    return raw_->rows("SELECT version, document, device, updated_at FROM settings WHERE user_id = '" +
                      user + "'");
  }
  // Writes u1's document `versions` times, the last as {"n":versions}.
  void writeVersions(const std::string& user, int versions) {
    // Counting from 1 makes the number in the document equal the version, provided the user had no
    // document: two writes leave version 2 holding {"n":2}. Zero versions write nothing.
    for (int i = 1; i <= versions; ++i) {
      ASSERT_TRUE(store_->PutSettings(user, fmt::format(R"({{"n":{}}})", i), "tablet"));
    }
  }
};

// What the store adds to the rule (every case of which precondition_test.cpp tables): it
// checks the user's own document, or none, and a write that fails stores nothing and answers
// with what is stored.
TEST_F(ConditionalTest, ConditionsAgainstNoDocumentAndAStoredOne) {
  const struct {
    const char* name;
    Precondition condition;
    bool writesWithoutDocument;
    bool writesOverVersion2;
  } cases[] = {
      {"none", {}, true, true},
      {"if-match the stored version", ifMatch({2}), false, true},
      {"if-match a list naming the stored version", ifMatch({1, 2}), false, true},
      {"if-match the version of another user's document", ifMatch({3}), false, false},
      {"if-none-match *", ifNoneMatchAny(), true, false},
  };
  for (const auto& c : cases) {
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stored ? "version 2 stored" : "no document"));
      raw_->exec("DELETE FROM settings");
      writeVersions("u2", 3);  // another user's document, which never counts for u1
      if (stored) writeVersions("u1", 2);
      const Rows before = row("u1");
      const Rows other = row("u2");
      clock_.setSeconds(clock_.seconds() + 5);

      auto put = store_->PutSettingsIf("u1", R"({ "new": true })", "phone", c.condition);
      ASSERT_TRUE(put) << put.error().message;
      const bool writes = stored ? c.writesOverVersion2 : c.writesWithoutDocument;
      EXPECT_EQ(put->preconditionFailed, !writes);
      if (writes) {
        EXPECT_EQ(put->current.Version, stored ? 3 : 1);
        EXPECT_EQ(put->current.Document, "");  // the text is in the row below
        EXPECT_EQ(put->current.Device, "phone");
        EXPECT_EQ(put->current.UpdatedAt.time_since_epoch().count(), now());
        EXPECT_EQ(row("u1"), (Rows{{std::to_string(put->current.Version), R"({ "new": true })",
                                    "phone", std::to_string(now())}}));
      } else {
        EXPECT_EQ(row("u1"), before);  // nothing written
        if (stored) {
          EXPECT_EQ(put->current.Version, 2);
          EXPECT_EQ(put->current.Document, R"({"n":2})");
          EXPECT_EQ(put->current.Device, "tablet");
          EXPECT_EQ(put->current.UpdatedAt.time_since_epoch().count(), now() - 5);
        } else {
          EXPECT_EQ(put->current.Version, 0);
          EXPECT_EQ(put->current.Document, "");
          EXPECT_EQ(put->current.Device, "");
        }
      }
      EXPECT_EQ(row("u2"), other);
    }
  }
}

TEST_F(ConditionalTest, AWriteDueForAUserThatIsGoneIsNotFoundAndStoresNothing) {
  // Both conditions allow a first write, so the missing user alone decides the outcome.
  for (const Precondition& condition :
       {Precondition{}, ifNoneMatchAny()}) {
    auto put = store_->PutSettingsIf("gone", "{}", "phone", condition);
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().isNotFound()) << put.error().message;
  }
  EXPECT_EQ(raw_->count("settings"), 0);
}

TEST_F(ConditionalTest, AFailedCommitStoresNothingAndVersionsStayConsecutive) {
  writeVersions("u1", 2);
  // u1 already has a document, so the next write is an UPDATE and its commit fails.
  failCommitsOn("UPDATE", "settings");
  auto put = store_->PutSettingsIf("u1", R"({"lost":1})", "phone",
                                   ifMatch({2}));
  ASSERT_FALSE(put);
  // The caller must be able to tell a commit that failed from a user that is gone.
  EXPECT_FALSE(put.error().isNotFound());
  EXPECT_EQ(row("u1")[0][0], "2");
  allowCommits();
  // The same if-match {2} still holds because the lost write used up no version; this one becomes
  // 3, not 4.
  put = store_->PutSettingsIf("u1", R"({"kept":1})", "phone",
                              ifMatch({2}));
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_FALSE(put->preconditionFailed);
  EXPECT_EQ(put->current.Version, 3);
}

// N writers that all read the same document and send its version (or all create the first
// one) reach the store together: one wins, every other is told the winner's version.
TEST_F(ConditionalTest, OfConcurrentWritersWithTheSameConditionExactlyOneWins) {
  constexpr std::size_t kWriters = 24;
  const struct {
    const char* name;
    Precondition condition;
    int storedBefore;  // versions of u1's document before the writers come
  } conditions[] = {
      {"if-match version 1", ifMatch({1}), 1},
      {"if-none-match *", ifNoneMatchAny(), 0},
  };
  for (const auto& c : conditions) {
    // The outcome must not depend on batching, so each condition runs with the usual batch limit
    // and with every write in a batch of its own.
    for (const std::size_t maxBatch : {kMaxBatch, std::size_t{1}}) {
      SCOPED_TRACE(fmt::format("{}, batches of {}", c.name, maxBatch));
      // The queue of the last round ends before its rows are deleted and its store is replaced.
      queue_.reset();
      raw_->exec("DELETE FROM settings");
      auto reopened = OpenStore(path_, StoreOptions{.now = [this] { return clock_.now(); }});
      ASSERT_TRUE(reopened) << reopened.error().message;
      store_ = std::move(*reopened);
      writeVersions("u1", c.storedBefore);
      StoreQueue& queue = startQueue({.maxBatch = maxBatch});

      // Both are declared outside the gate's block because the answers arrive only after the gate
      // is gone; waiting inside the block would wait for a held thread.
      Answers<Result<PutOutcome>> answers(kWriters);
      Answers<Result<Settings>> others(kWriters);
      {
        Gate gate(queue);  // every write queues up before the store thread takes any
        for (std::size_t i = 0; i < kWriters; ++i) {
          queue.write(
              [i, condition = c.condition](Store& store) {
                // The writer's number goes into both document and device, so the stored row and
                // the losers' answers name the winner. It is captured by value because the write
                // runs after the loop has moved on.
                return store.PutSettingsIf("u1", fmt::format(R"({{"writer":{}}})", i),
                                           fmt::format("device {}", i), condition);
              },
              answers.slot(i));
          // Unconditional writes of another user between them, in the same batches.
          queue.write([](Store& store) { return store.PutSettings("u2", "{}", "laptop"); },
                      others.slot(i));
        }
      }
      // Version 2 for if-match (1 + 1) and version 1 for if-none-match (0 + 1).
      const std::int64_t winning = c.storedBefore + 1;
      std::optional<std::size_t> winner;
      for (std::size_t i = 0; i < kWriters; ++i) {
        const auto& answer = answers.wait()[i];
        ASSERT_TRUE(answer && *answer) << i << ": " << (*answer).error().message;
        if (!(*answer)->preconditionFailed) {
          EXPECT_FALSE(winner) << "writers " << *winner << " and " << i << " both won";
          winner = i;
          EXPECT_EQ((*answer)->current.Version, winning);
        }
      }
      ASSERT_TRUE(winner);
      // Needs a second pass, as losers may have lower numbers than the winner and can be checked
      // only once it is known.
      for (std::size_t i = 0; i < kWriters; ++i) {
        if (i == *winner) continue;
        const PutOutcome& lost = *(*answers.wait()[i]);
        EXPECT_EQ(lost.current.Version, winning) << i;
        EXPECT_EQ(lost.current.Document, fmt::format(R"({{"writer":{}}})", *winner)) << i;
      }
      for (const auto& other : others.wait()) ASSERT_TRUE(other && *other);
      EXPECT_EQ(row("u1"), (Rows{{std::to_string(winning),
                                  fmt::format(R"({{"writer":{}}})", *winner),
                                  fmt::format("device {}", *winner), std::to_string(now())}}));
      // All 24 unconditional writes count, so a refused write does not undo its neighbours in the
      // batch.
      EXPECT_EQ(row("u2")[0][0], std::to_string(kWriters));
      if (maxBatch == kMaxBatch) {
        // The 48 queued writes fit in fewer than 24 batches only if some batch held at least
        // three, which proves that writers really shared batches.
        EXPECT_LT(queue.batches(), kWriters);
      }
    }
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
