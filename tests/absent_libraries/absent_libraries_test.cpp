// The service's code when libcurl and libpq, which it opens at run time, are not usable: this
// executable runs with LD_LIBRARY_PATH naming a directory of stand-ins (libcurl.so.4 and
// libpq.so.5 that define none of their functions), so each opens and lacks its first function.
// A PostgreSQL store then fails to open, and every outbound exchange fails, with the reason
// logged once; nothing of the stand-ins is ever called.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_server.hpp"
#include "providers/outbound.hpp"
#include "run_awaitable.hpp"
#include "store/postgres.hpp"

namespace vantrelle {
namespace {

using ::testing::HasSubstr;
using test::Answer;
using test::FakeServer;
using test::runAwaitable;

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AbsentLibpq, APostgresStoreFailsToOpenNamingTheLibrary) {
  // No server is asked: the connection fails before any is made.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = OpenPostgresStore("postgresql://sync@127.0.0.1:1/none", {});
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().message,
                HasSubstr("the PostgreSQL client library is not usable: libpq.so.5 has no "
                          "PQconnectStart"));
  }
}

TEST(AbsentLibcurl, EveryExchangeFailsAndTheReasonIsLoggedOnce) {
  // A server that would answer: an exchange that reached it would succeed.
  FakeServer fake;
  fake.on("POST /token", Answer{.body = R"({"access_token":"t"})"});
  fake.on("GET /user", Answer{.body = "{}"});
  const auto accept = [](std::string_view) -> Status { return {}; };
  ::testing::internal::CaptureStderr();
  {
    Outbound client;
    auto posted = runAwaitable(client.postForm({}, fake.url("/token"), Form{}, accept));
    ASSERT_FALSE(posted);
    EXPECT_THAT(posted.error().message, HasSubstr("outbound client could not be set up"));
    auto got = runAwaitable(client.getJSON({}, fake.url("/user"), "t", accept));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, HasSubstr("outbound client could not be set up"));
  }
  {
    Outbound another;  // a second client is no different, and logs nothing new
    auto posted = runAwaitable(another.postForm({}, fake.url("/token"), Form{}, accept));
    ASSERT_FALSE(posted);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "出站客户端无法使用：the HTTPS client library is not usable: "
                             "libcurl.so.4 has no curl_global_init"),
            1)
      << log;
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vantrelle
