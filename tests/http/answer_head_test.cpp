/*
 * Checks that the head written directly by plainHead is byte for byte what Beast would send for
 * the same answer. One test builds a table of answers and runs each through both paths, with and
 * without closing and as GET and HEAD, masking the Date value before comparing. The other lists
 * answers for which plainHead must return false, so that the caller leaves them to Beast.
 */
#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <string>
#include <vector>

namespace vantrelle::httpd {
namespace {

// What Beast's serializer writes for the message buildAnswer makes of the answer.
std::string throughBeast(const Response& w, bool closeAfter, bool headOnly) {
  // Copied because buildAnswer consumes its argument, while the caller still needs w for its other
  // combinations.
  Response copy;
  copy.status = w.status;
  copy.headers = w.headers;
  copy.body = w.body;
  Answer res;
  buildAnswer(res, std::move(copy), closeAfter, headOnly);
  bhttp::response_serializer<bhttp::string_body> out(res);
  std::string bytes;
  beast::error_code ec;
  while (!ec && !out.is_done()) {
    out.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // The serializer moves on only by what is consumed; without this, next would offer the same
      // bytes again and the loop would not end.
      out.consume(n);
    });
  }
  EXPECT_FALSE(ec) << ec.message();
  return bytes;
}

// The Date's value changes once a second; the line itself is compared.
std::string dateless(std::string bytes) {
  const std::size_t at = bytes.find("\r\nDate: ");
  if (at != std::string::npos) {
    // The search starts past the line break that leads into the field, so it finds the one ending
    // it. The prefix is 8 bytes long, hence the value begins at at + 8. The match is
    // case-sensitive: a handler's lowercase date field is left alone and compared in full.
    const std::size_t end = bytes.find("\r\n", at + 2);
    bytes.replace(at + 8, end - at - 8, "<date>");
  }
  return bytes;
}

Response answer(int status, std::vector<Header> headers, std::string body) {
  Response w;
  w.status = status;
  w.headers = std::move(headers);
  w.body = std::move(body);
  return w;
}

TEST(AnswerHead, PlainHeadIsWhatBeastWrites) {
  const std::vector<Header> common = {{"Cache-Control", "no-store"},
                                      {"X-Content-Type-Options", "nosniff"},
                                      {"Content-Type", "application/json; charset=utf-8"}};
  const std::vector<Response> answers = [&] {
    std::vector<Response> made;
    made.push_back(answer(200, common, "{\"status\":\"ok\"}\n"));
    made.push_back(answer(200, {}, ""));
    made.push_back(answer(204, common, ""));
    made.push_back(answer(304, {{"ETag", "\"v7\""}}, "ignored"));
    made.push_back(answer(101, {{"Upgrade", "websocket"}}, ""));
    made.push_back(answer(301, {{"Location", "/a?b=c"}}, ""));
    made.push_back(answer(404, {{"Content-Type", "text/plain"}}, "404 page not found\n"));
    made.push_back(answer(299, {}, "unknown status"));  // a reason Beast does not know
    made.push_back(answer(999, {}, ""));
    // Values trimmed of spaces and tabs at both ends, names as given, repeated fields kept.
    made.push_back(answer(200, {{"x-lower", " \t padded\t "}, {"Empty", ""}, {"Vary", "a"}, {"Vary", "b"}}, "x"));
    // A Date of the handler's own stays where it is, and no other is added.
    made.push_back(answer(200, {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"Z", "1"}}, "x"));
    made.push_back(answer(500, common, std::string(70000, 'b')));
    return made;
  }();
  for (const Response& w : answers) {
    for (const bool closeAfter : {false, true}) {
      for (const bool headOnly : {false, true}) {
        std::string head;
        ASSERT_TRUE(plainHead(w, closeAfter, head)) << w.status;
        // plainHead is not told of HEAD and writes no body, so the expected bytes are put together
        // here. For the 304 with body "ignored", only the head may remain.
        const bool bodiless = w.status / 100 == 1 || w.status == 204 || w.status == 304;
        const std::string whole = head + (bodiless || headOnly ? std::string() : w.body);
        EXPECT_EQ(dateless(whole), dateless(throughBeast(w, closeAfter, headOnly)))
            << "status " << w.status << (closeAfter ? " close" : "") << (headOnly ? " HEAD" : "");
      }
    }
  }
}

TEST(AnswerHead, AnswersBeastHasMoreToSayAboutAreLeftToIt) {
  std::vector<Response> answers;
  answers.push_back(answer(200, {{"Content-Length", "3"}}, "abc"));
  answers.push_back(answer(200, {{"transfer-encoding", "chunked"}}, "abc"));
  answers.push_back(answer(200, {{"Connection", "upgrade"}}, ""));
  // With its line end the value takes 65536 bytes, one more than a 16-bit length can hold.
  answers.push_back(answer(200, {{"X-Long", std::string(65534, 'v')}}, ""));
  // Statuses outside three digits are declined, whereas 999 above is still written.
  answers.push_back(answer(99, {}, ""));
  answers.push_back(answer(1000, {}, ""));
  answers.push_back(answer(-1, {}, ""));
  for (const Response& w : answers) {
    std::string head;
    EXPECT_FALSE(plainHead(w, false, head)) << w.status;
  }
}

}  // namespace
}  // namespace vantrelle::httpd
