// The throwaway PostgreSQL server the PostgreSQL store's tests run on.
#include "pg_server.hpp"

#include <gtest/gtest.h>

namespace vantrelle::test {
namespace {

TEST(PgServerTest, EachTestGetsADatabaseOfItsOwn) {
  PgServer& server = PgServer::shared();
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string first = server.freshDatabase();
  const std::string second = server.freshDatabase();
  ASSERT_NE(first, second);
  RawPg(first).exec("CREATE TABLE marker(x int)");
  RawPg other(second);
  EXPECT_EQ(other.value("SELECT count(*) FROM pg_tables WHERE tablename = 'marker'"), "0");
  EXPECT_EQ(other.value("SHOW server_version_num").substr(0, 2), "15");
}

}  // namespace
}  // namespace vantrelle::test
