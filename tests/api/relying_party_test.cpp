// The relying party that the base URL and the extra origins make: its id and origins as a
// browser would compute them, and the base URLs no passkey can be made for.
#include "api/relying_party.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrelle {
namespace {

TEST(RelyingParty, IdIsTheHostAndTheOriginComesFirst) {
  struct Case {
    std::string baseURL, extra, id;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"https://sync.vantrelle.app", "", "sync.vantrelle.app", {"https://sync.vantrelle.app"}},
      // Browsers lower-case the host and leave a scheme's default port out of the origin.
      {"HTTPS://Sync.Vantrelle.App:443/base/",
       "",
       "sync.vantrelle.app",
       {"https://sync.vantrelle.app"}},
      {"http://localhost:8787", "", "localhost", {"http://localhost:8787"}},
      {"http://localhost:80", "", "localhost", {"http://localhost"}},
      {"https://user@sync.test:8443?x#y", "", "sync.test", {"https://sync.test:8443"}},
      {"https://sync.test",
       " android:apk-key-hash:abc , ,https://app.sync.test,https://sync.test",
       "sync.test",
       {"https://sync.test", "android:apk-key-hash:abc", "https://app.sync.test"}},
      // A name whose last label is not a number is a name, digits elsewhere or not.
      {"https://10.example", "", "10.example", {"https://10.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseURL);
    const Result<RelyingParty> party = relyingPartyOf(c.baseURL, c.extra);
    ASSERT_TRUE(party) << party.error().message;
    EXPECT_EQ(party->Id, c.id);
    EXPECT_EQ(party->Origins, c.origins);
  }
}

TEST(RelyingParty, AddressesAndUrlsWithoutAHostAreRefused) {
  for (const std::string url :
       {"http://127.0.0.1:8787", "https://[::1]:8443", "https://10.0.0.1.", "http://0x7f.1",
        "https://192.168.1", "ftp://sync.test", "sync.test", "https://", "https://:443",
        "https://sync.test:84a3"}) {
    SCOPED_TRACE(url);
    const Result<RelyingParty> party = relyingPartyOf(url, "");
    ASSERT_FALSE(party);
    EXPECT_EQ(party.error().kind, ErrorKind::invalid);
    EXPECT_NE(party.error().message.find(url), std::string::npos) << party.error().message;
  }
  EXPECT_NE(relyingPartyOf("http://127.0.0.1", "").error().message.find("IP 地址"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrelle
