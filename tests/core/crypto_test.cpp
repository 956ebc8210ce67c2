// The small cryptographic helpers: base64url without padding, random tokens, token hashes.
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrelle {
namespace {

using namespace std::string_literals;

// Encoding and decoding share one table, so a row holds in both directions; the empty row shows
// that empty input gives empty output and is not an error.
TEST(Base64url, KnownVectors) {
  // RFC 4648 section 10, without padding, plus bytes that use "-" and "_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {"\xff\xff\xff", "____"},
      {"\0\0\0"s, "AAAA"},
  };
  for (const auto& [bytes, text] : cases) {
    // The bytes FB FF split into the bit groups 111110, 111111 and 1111; two zero bits fill the
    // last, giving 62, 63 and 60, written "-", "_" and "8".
    SCOPED_TRACE(text);
    EXPECT_EQ(base64url(bytes), text);
    const auto decoded = base64urlDecode(text);
    // ASSERT leaves the test here on failure, so the dereference below never touches a result that
    // holds an error.
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64url, RoundTripsEveryLength) {
  std::string bytes;
  // At the top of each pass `bytes` holds exactly n bytes, so lengths 0 to 69 cover every
  // remainder modulo 3, and with it each form the end of the text can take.
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    const std::string text = base64url(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    const auto decoded = base64urlDecode(text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes);
    // The cast keeps the low eight bits: 250, then 287 becomes 31, then 324 becomes 68, so the
    // data mixes low and high bytes.
    bytes += static_cast<char>(n * 37 + 250);
  }
}

TEST(Base64url, DecodeRejectsPaddingAndForeignCharacters) {
  // "Z", "Zm9vY" and "Zm9vYmFyZ" use valid letters but have lengths 1, 5 and 9: one character left
  // over after groups of four carries six bits, too few for a byte.
  for (const char* text : {"Zg==", "Zg=", "Zm8=", "=", "Zm9v+", "Zm9/", "Zm9v+/8", "Zm 9v",
                           "Zm9v\n", "Zm9.", "Z", "Zm9vY", "Zm9vYmFyZ"}) {
    SCOPED_TRACE(text);
    const auto decoded = base64urlDecode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ErrorKind::invalid);
  }
}

TEST(RandomToken, Has32UrlSafeCharactersAndDoesNotRepeat) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // The argument counts random bytes, not characters: 24 bytes are 192 bits, exactly 32
    // characters of six bits, while 32 bytes are 256 bits and need 43.
    const std::string token = randomToken(24);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos) << token;
    // insert() reports false in `second` when the token was already in the set, which is how a
    // repeat shows up.
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
  EXPECT_EQ(randomToken(32).size(), 43u);
  EXPECT_EQ(randomToken(0), "");
}

TEST(HashToken, KnownVectors) {
  // The result is the SHA-256 digest in lower-case hex, two characters for each of its 32 bytes.
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string h = hashToken(randomToken(24));
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Sha256, DigestOfAbc) {
  const Sha256Digest d = sha256("abc");
  // The digest is raw bytes; its first and last are the "ba" and "ad" at the ends of the hex text
  // for the same input above.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

// Each thread hashes with a digest context of its own that serves every hash it makes: no
// hash may see what the one before it left, whatever its length (one block, two, many), and
// threads hashing at once must not share state.
TEST(HashToken, ReusedContextKeepsNothingBetweenHashesOrThreads) {
  struct Case {
    std::string input;
    std::string hex;
  };
  // Order matters: the empty input right after "abc" would show leftover bytes. The third input
  // has 56 bytes, and with one padding byte and the eight-byte length it needs 65, so it spills
  // into a second 64-byte block.
  const std::vector<Case> cases = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The message is cut to 60 characters because one input is a million long.
  for (const Case& c : cases) EXPECT_EQ(hashToken(c.input), c.hex) << c.input.substr(0, 60);
  // Each thread writes only its own element and the vector is not resized while they run, so the
  // counters need no lock.
  std::vector<int> mismatches(4, 0);
  {
    // The jthread destructors join at the end of this scope, so the counts are complete before
    // they are compared below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int pass = 0; pass < 40; ++pass) {
          // Thread t starts at case t, so threads running in step hash different inputs.
          const Case& c = cases[(pass + t) % cases.size()];
          if (hashToken(c.input) != c.hex) ++mismatches[t];
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantrelle
