// The connection's statement cache: statements are found again by the address their text is
// passed from, so a text that changes in place, or the same text from elsewhere, must still
// get the statement of what it says.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/sqlite.hpp"

namespace vantrelle::sqlite {
namespace {

std::int64_t selectOne(Connection& db, std::string_view sql) {
  std::int64_t value = -1;
  auto found = db.one(sql, [&](const Statement& row) { value = row.integer(0); });
  EXPECT_TRUE(found.has_value() && *found) << sql;
  return value;
}

Connection openMemory() {
  auto db = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

TEST(StatementCache, TextChangedInPlaceGetsItsOwnStatement) {
  Connection db = openMemory();
  std::string text = "SELECT 1";
  const char* const address = text.data();
  EXPECT_EQ(selectOne(db, text), 1);
  EXPECT_EQ(selectOne(db, text), 1);
  text[7] = '2';  // same address, same length, another statement
  ASSERT_EQ(text.data(), address);
  EXPECT_EQ(selectOne(db, text), 2);
  text[7] = '1';
  EXPECT_EQ(selectOne(db, text), 1);
}

// A statement stepped to its end stays done for the rest of its use: a further step would run
// it again from its start, and a write would then be applied twice.
TEST(StatementCache, AStatementThatIsDoneIsNotRunAgain) {
  Connection db = openMemory();
  ASSERT_TRUE(db.exec("CREATE TABLE c(n INTEGER); INSERT INTO c VALUES(0)"));
  bool read = false;
  auto found = db.one("UPDATE c SET n = n + 1", [&](const Statement&) { read = true; });
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_FALSE(read);
  EXPECT_EQ(selectOne(db, "SELECT n FROM c"), 1);

  auto counted = db.prepare("UPDATE c SET n = n + 1 RETURNING n");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->next().value_or(false), true);
  EXPECT_EQ(counted->integer(0), 2);
  EXPECT_EQ(counted->next().value_or(true), false);
  EXPECT_EQ(counted->next().value_or(true), false);
  EXPECT_TRUE(counted->run());
}

TEST(StatementCache, SameTextFromAnotherAddressAndAcrossAMove) {
  Connection db = openMemory();
  const std::string first = "SELECT 7";
  const std::string second = "SELECT 7";
  ASSERT_NE(first.data(), second.data());
  EXPECT_EQ(selectOne(db, first), 7);
  EXPECT_EQ(selectOne(db, second), 7);
  EXPECT_EQ(selectOne(db, first), 7);
  // A moved connection keeps its statements; the one moved from has none left to hand out.
  Connection moved = std::move(db);
  EXPECT_EQ(selectOne(moved, first), 7);
  EXPECT_FALSE(db.prepare(first).has_value());
  ASSERT_TRUE(moved.close().has_value());
  EXPECT_FALSE(moved.prepare(first).has_value());
}

}  // namespace
}  // namespace vantrelle::sqlite
