// The export of everything stored about one user.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Fills a store with known rows, exports one user with ExportUser and compares each part of the
// answer with what went in. Rows are made through the store and then bent through raw_, a second
// connection, where a state is needed that the store calls used here do not set. The cases go from
// a user with accounts, devices and a document beside another user's data, to a bare user, a
// deleted one, and an export that runs on the store thread after a failed commit.
class ExportTest : public StoreTest {};

TEST_F(ExportTest, HoldsTheUsersAccountsDevicesAndDocumentAndNothingOfAnotherUser) {
  const std::string ann = signUp("google", "g-1", "ann@x.io", true);
  // An assertion and not an expectation: with a user of its own for this account, the two
  // providers and two accounts checked below could not be there.
  ASSERT_EQ(signUp("github", "7", "ann@x.io", true), ann);  // linked by the verified address
  const std::string bob = signUp("github", "8", "bob@x.io", true);
  auto phone = store_->CreateSession(ann, "Ann's phone");
  auto laptop = store_->CreateSession(ann, "");
  auto bobs = store_->CreateSession(bob, "Bob's phone");
  ASSERT_TRUE(phone && laptop && bobs);
  // Sets the phone's last use 600 s back, so the two devices have a definite order: the laptop
  // comes at index 0 and the phone at index 1.
  raw_->exec(fmt::format("UPDATE sessions SET last_used_at = {} WHERE token_hash = '{}'",
                         now() - 600, hashToken(*phone)));
  // A NULL address in an account must come out as an empty string, while the user's own address
  // stays as it was.
  raw_->exec("UPDATE accounts SET email = NULL WHERE provider = 'github' AND subject = '7'");
  ASSERT_TRUE(store_->PutSettings(ann, R"({"theme": "dark"})", "Ann's phone"));
  // Replaces the first document: the export must hold version 2 with this text and this device,
  // and no trace of version 1.
  ASSERT_TRUE(store_->PutSettings(ann, R"({"theme": "light"})", "laptop"));
  ASSERT_TRUE(store_->PutSettings(bob, R"({"bob":1})", "Bob's phone"));

  auto exported = store_->ExportUser(ann);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->User.ID, ann);
  EXPECT_EQ(exported->User.Email, "ann@x.io");
  // Sorted by name, not by sign-up: google came first. The accounts below follow the same order.
  EXPECT_EQ(exported->User.Providers, (std::vector<std::string>{"github", "google"}));
  ASSERT_EQ(exported->Accounts.size(), 2u);
  EXPECT_EQ(exported->Accounts[0].Provider, "github");
  EXPECT_EQ(exported->Accounts[0].Email, "");
  EXPECT_EQ(exported->Accounts[1].Provider, "google");
  EXPECT_EQ(exported->Accounts[1].Email, "ann@x.io");

  auto listed = store_->ListSessions(ann);
  ASSERT_TRUE(listed);
  ASSERT_EQ(exported->Devices.size(), 2u);
  EXPECT_EQ(exported->Devices[0].ID, devicePublicID(hashToken(*laptop)));
  EXPECT_EQ(exported->Devices[1].ID, devicePublicID(hashToken(*phone)));
  EXPECT_EQ(exported->Devices[1].Label, "Ann's phone");
  EXPECT_EQ(exported->Devices[1].LastUsedAt.time_since_epoch().count(), now() - 600);
  // The export and the device list must agree on order, ids and creation times.
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ(exported->Devices[i].ID, (*listed)[i].ID);
    EXPECT_EQ(exported->Devices[i].CreatedAt, (*listed)[i].CreatedAt);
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
  // A missing document is an empty optional inside a successful export; only an unknown user makes
  // the call itself fail.
  EXPECT_FALSE(exported->Settings);

  ASSERT_TRUE(store_->DeleteUser(ann));
  auto gone = store_->ExportUser(ann);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());
}

// Runs as a read through the queue, between batches, and sees what they committed.
TEST_F(ExportTest, ThroughTheQueueItSeesCommittedWritesOnly) {
  const std::string ann = signUp("github", "1");
  StoreQueue& queue = startQueue();
  // Only an UPDATE of settings spoils the commit. The first put inserts its row and goes through;
  // the second changes that row and is lost.
  failCommitsOn("UPDATE", "settings");
  ASSERT_TRUE(queue.writeSync([&](Store& store) { return store.PutSettings(ann, "{}", "a"); }));
  EXPECT_FALSE(queue.writeSync([&](Store& store) {
    return store.PutSettingsIf(ann, R"({"lost":1})", "b", Precondition{});
  }));
  auto exported = queue.readSync([&](Store& store) { return store.ExportUser(ann); });
  ASSERT_TRUE(exported) << exported.error().message;
  ASSERT_TRUE(exported->Settings);
  // Version 2 here would mean that the failed write had outlived its transaction.
  EXPECT_EQ(exported->Settings->Version, 1);
  EXPECT_EQ(exported->Settings->Document, "{}");
}

}  // namespace
}  // namespace vantrelle::testing_store
