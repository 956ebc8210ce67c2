// The outbound thread's barrier: an allocation that fails in one step of one transfer (the
// failure a library or the allocator may throw at any point) ends that transfer alone with an
// error and a log line, and the thread keeps serving. The fault is the Nth allocation made on
// the outbound thread, looped over N until a request no longer meets it.
#include <sys/prctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "fake_server.hpp"
#include "providers/outbound.hpp"

namespace {

// Which allocation on the outbound thread fails next, counting from 1; 0: none.
std::atomic<int> gFailAt{0};
std::atomic<int> gSeen{0};

bool onOutboundThread() noexcept {
  char name[16] = {};
  return prctl(PR_GET_NAME, name) == 0 && std::strcmp(name, "outbound") == 0;
}

void* allocate(std::size_t size) {
  if (gFailAt.load(std::memory_order_relaxed) > 0 && onOutboundThread() &&
      gSeen.fetch_add(1) + 1 == gFailAt.load()) {
    gFailAt.store(0);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantrelle {
namespace {

using ::testing::HasSubstr;

// The request's result, or none when its coroutine was ended without one.
std::optional<Status> get(const Outbound& client, const std::string& url) {
  boost::asio::io_context loop;
  std::optional<Status> out;
  boost::asio::co_spawn(
      loop, client.getJSON({}, url, "t", [](std::string_view) -> Status { return {}; }),
      [&](std::exception_ptr, Status status) { out = std::move(status); });
  loop.run();
  return out;
}

TEST(OutboundBarrier, AThrowInOneTransferFailsItAloneAndTheThreadServesOn) {
  test::FakeServer fake;
  fake.on("GET /user", test::Answer{.body = R"({"ok":true})"});
  const Outbound client;
  ASSERT_TRUE(get(client, fake.url("/user")).value_or(Status{}));

  int failedWithError = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 200) << "the fault never stopped firing";
    SCOPED_TRACE(n);
    ::testing::internal::CaptureStderr();
    gSeen.store(0);
    gFailAt.store(n);
    const std::optional<Status> faulted = get(client, fake.url("/user"));
    const bool fired = gFailAt.exchange(0) == 0;
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!fired) {
      // Every allocation of a transfer on that thread has failed once, each in its own round.
      ASSERT_TRUE(faulted.has_value());
      EXPECT_TRUE(*faulted) << faulted->error().message;
      break;
    }
    EXPECT_THAT(log, HasSubstr("出站请求异常："));
    EXPECT_THAT(log, HasSubstr("std::bad_alloc"));
    if (faulted && !*faulted) {
      ++failedWithError;
      EXPECT_EQ(faulted->error().kind, ErrorKind::internal);
      EXPECT_EQ(faulted->error().message, "GET " + fake.url("/user") + ": std::bad_alloc");
    }
    // The next transfer is served as if nothing had happened.
    const std::optional<Status> after = get(client, fake.url("/user"));
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(*after) << after->error().message;
  }
  EXPECT_GT(failedWithError, 0);
}

}  // namespace
}  // namespace vantrelle
