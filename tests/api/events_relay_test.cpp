// Live change events across two instances on one PostgreSQL database: two services in this
// process, each with its own pool, event hub and relay, on a database of the test server. A
// write through one reaches the other's streams; a session's end on one ends its streams on
// the other; a listening connection that is lost comes back and its streams catch up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/event_relay.hpp"
#include "core/crypto.hpp"
#include "event_stream_client.hpp"
#include "live_service.hpp"
#include "pg_server.hpp"
#include "store/postgres.hpp"

namespace vantrelle {
namespace {

using test::Client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kNow = std::chrono::system_clock::time_point(1'700'000'000s);
constexpr std::string_view kUpdatedAt = "2023-11-14T22:13:20Z";

std::string eventFor(std::int64_t version, std::string_view device) {
  return "event: settings\nid: " + std::to_string(version) + "\ndata: {\"device\":\"" +
         std::string(device) + "\",\"updatedAt\":\"" + std::string(kUpdatedAt) +
         "\",\"version\":" + std::to_string(version) + "}\n\n";
}

// One service as main() wires it on PostgreSQL: pool, queue, Server, relay, HTTP server.
class Instance {
 public:
  Instance(const std::string& db, EventRelayOptions relayOptions,
           std::chrono::milliseconds heartbeat = kEventHeartbeat) {
    auto store = OpenPostgresStore(db, StoreOptions{.now = [] { return kNow; }},
                                   PostgresOptions{.poolSize = 2});
    if (!store) {
      ADD_FAILURE() << store.error().message;
      return;
    }
    live_.open(std::move(*store));
    relayOptions.uri = db;
    relay_ = std::make_unique<EventRelay>(std::move(relayOptions));
    ServerOptions options;
    options.BaseURL = "https://sync.test";
    options.EventOutlet = relay_.get();
    options.EventHeartbeat = heartbeat;
    live_.start(std::move(options));
    relay_->start(live_.server().events());
    ready_ = live_.listen(HttpServerOptions{.ioThreads = 2});
    if (ready_) live_.serve();
    ready_ = ready_ && relay_->channel().waitForListens(1, 10s);
  }
  // The HTTP server first, then the relay, while the hub it feeds still exists.
  ~Instance() {
    live_.stop();
    if (relay_) relay_->stop();
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] EventRelay& relay() const { return *relay_; }
  [[nodiscard]] test::LiveService& live() { return live_; }

  std::unique_ptr<Client> stream(const std::string& token) {
    auto client = std::make_unique<Client>(live_.port());
    EXPECT_TRUE(client->send("GET /api/v1/settings/events HTTP/1.1\r\nHost: sync.test\r\n"
                             "Authorization: Bearer " + token + "\r\n\r\n"));
    const std::string head = client->head().value_or("no head");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    return client;
  }

  // One request on a connection of its own; the whole answer.
  std::string call(const std::string& method, const std::string& target, const std::string& token,
                   const std::string& body = "", const std::string& extra = "") {
    Client client(live_.port());
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: sync.test\r\n" +
                          "Authorization: Bearer " + token + "\r\nConnection: close\r\n" + extra;
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    EXPECT_TRUE(client.send(request + "\r\n" + body));
    return client.rest();
  }

  void put(const std::string& token, const std::string& device) {
    const std::string answer = call("PUT", "/api/v1/settings", token,
                                    R"({"document":{"a":1},"device":")" + device + "\"}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }

 private:
  test::LiveService live_;
  std::unique_ptr<EventRelay> relay_;
  bool ready_ = false;
};

class EventsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::PgServer::shared().running());
    db_ = test::PgServer::shared().freshDatabase();
  }

  // Both instances; `a` may have relay options of its own.
  void startBoth(EventRelayOptions forA = {},
                 std::chrono::milliseconds heartbeatOfA = kEventHeartbeat) {
    a_ = std::make_unique<Instance>(db_, std::move(forA), heartbeatOfA);
    b_ = std::make_unique<Instance>(db_, EventRelayOptions{});
    ASSERT_TRUE(a_->ready());
    ASSERT_TRUE(b_->ready());
  }

  // A session of the user `subject` (created on first use), through instance A's store.
  std::string signIn(const std::string& subject, const std::string& device) {
    StoreQueue& queue = a_->live().queue();
    Result<User> user = queue.writeSync([&](Store& s) {
      return s.UpsertUser(Identity{.Provider = "github", .Subject = subject, .Email = "",
                                   .EmailVerified = false, .Name = "", .Avatar = ""});
    });
    EXPECT_TRUE(user) << user.error().message;
    Result<std::string> token =
        queue.writeSync([&](Store& s) { return s.CreateSession(user->ID, device); });
    EXPECT_TRUE(token) << token.error().message;
    return token.value_or("");
  }

  std::string db_;
  std::unique_ptr<Instance> a_, b_;
};

// A PUT through A reaches the user's stream on B, and a PATCH through B the stream on A; the
// writer's own streams hear of each write once.
TEST_F(EventsRelayTest, WriteThroughOneInstanceReachesStreamsOnTheOther) {
  startBoth();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto onB = b_->stream(laptop);
  auto onA = a_->stream(laptop);

  const auto written = Clock::now();
  a_->put(phone, "phone");
  EXPECT_EQ(onB->nextEvent(), eventFor(1, "phone"));
  const auto took = Clock::now() - written;
  RecordProperty("relay_delivery_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(onA->nextEvent(), eventFor(1, "phone"));

  const std::string patched =
      b_->call("PATCH", "/api/v1/settings", phone, R"({"b":2})",
               "Content-Type: application/merge-patch+json\r\n");
  ASSERT_TRUE(patched.starts_with("HTTP/1.1 200 ")) << patched;
  // Version 1 is not told again on either side: the next event is the patch.
  EXPECT_EQ(onA->nextEvent(), eventFor(2, "phone"));
  EXPECT_EQ(onB->nextEvent(), eventFor(2, "phone"));
}

// Signing out, deleting a device and deleting the account on A end the streams of that
// session (or of the whole user) on B, and no other.
TEST_F(EventsRelayTest, EndOfASessionOnOneInstanceEndsItsStreamsOnTheOther) {
  startBoth();
  enum class Ends { phone, both };
  const struct {
    std::string_view name;
    std::function<std::string(Instance&, const std::string& phone, const std::string& laptop)> act;
    Ends ends;
  } cases[] = {
      {"sign-out",
       [](Instance& at, const std::string& phone, const std::string&) {
         return at.call("POST", "/api/v1/auth/logout", phone);
       },
       Ends::phone},
      {"device deleted",
       [](Instance& at, const std::string& phone, const std::string& laptop) {
         return at.call("DELETE", "/api/v1/devices/" + devicePublicID(hashToken(phone)), laptop);
       },
       Ends::phone},
      {"account deleted",
       [](Instance& at, const std::string&, const std::string& laptop) {
         return at.call("DELETE", "/api/v1/account", laptop);
       },
       Ends::both},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string subject = "user-" + std::to_string(++n);
    const std::string phone = signIn(subject, "phone");
    const std::string laptop = signIn(subject, "laptop");
    auto phoneStream = b_->stream(phone);
    auto laptopStream = b_->stream(laptop);

    const std::string answer = c.act(*a_, phone, laptop);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 ")) << answer;
    EXPECT_TRUE(phoneStream->endsWithoutEvent());
    if (c.ends == Ends::both) {
      EXPECT_TRUE(laptopStream->endsWithoutEvent());
    } else {
      b_->put(laptop, "laptop");
      EXPECT_EQ(laptopStream->nextEvent(), eventFor(1, "laptop"));
    }
  }
}

// A's listening connection terminated by the server; while A is away, B writes twice and signs
// a device out. Back, A's streams catch up from the store: the newest version arrives (the one
// in between need not), the signed-out device's stream ends, and live news flows again.
TEST_F(EventsRelayTest, LostListenConnectionReconnectsAndItsStreamsCatchUp) {
  // Long enough that B's writes surely fall into the time A is away.
  EventRelayOptions slowBack;
  slowBack.firstBackoff = 1500ms;
  startBoth(std::move(slowBack));
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  const std::string tablet = signIn("ada", "tablet");
  auto laptopStream = a_->stream(laptop);
  auto tabletStream = a_->stream(tablet);
  b_->put(phone, "phone");
  ASSERT_EQ(laptopStream->nextEvent(), eventFor(1, "phone"));
  ASSERT_EQ(tabletStream->nextEvent(), eventFor(1, "phone"));

  test::RawPg admin(db_);
  const std::string name = a_->relay().applicationName();
  const std::string pid =
      admin.value("SELECT pid FROM pg_stat_activity WHERE application_name = '" + name + "'");
  ASSERT_EQ(admin.value("SELECT pg_terminate_backend(" + pid + ")"), "t");
  ASSERT_TRUE(a_->relay().channel().waitForListening(false, 10s));

  b_->put(phone, "phone");
  b_->put(phone, "tablet");
  EXPECT_TRUE(b_->call("POST", "/api/v1/auth/logout", tablet).starts_with("HTTP/1.1 204 "));
  ASSERT_EQ(a_->relay().channel().listens(), 1u) << "A came back before the writes were made";

  ASSERT_TRUE(a_->relay().channel().waitForListens(2, 20s));
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(3, "tablet"));
  EXPECT_TRUE(tabletStream->endsWithoutEvent());
  const std::string again =
      admin.value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name + "'");
  EXPECT_EQ(again, "1");

  b_->put(phone, "phone");
  EXPECT_EQ(laptopStream->nextEvent(), eventFor(4, "phone"));
}

// The database restarted under both instances: their channels come back by themselves, and a
// write through B once it answers again reaches the stream on A (live or by A's catch-up,
// whichever comes first), as do the writes after it.
TEST_F(EventsRelayTest, DatabaseRestartLeavesStreamsLive) {
  startBoth();
  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto onA = a_->stream(laptop);
  ASSERT_TRUE(test::PgServer::shared().restart());

  // The first writes may meet a pool connection the restart closed (500).
  bool written = false;
  for (int attempt = 0; attempt < 50 && !written; ++attempt) {
    written = b_->call("PUT", "/api/v1/settings", phone, R"({"document":{},"device":"phone"})")
                  .starts_with("HTTP/1.1 200 ");
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(onA->nextEvent(), eventFor(1, "phone"));
  ASSERT_TRUE(a_->relay().channel().waitForListens(2, 20s));
  ASSERT_TRUE(b_->relay().channel().waitForListens(2, 20s));
  b_->put(phone, "phone");
  EXPECT_EQ(onA->nextEvent(), eventFor(2, "phone"));
}

// A write committed with no word on the channel (its instance gone between the commit and the
// NOTIFY; here written past the hub, straight into B's store) reaches A's stream at its next
// heartbeat, which with other instances reads the stored version too.
TEST_F(EventsRelayTest, WriteWhoseNotificationNeverCameArrivesAtTheNextHeartbeat) {
  startBoth({}, 100ms);
  const std::string phone = signIn("ada", "phone");
  auto onA = a_->stream(phone);
  Result<User> user =
      b_->live().queue().readSync([&](Store& s) { return s.UserForToken(TokenHash::of(phone)); });
  ASSERT_TRUE(user) << user.error().message;
  ASSERT_TRUE(b_->live().queue().writeSync(
      [&](Store& s) { return s.PutSettings(user->ID, R"({"a":1})", "unheard"); }));
  EXPECT_EQ(onA->nextEvent(), eventFor(1, "unheard"));
}

// What goes over the channel, as a third listener sees it: small, from A, naming a session by
// its device public id and never by its token or the token's hash. Notifications nobody can
// read, and those of an unknown kind, leave the instances serving.
TEST_F(EventsRelayTest, PayloadsAreSmallAndCarryNoSecret) {
  startBoth();
  PGconn* watcher = PQconnectdb(db_.c_str());
  ASSERT_EQ(PQstatus(watcher), CONNECTION_OK) << PQerrorMessage(watcher);
  PQclear(PQexec(watcher, ("LISTEN " + std::string(kEventChannel)).c_str()));
  auto next = [&]() -> std::string {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      PQconsumeInput(watcher);
      if (PGnotify* n = PQnotifies(watcher)) {
        std::string payload = n->extra;
        PQfreemem(n);
        return payload;
      }
      pollfd fd{PQsocket(watcher), POLLIN, 0};
      ::poll(&fd, 1, 100);
    }
    return "nothing within 10 s";
  };

  const std::string phone = signIn("ada", "phone");
  const std::string laptop = signIn("ada", "laptop");
  auto onB = b_->stream(laptop);
  // Garbage and a kind from a later release first: B ignores both and goes on.
  test::RawPg other(db_);
  other.exec("SELECT pg_notify('" + std::string(kEventChannel) + "', 'not json')");
  other.exec("SELECT pg_notify('" + std::string(kEventChannel) +
             "', '{\"k\":\"z\",\"o\":\"elsewhere\",\"u\":\"x\"}')");
  EXPECT_EQ(next(), "not json");
  (void)next();

  const std::string label(200, 'd');  // clipped to 80 bytes when stored
  a_->put(phone, label);
  EXPECT_EQ(onB->nextEvent(), eventFor(1, std::string(80, 'd')));
  ASSERT_TRUE(a_->call("POST", "/api/v1/auth/logout", phone).starts_with("HTTP/1.1 204 "));
  ASSERT_TRUE(a_->call("DELETE", "/api/v1/account", laptop).starts_with("HTTP/1.1 204 "));
  EXPECT_TRUE(onB->endsWithoutEvent());

  const std::string origin = "\"o\":\"" + a_->relay().instanceID() + "\"";
  const std::string written = next(), signedOut = next(), deleted = next();
  for (const std::string& payload : {written, signedOut, deleted}) {
    SCOPED_TRACE(payload);
    EXPECT_LT(payload.size(), 300u);
    EXPECT_NE(payload.find(origin), std::string::npos);
    for (const std::string& token : {phone, laptop}) {
      EXPECT_EQ(payload.find(token), std::string::npos);
      EXPECT_EQ(payload.find(hashToken(token)), std::string::npos);
    }
  }
  EXPECT_NE(written.find("\"v\":1"), std::string::npos);
  EXPECT_NE(written.find("\"d\":\"" + std::string(80, 'd') + "\""), std::string::npos);
  EXPECT_NE(signedOut.find("\"s\":\"" + devicePublicID(hashToken(phone)) + "\""),
            std::string::npos);
  EXPECT_NE(deleted.find("\"k\":\"x\""), std::string::npos);
  PQfinish(watcher);
}

}  // namespace
}  // namespace vantrelle
