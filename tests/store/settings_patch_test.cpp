// A merge patch of the settings as one operation on the Store's reads and conditional writes:
// the outcomes on SQLite, and, through a store that lets another device's write land between
// the patch's read and its write (as a store whose operations are transactions of their own
// may), that such a write is merged into, never overwritten, and that the client's condition
// is held against what is stored then.
#include <gtest/gtest.h>

#include "store/settings_patch.hpp"
#include "store_fixture.hpp"

namespace vantrelle::testing_store {
namespace {

// Forwards every operation to `inner`; after each of the next `interruptions` reads of the
// settings, another device writes `theirs` first.
class InterruptedStore final : public Store {
 public:
  InterruptedStore(Store& inner, std::string theirs, int interruptions)
      : inner_(inner), theirs_(std::move(theirs)), interruptions_(interruptions) {}

  int reads = 0;

  Result<Settings> GetSettings(std::string_view userID) override {
    ++reads;
    Result<Settings> read = inner_.GetSettings(userID);
    if (interruptions_ > 0) {
      --interruptions_;
      EXPECT_TRUE(inner_.PutSettings(userID, theirs_, "theirs"));
    }
    return read;
  }

  Status Close() override { return inner_.Close(); }
  void expire() override { inner_.expire(); }
  void WriteBatch(std::span<BatchedWrite* const> writes) override { inner_.WriteBatch(writes); }
  void ReleaseThread() override { inner_.ReleaseThread(); }
  Result<std::string> CreateLogin(std::string_view p, std::string_view c) override {
    return inner_.CreateLogin(p, c);
  }
  Result<Login> TakeLogin(std::string_view s) override { return inner_.TakeLogin(s); }
  Result<std::string> CreateExchange(std::string_view u, std::string_view c) override {
    return inner_.CreateExchange(u, c);
  }
  Result<Exchange> TakeExchange(std::string_view c) override { return inner_.TakeExchange(c); }
  Result<User> UpsertUser(const Identity& id) override { return inner_.UpsertUser(id); }
  Result<User> GetUser(std::string_view id) override { return inner_.GetUser(id); }
  Status DeleteUser(std::string_view id) override { return inner_.DeleteUser(id); }
  Result<std::string> CreateSession(std::string_view u, std::string_view d) override {
    return inner_.CreateSession(u, d);
  }
  Result<User> UserForToken(const TokenHash& t) override { return inner_.UserForToken(t); }
  Status DeleteSession(const TokenHash& t) override { return inner_.DeleteSession(t); }
  Result<DevicePage> ListSessions(std::string_view u, const DevicePageQuery& q) override {
    return inner_.ListSessions(u, q);
  }
  Status DeleteSessionByID(std::string_view u, std::string_view d) override {
    return inner_.DeleteSessionByID(u, d);
  }
  Result<Settings> PutSettings(std::string_view u, std::string_view doc,
                               std::string_view d) override {
    return inner_.PutSettings(u, doc, d);
  }
  Result<PutOutcome> PutSettingsIf(std::string_view u, std::string_view doc, std::string_view d,
                                   const Precondition& c) override {
    return inner_.PutSettingsIf(u, doc, d, c);
  }
  Result<Export> ExportUser(std::string_view u) override { return inner_.ExportUser(u); }
  Result<ExportedSessions> ExportSessions(std::string_view u, std::int64_t after,
                                          std::size_t limit) override {
    return inner_.ExportSessions(u, after, limit);
  }
  Result<std::string> PasskeyUserHandle(std::string_view u) override {
    return inner_.PasskeyUserHandle(u);
  }
  Result<std::string> CreatePasskeyChallenge(const TokenHash& t) override {
    return inner_.CreatePasskeyChallenge(t);
  }
  Result<PasskeyChallenge> TakePasskeyChallenge(const TokenHash& t, std::string_view c) override {
    return inner_.TakePasskeyChallenge(t, c);
  }
  Result<std::optional<Passkey>> AddPasskey(const Passkey& p) override {
    return inner_.AddPasskey(p);
  }
  Result<std::vector<Passkey>> ListPasskeys(std::string_view u) override {
    return inner_.ListPasskeys(u);
  }
  Status DeletePasskey(std::string_view u, std::string_view id) override {
    return inner_.DeletePasskey(u, id);
  }
  Result<Passkey> FindPasskey(std::string_view c) override { return inner_.FindPasskey(c); }
  Status RecordPasskeyUse(std::string_view c, std::uint32_t seen, std::uint32_t next,
                          bool backedUp) override {
    return inner_.RecordPasskeyUse(c, seen, next, backedUp);
  }

 private:
  Store& inner_;
  const std::string theirs_;
  int interruptions_;
};

class SettingsPatchTest : public StoreTest {
 protected:
  void SetUp() override { user_ = signUp("github", "1"); }

  Result<PatchOutcome> patch(Store& store, std::string_view body,
                             std::optional<Precondition> condition = std::nullopt,
                             std::size_t maxDocument = 65536) {
    return PatchSettings(store, user_, {.patch = body, .device = "mine",
                                        .condition = std::move(condition),
                                        .maxDocument = maxDocument});
  }
  // version, document, device
  std::vector<std::string> stored() {
    auto rows = raw_->rows("SELECT version, document, device FROM settings");
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }
  static Precondition ifMatch(std::int64_t version) {
    Precondition condition;
    condition.ifMatchVersions = std::vector<std::int64_t>{version};
    return condition;
  }

  std::string user_;
};

TEST_F(SettingsPatchTest, OutcomesOnTheStoreItself) {
  auto first = patch(*store_, R"({"a":1,"n":null})");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, PatchOutcome::Kind::written);
  EXPECT_EQ(first->current.Version, 1);
  EXPECT_EQ(first->current.Document, R"({"a":1})");
  EXPECT_EQ(first->current.Device, "mine");
  EXPECT_EQ(stored(), (std::vector<std::string>{"1", R"({"a":1})", "mine"}));

  // {"a":1,"b":22} is 14 bytes: over a limit of 13, nothing is written.
  auto large = patch(*store_, R"({"b":22})", std::nullopt, 13);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->kind, PatchOutcome::Kind::tooLarge);
  EXPECT_EQ(large->current.Version, 1);
  auto fits = patch(*store_, R"({"b":22})", std::nullopt, 14);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->kind, PatchOutcome::Kind::written);

  auto stale = patch(*store_, R"({"c":3})", ifMatch(1));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->kind, PatchOutcome::Kind::preconditionFailed);
  EXPECT_EQ(stale->current.Version, 2);
  EXPECT_EQ(stored(), (std::vector<std::string>{"2", R"({"a":1,"b":22})", "mine"}));

  for (const char* notObject : {"[1]", "null", "{", ""}) {
    SCOPED_TRACE(notObject);
    auto refused = patch(*store_, notObject);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
  }

  auto gone = PatchSettings(*store_, "no-such-user", {.patch = "{}", .maxDocument = 65536});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound()) << gone.error().message;
  EXPECT_EQ(stored().at(0), "2");
}

TEST_F(SettingsPatchTest, AWriteBetweenItsReadAndItsWriteIsMergedInto) {
  ASSERT_TRUE(store_->PutSettings(user_, R"({"a":1})", "before"));
  InterruptedStore racing(*store_, R"({"a":1,"b":2})", 1);
  auto patched = patch(racing, R"({"c":3})");
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(patched->kind, PatchOutcome::Kind::written);
  EXPECT_EQ(patched->current.Version, 3);
  EXPECT_EQ(racing.reads, 2);
  EXPECT_EQ(stored(), (std::vector<std::string>{"3", R"({"a":1,"b":2,"c":3})", "mine"}));
}

TEST_F(SettingsPatchTest, GivesUpWhenOtherWritesKeepWinning) {
  InterruptedStore racing(*store_, R"({"theirs":1})", kPatchAttempts);
  auto patched = patch(racing, R"({"mine":1})");
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().kind, ErrorKind::unavailable);
  EXPECT_EQ(racing.reads, kPatchAttempts);
  EXPECT_EQ(stored(), (std::vector<std::string>{std::to_string(kPatchAttempts),
                                                R"({"theirs":1})", "theirs"}));
}

// A merge made ahead from an earlier read is written as it is while its version is still stored
// (no read in the operation); made from a version since overwritten, or from no document where
// one came since, the operation merges into what is stored; and a client condition that fails
// against the version merged into is answered without a second merge.
TEST_F(SettingsPatchTest, AMergeMadeAheadIsWrittenOnlyOverTheVersionItWasMadeFrom) {
  const struct {
    std::string what;
    bool readBefore;   // a document was stored when the merge was made
    bool writtenSince;  // another device wrote after the merge was made
    std::optional<Precondition> condition;
    PatchOutcome::Kind kind;
    int reads;
    std::vector<std::string> after;
  } cases[] = {
      {"still the version read", true, false, std::nullopt, PatchOutcome::Kind::written, 0,
       {"2", R"({"a":1,"mine":1})", "mine"}},
      {"no document, none since", false, false, std::nullopt, PatchOutcome::Kind::written, 0,
       {"1", R"({"mine":1})", "mine"}},
      {"overwritten since", true, true, std::nullopt, PatchOutcome::Kind::written, 1,
       {"3", R"({"theirs":1,"mine":1})", "mine"}},
      {"a document since none was read", false, true, std::nullopt, PatchOutcome::Kind::written,
       1, {"2", R"({"theirs":1,"mine":1})", "mine"}},
      {"If-Match of another version", true, false, ifMatch(7),
       PatchOutcome::Kind::preconditionFailed, 0, {"1", R"({"a":1})", "before"}},
      {"If-Match of the version read, overwritten since", true, true, ifMatch(1),
       PatchOutcome::Kind::preconditionFailed, 1, {"2", R"({"theirs":1})", "theirs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_->exec("DELETE FROM settings");
    if (c.readBefore) ASSERT_TRUE(store_->PutSettings(user_, R"({"a":1})", "before"));
    const SettingsPatch body{.patch = R"({"mine":1})", .device = "mine",
                             .condition = c.condition, .maxDocument = 65536};
    std::optional<MergedAhead> ahead = MergeAhead(store_->GetSettings(user_), body);
    ASSERT_TRUE(ahead);
    if (c.writtenSince) {
      ASSERT_TRUE(store_->PutSettings(user_, R"({"theirs":1})", "theirs"));
      if (!c.readBefore) ASSERT_EQ(stored().at(0), "1");
    }
    InterruptedStore counted(*store_, "", 0);
    auto patched = PatchSettings(counted, user_, body, &*ahead);
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ(patched->kind, c.kind);
    EXPECT_EQ(counted.reads, c.reads);
    EXPECT_EQ(stored(), c.after);
    if (c.kind == PatchOutcome::Kind::written) {
      EXPECT_EQ(patched->current.Document, c.after.at(1));
      EXPECT_EQ(std::to_string(patched->current.Version), c.after.at(0));
    }
  }
  // A merge over the limit is left to the operation, which answers for what it reads.
  raw_->exec("DELETE FROM settings");
  EXPECT_FALSE(MergeAhead(std::unexpected(errNotFound()),
                          {.patch = R"({"b":22})", .device = "", .maxDocument = 7}));
  EXPECT_FALSE(MergeAhead(std::unexpected(Error{ErrorKind::internal, "disk"}),
                          {.patch = R"({"b":2})", .device = "", .maxDocument = 100}));
}

// A condition that held for the document read is checked again against the one that came
// between, and a condition that fails is answered with what is stored, not retried.
TEST_F(SettingsPatchTest, TheConditionHoldsForWhatIsStoredWhenItIsWritten) {
  const struct {
    std::string what;
    bool storedBefore;
    Precondition condition;
    std::int64_t storedAfter;
  } cases[] = {
      {"If-Match of the version read", true, ifMatch(1), 2},
      {"If-None-Match * with nothing read", false, [] {
         Precondition c;
         c.ifNoneMatchAny = true;
         return c;
       }(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    raw_->exec("DELETE FROM settings");
    if (c.storedBefore) ASSERT_TRUE(store_->PutSettings(user_, "{}", "before"));
    InterruptedStore racing(*store_, R"({"theirs":1})", 1);
    auto patched = patch(racing, R"({"mine":1})", c.condition);
    ASSERT_TRUE(patched) << patched.error().message;
    EXPECT_EQ(patched->kind, PatchOutcome::Kind::preconditionFailed);
    EXPECT_EQ(patched->current.Version, c.storedAfter);
    EXPECT_EQ(racing.reads, 2);
    EXPECT_EQ(stored().at(1), R"({"theirs":1})");
  }
}

}  // namespace
}  // namespace vantrelle::testing_store
