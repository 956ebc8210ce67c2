// The export of everything stored about one user.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Checks what the store gives out about one user, and that nothing of another user comes with it.
// ExportUser answers with the user, the linked accounts and the settings document, while the
// sessions come separately from ExportSessions, in steps chained by the position each one returns
// as Next. The helper exportedSessions walks that chain and lets a test act between two steps.
// Tests write through the store and use raw_ to change rows behind its back, such as ageing a
// session's last use. A further test reads through the queue after a write whose commit was made
// to fail.
class ExportTest : public StoreTest {
 protected:
  // Every step of the export's device list, `limit` sessions at a time; `between` runs after
  // each step but the last.
  std::vector<Device> exportedSessions(const std::string& user, std::size_t limit,
                                       const std::function<void()>& between = [] {}) {
    // EXPECT with a break stands in for ASSERT, which gtest allows only in functions that return
    // void.
    std::vector<Device> all;
    std::int64_t after = 0;
    // The bound ends the walk even if Next never becomes empty, so a wrong store cannot hang the
    // test.
    for (int steps = 0; steps < 10'000; ++steps) {
      auto step = store_->ExportSessions(user, after, limit);
      EXPECT_TRUE(step) << step.error().message;
      if (!step) break;
      EXPECT_LE(step->Devices.size(), limit);
      all.insert(all.end(), step->Devices.begin(), step->Devices.end());
      // Leaving before the callback means it runs only when another step follows, and before that
      // step is read.
      if (!step->Next) break;
      between();
      after = *step->Next;
    }
    return all;
  }
  // Sorting removes the order of the steps from the comparison but keeps duplicates, so a session
  // exported twice still shows.
  static std::vector<std::string> sortedIDs(std::vector<Device> devices) {
    std::vector<std::string> ids;
    for (const Device& d : devices) ids.push_back(d.ID);
    std::ranges::sort(ids);
    return ids;
  }
};

TEST_F(ExportTest, HoldsTheUsersAccountsDevicesAndDocumentAndNothingOfAnotherUser) {
  const std::string ann = signUp("google", "g-1", "ann@x.io", true);
  // Both sign-ups must give the same ID, since everything below expects one user with two
  // accounts.
  ASSERT_EQ(signUp("github", "7", "ann@x.io", true), ann);  // linked by the verified address
  const std::string bob = signUp("github", "8", "bob@x.io", true);
  auto phone = store_->CreateSession(ann, "Ann's phone");
  auto laptop = store_->CreateSession(ann, "");
  auto bobs = store_->CreateSession(bob, "Bob's phone");
  ASSERT_TRUE(phone && laptop && bobs);
  // Moves the phone's last use 600 s back, so the laptop is clearly the more recent one and comes
  // first in the sorted list.
  raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {} WHERE token_hash = '{}'",
                         now() - 600, hashToken(*phone)));
  // A NULL address has to come out as an empty string, while the google account keeps its own.
  raw_->exec("UPDATE accounts SET email = NULL WHERE provider = 'github' AND subject = '7'");
  ASSERT_TRUE(store_->PutSettings(ann, R"({"theme": "dark"})", "Ann's phone"));
  // The second write makes version 2, and the export must hold this document only.
  ASSERT_TRUE(store_->PutSettings(ann, R"({"theme": "light"})", "laptop"));
  ASSERT_TRUE(store_->PutSettings(bob, R"({"bob":1})", "Bob's phone"));

  auto exported = store_->ExportUser(ann);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->User.ID, ann);
  EXPECT_EQ(exported->User.Email, "ann@x.io");
  EXPECT_EQ(exported->User.Providers, (std::vector<std::string>{"github", "google"}));
  ASSERT_EQ(exported->Accounts.size(), 2u);
  EXPECT_EQ(exported->Accounts[0].Provider, "github");
  EXPECT_EQ(exported->Accounts[0].Email, "");
  EXPECT_EQ(exported->Accounts[1].Provider, "google");
  EXPECT_EQ(exported->Accounts[1].Email, "ann@x.io");

  EXPECT_TRUE(exported->Devices.empty());  // they come in steps of their own
  std::vector<Device> devices = exportedSessions(ann, kExportStep);
  // The steps do not follow the order of the device list, so the sessions are sorted by its rule
  // before they are compared index by index.
  std::ranges::sort(devices, listedBefore);
  auto listed = store_->ListSessions(ann, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].ID, devicePublicID(hashToken(*laptop)));
  EXPECT_EQ(devices[1].ID, devicePublicID(hashToken(*phone)));
  EXPECT_EQ(devices[1].Label, "Ann's phone");
  EXPECT_EQ(devices[1].LastUsedAt.time_since_epoch().count(), now() - 600);
  for (std::size_t i = 0; i < listed->Devices.size(); ++i) {
    EXPECT_EQ(devices[i].ID, listed->Devices[i].ID);
    EXPECT_EQ(devices[i].CreatedAt, listed->Devices[i].CreatedAt);
  }

  ASSERT_TRUE(exported->Settings);
  EXPECT_EQ(exported->Settings->Version, 2);
  EXPECT_EQ(exported->Settings->Document, R"({"theme": "light"})");
  EXPECT_EQ(exported->Settings->Device, "laptop");
  EXPECT_EQ(exported->Settings->UpdatedAt.time_since_epoch().count(), now());
}

TEST_F(ExportTest, AUserWithoutDocumentOrDevicesAndAnUnknownUser) {
  const std::string ann = signUp("apple", "a-1");
  auto exported = store_->ExportUser(ann);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->User.ID, ann);
  ASSERT_EQ(exported->Accounts.size(), 1u);
  EXPECT_EQ(exported->Accounts[0].Provider, "apple");
  EXPECT_TRUE(exported->Devices.empty());
  // A user who never stored a document has no Settings at all, rather than an empty document.
  EXPECT_FALSE(exported->Settings);

  // After the deletion the same ID is an unknown user, which is a not-found error and not an empty
  // export.
  ASSERT_TRUE(store_->DeleteUser(ann));
  auto gone = store_->ExportUser(ann);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
}

// The steps go by a position a session keeps while it exists: one whose last use is refreshed
// between steps (and so moves to the front of the device list) is neither missed nor repeated.
TEST_F(ExportTest, StepsMissNoSessionWhoseUseIsRefreshedBetweenThem) {
  const std::string ann = signUp("github", "1");
  const std::string bob = signUp("github", "2");
  std::vector<std::string> tokens;
  for (int i = 0; i < 7; ++i) {
    tokens.push_back(*store_->CreateSession(ann, "d" + std::to_string(i)));
    // Spreads the last uses from 7200 s ago (d0) to 7206 s ago (d6), so the last token is the one
    // used longest ago.
    raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {} WHERE token_hash = '{}'",
                           now() - 7200 - i, hashToken(tokens.back())));
    // Bob's sessions are created in between Ann's, so a step that ignored the user would bring
    // extra IDs into the result.
    ASSERT_TRUE(store_->CreateSession(bob, "bob"));
  }
  std::vector<std::string> expected;
  for (const std::string& t : tokens) expected.push_back(devicePublicID(hashToken(t)));
  std::ranges::sort(expected);
  // Seven sessions in steps of 1, 2 and 3 (the last two leave a remainder of one), exactly 7, and
  // 8, more than there are.
  for (std::size_t limit : {1u, 2u, 3u, 7u, 8u}) {
    SCOPED_TRACE(limit);
    std::size_t touched = 0;
    // Each time, the session used longest ago signs in again and goes to the list's front.
    const std::vector<Device> devices = exportedSessions(ann, limit, [&] {
      // Once all seven are used the index would wrap below zero, as it is unsigned. It starts at 7
      // - 1 - 0 = 6, which is d6, then goes to d5.
      if (touched < tokens.size()) {
        ASSERT_TRUE(store_->UserForToken(TokenHash::of(tokens[tokens.size() - 1 - touched++])));
      }
    });
    EXPECT_EQ(sortedIDs(devices), expected);
    // Ages all of Ann's sessions again, so that the refreshes under the next limit have old times
    // to change.
    raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {} WHERE user_id = '{}'",
                           now() - 7200, ann));
  }
  // Unlike ExportUser, an unknown user is no error here: the step is empty and names no next one.
  auto none = store_->ExportSessions("no such user", 0, kExportStep);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Devices.empty());
  EXPECT_FALSE(none->Next);
}

// Runs as a read through the queue, between batches, and sees what they committed.
TEST_F(ExportTest, ThroughTheQueueItSeesCommittedWritesOnly) {
  const std::string ann = signUp("github", "1");
  StoreQueue& queue = startQueue();
  // The first document is an INSERT and gets through; the second write to the same row is an
  // UPDATE and fails.
  failCommitsOn("UPDATE", "settings");
  ASSERT_TRUE(queue.writeSync([&](Store& store) { return store.PutSettings(ann, "{}", "a"); }));
  EXPECT_FALSE(queue.writeSync([&](Store& store) {
    return store.PutSettingsIf(ann, R"({"lost":1})", "b", Precondition{});
  }));
  auto exported = queue.readSync([&](Store& store) { return store.ExportUser(ann); });
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_TRUE(exported->Settings);
  // Version 1 and the first document show that the failed write left no trace for the read.
  EXPECT_EQ(exported->Settings->Version, 1);
  EXPECT_EQ(exported->Settings->Document, "{}");
}

}  // namespace
}  // namespace vantrelle::testing_store
