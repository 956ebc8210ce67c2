// The libraries the binary opens at run time are mapped only once it uses them: libpq with a
// PostgreSQL database, libcurl at the first outbound exchange; a service on SQLite that has
// only been asked for health and refused a bearer maps neither, providers configured or not.
// The service's own build allocates with jemalloc.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pg_server.hpp"
#include "service.hpp"

namespace process_test {
namespace {

// The file names of /proc/PID/maps, all in one text.
std::string mappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream text;
  text << maps.rdbuf();
  return text.str();
}

class LibrariesTest : public ProcessTest {
 protected:
  // Serves, is asked for health and for /me without a valid session, and returns its mappings.
  std::string mappedAfterServing(std::vector<std::string> env) {
    env.push_back("GITHUB_CLIENT_ID=id");
    env.push_back("GITHUB_CLIENT_SECRET=secret");
    Service service(env, dir_);
    EXPECT_TRUE(waitUntilServing()) << service.log();
    EXPECT_TRUE(get("/api/v1/health").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(get("/api/v1/me").starts_with("HTTP/1.1 401"));
    std::string maps = mappings(service.pid());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitStatus(), 0) << service.log();
    return maps;
  }
};

TEST_F(LibrariesTest, OnSQLiteNeitherLibcurlNorLibpqIsMapped) {
  const std::string maps = mappedAfterServing(baseEnv());
  ASSERT_NE(maps.find("libsqlite3.so"), std::string::npos) << maps;  // the listing is the real one
  EXPECT_EQ(maps.find("libcurl.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libpq.so"), std::string::npos) << maps;
}

#ifdef VANTRELLE_SERVICE_JEMALLOC
TEST_F(LibrariesTest, TheServiceAllocatesWithJemalloc) {
  const std::string maps = mappedAfterServing(baseEnv());
  EXPECT_NE(maps.find("libjemalloc.so"), std::string::npos) << maps;
}
#endif

TEST_F(LibrariesTest, OnPostgreSQLLibpqIsMappedAndLibcurlIsNot) {
  std::vector<std::string> env = baseEnv();
  env[1] = "SYNC_DB=" + vantrelle::test::PgServer::shared().freshDatabase();
  env.emplace_back("SYNC_DB_POOL=1");
  const std::string maps = mappedAfterServing(env);
  EXPECT_NE(maps.find("libpq.so.5"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libcurl.so"), std::string::npos) << maps;
}

}  // namespace
}  // namespace process_test
