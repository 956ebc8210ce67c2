// The callback's form: query and (for a form POST) body, parsed strictly, body values before
// query values. The target serves real callback requests through Server, with a store that
// keeps its sign-in records in memory and a provider adapter that only records what it is
// given (the database and the network are not what is under test), and compares every answer
// with a direct reading of the form rules: a refused form answers 400, an accepted one hands
// back to the app by the callback's order of tests, and a form that reaches the provider is
// exactly the reference parse, pair for pair.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "api/server.hpp"
#include "store/store.hpp"
#include "store/store_queue.hpp"

namespace {

using vantrelle::Form;
using vantrelle::Request;
using vantrelle::Response;

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so callers must
// test for >= 0 before doing arithmetic with the result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding in one pass: "a%2Bb+c" becomes "a+b c". Decoded bytes are never scanned
// again, so "%2541" gives "%41" and not "A".
std::optional<std::string> decodeComponent(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '+') {
      out += ' ';
    } else if (t[i] != '%') {
      out += t[i];
    } else if (t.size() - i >= 3 && hexValue(t[i + 1]) >= 0 && hexValue(t[i + 2]) >= 0) {
      // The two digits make one byte: "%4a" is 4 * 16 + 10 = 74, the letter J. Adding 2 here and 1
      // in the loop header steps over the whole three-character escape.
      out += static_cast<char>(hexValue(t[i + 1]) * 16 + hexValue(t[i + 2]));
      i += 2;
    } else {
      // Reached by a "%" with fewer than two characters after it, or with a character there that
      // is not a hex digit: "%", "%4" and "%zz" all end here.
      return std::nullopt;
    }
  }
  return out;
}

// "name=value" pairs between "&"; empty pairs skipped; a pair without "=" is a name with an
// empty value; one undecodable name or value refuses the whole text.
bool referencePairs(std::string_view text, Form& form) {
  std::size_t start = 0;
  // The bound is <= because text ending in "&" leaves start equal to the size, which gives one
  // last empty pair. After the final pair start is size + 1 and the loop ends. Empty text makes
  // one empty pass and succeeds.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c". Without an "=",
    // eq is npos and substr takes the whole pair as the name.
    const auto name = decodeComponent(pair.substr(0, eq));
    const auto value = decodeComponent(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // Pairs read before the bad one stay in the form, so a caller must not use the form after a
    // false return.
    if (!name || !value) return false;
    // Appending keeps repeated names in reading order. It also lets a second call add to the same
    // form, with the values of the earlier call staying in front.
    form[*name].push_back(*value);
  }
  return true;
}

// A missing name and a name whose first value is empty both give "", so the tests below treat
// "code=" like no code at all.
std::string first(const Form& form, const std::string& name) {
  const auto it = form.find(name);
  return it == form.end() || it->second.empty() ? "" : it->second.front();
}

// What the provider's Exchange was given. It lives outside the provider because Exchange is const,
// and the target clears it before each request.
struct Seen {
  bool called = false;
  std::string code;
  Form form;
};
Seen seen;

// Exchange always succeeds with the same identity, so an error handed back to the app cannot have
// come from the provider.
class RecordingProvider final : public vantrelle::Provider {
 public:
  std::string AuthURL(std::string_view, std::string_view) const override { return "https://p/"; }
  boost::asio::awaitable<vantrelle::Result<vantrelle::Identity>> Exchange(
      std::stop_token, std::string code, std::string, Form form) const override {
    seen.called = true;
    seen.code = std::move(code);
    seen.form = std::move(form);
    vantrelle::Identity id;
    // The same name is used by Name(), the key in the server options, the callback path and the
    // login record; they have to change together.
    id.Provider = "github";
    id.Subject = "fuzz";
    co_return id;
  }
  std::string Name() const override { return "github"; }
};

// The sign-in records in maps; everything the callback does not reach fails loudly. Used on
// the queue's store thread only. Its writes never fail, so a batch has nothing to roll back.
class MemoryStore final : public vantrelle::Store {
 public:
  vantrelle::Status Close() override { return {}; }
  void expire() override {}
  void WriteBatch(std::span<vantrelle::BatchedWrite* const> writes) override {
    for (vantrelle::BatchedWrite* write : writes) (void)write->run(*this);
  }
  void ReleaseThread() override {}
  vantrelle::Result<std::string> CreateLogin(std::string_view provider,
                                             std::string_view challenge) override {
    // One counter numbers both states and codes, so neither repeats within a process. The results
    // are plain letters and digits, which is why the target can put a state into a query without
    // escaping it.
    const std::string state = "state" + std::to_string(++next_);
    logins_[state] = {state, std::string(provider), std::string(challenge), {}};
    return state;
  }
  vantrelle::Result<vantrelle::Login> TakeLogin(std::string_view state) override {
    return take(logins_, state);
  }
  vantrelle::Result<std::string> CreateExchange(std::string_view userID,
                                                std::string_view challenge) override {
    const std::string code = "code" + std::to_string(++next_);
    exchanges_[code] = {code, std::string(userID), std::string(challenge), {}};
    return code;
  }
  vantrelle::Result<vantrelle::Exchange> TakeExchange(std::string_view code) override {
    return take(exchanges_, code);
  }
  // Stores nothing: the ID is derived from the subject, so the same identity gives the same user
  // each time.
  vantrelle::Result<vantrelle::User> UpsertUser(const vantrelle::Identity& id) override {
    vantrelle::User u;
    u.ID = "user-" + id.Subject;
    u.Providers = {id.Provider};
    return u;
  }
  vantrelle::Result<vantrelle::User> GetUser(std::string_view) override { return unused(); }
  vantrelle::Status DeleteUser(std::string_view) override { return unused(); }
  vantrelle::Result<std::string> CreateSession(std::string_view, std::string_view) override {
    return unused();
  }
  vantrelle::Result<vantrelle::User> UserForToken(const vantrelle::TokenHash&) override {
    return unused();
  }
  vantrelle::Status DeleteSession(const vantrelle::TokenHash&) override { return unused(); }
  vantrelle::Result<vantrelle::Settings> GetSettings(std::string_view) override { return unused(); }
  vantrelle::Result<vantrelle::Settings> PutSettings(std::string_view, std::string_view,
                                                     std::string_view) override {
    return unused();
  }
  vantrelle::Result<vantrelle::DevicePage> ListSessions(std::string_view,
                                                        const vantrelle::DevicePageQuery&) override {
    return unused();
  }
  vantrelle::Result<vantrelle::ExportedSessions> ExportSessions(std::string_view, std::int64_t,
                                                                std::size_t) override {
    return unused();
  }
  vantrelle::Status DeleteSessionByID(std::string_view, std::string_view) override {
    return unused();
  }
  vantrelle::Result<vantrelle::PutOutcome> PutSettingsIf(std::string_view, std::string_view,
                                                         std::string_view,
                                                         const vantrelle::Precondition&) override {
    return unused();
  }
  vantrelle::Result<vantrelle::Export> ExportUser(std::string_view) override { return unused(); }
  vantrelle::Result<std::string> PasskeyUserHandle(std::string_view) override { return unused(); }
  vantrelle::Result<std::string> CreatePasskeyChallenge(const vantrelle::TokenHash&) override {
    return unused();
  }
  vantrelle::Result<vantrelle::PasskeyChallenge> TakePasskeyChallenge(const vantrelle::TokenHash&,
                                                                      std::string_view) override {
    return unused();
  }
  vantrelle::Result<std::optional<vantrelle::Passkey>> AddPasskey(
      const vantrelle::Passkey&) override {
    return unused();
  }
  vantrelle::Result<std::vector<vantrelle::Passkey>> ListPasskeys(std::string_view) override {
    return unused();
  }
  vantrelle::Status DeletePasskey(std::string_view, std::string_view) override { return unused(); }
  vantrelle::Result<vantrelle::Passkey> FindPasskey(std::string_view) override { return unused(); }
  vantrelle::Status RecordPasskeyUse(std::string_view, std::uint32_t, std::uint32_t,
                                     bool) override {
    return unused();
  }

 private:
  template <class Map>
  static auto take(Map& records, std::string_view key)
      -> vantrelle::Result<typename Map::mapped_type> {
    const auto it = records.find(std::string(key));
    if (it == records.end()) return std::unexpected(vantrelle::errNotFound());
    // The record is moved out before erase, which invalidates the iterator. Since the entry is
    // then gone, a state or code can be taken once, and a second take answers errNotFound.
    auto record = std::move(it->second);
    records.erase(it);
    return record;
  }
  // Aborts and so never returns. The declared type is there so that "return unused()" converts to
  // both Status and any Result.
  static std::unexpected<vantrelle::Error> unused() {
    std::fprintf(stderr, "the callback reached a store operation it never uses\n");
    std::abort();
  }
  std::uint64_t next_ = 0;
  std::map<std::string, vantrelle::Login> logins_;
  std::map<std::string, vantrelle::Exchange> exchanges_;
};

// Each member is built on the one above it: the queue refers to the store and the server to the
// queue. Members are destroyed in reverse, so this order must be kept.
struct World {
  std::unique_ptr<vantrelle::Store> store;
  std::unique_ptr<vantrelle::StoreQueue> queue;  // the store's only user
  std::unique_ptr<vantrelle::Server> server;
};

// Built on the first call and shared by all later inputs, so the store's counter and records carry
// over from one input to the next. The object is never deleted, so its destructors do not run at
// exit.
World& world() {
  static World* w = [] {
    auto* made = new World;
    made->store = std::make_unique<MemoryStore>();
    made->queue = std::make_unique<vantrelle::StoreQueue>(*made->store);
    vantrelle::ServerOptions cfg;
    cfg.BaseURL = "https://sync.example";
    cfg.Providers["github"] = std::make_shared<RecordingProvider>();
    made->server = std::make_unique<vantrelle::Server>(cfg, *made->queue);
    return made;
  }();
  return *w;
}

constexpr std::string_view kHandBack = "vantrelle://auth/callback?";

// The hand-back's one parameter, decoded.
std::pair<std::string, std::string> handBack(const Response& w, std::string_view input) {
  // CHECK aborts when it fails, so the lines below can rely on what was tested: location is set
  // before it is dereferenced, and it is long enough for substr.
  CHECK(w.status == 302, "expected a hand-back, got " + std::to_string(w.status) + ": " + std::string(input));
  const auto location = w.header("Location");
  CHECK(location && location->starts_with(kHandBack), "a hand-back elsewhere: " + std::string(input));
  const std::string_view param = location->substr(kHandBack.size());
  for (std::size_t i = 0; i < param.size(); ++i) {
    const char c = param[i];
    // Any byte outside this set must arrive as an escape, including each UTF-8 byte of the Chinese
    // messages and a space, unless that is written as "+".
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '=' || c == '%';
    CHECK(plain, "the hand-back is not form-encoded: " + std::string(param));
    if (c == '%') {
      // The length test comes first, so an escape cut off at the end, such as "%E", fails before
      // the characters past it are read. Lower-case digits fail here although decodeComponent
      // would accept them.
      CHECK(i + 2 < param.size() && std::string_view("0123456789ABCDEF").find(param[i + 1]) != std::string_view::npos &&
                std::string_view("0123456789ABCDEF").find(param[i + 2]) != std::string_view::npos,
            "the hand-back's escapes are not upper-case hex: " + std::string(param));
    }
  }
  const std::size_t eq = param.find('=');
  CHECK(eq != std::string_view::npos && param.find('&') == std::string_view::npos,
        "the hand-back is not exactly one parameter: " + std::string(param));
  const auto value = decodeComponent(param.substr(eq + 1));
  CHECK(value.has_value(), "the hand-back does not decode: " + std::string(param));
  // The name is returned as it was sent, not decoded, so an escaped spelling of "code" or "error"
  // would not match in the caller.
  return {std::string(param.substr(0, eq)), *value};
}

// Paired by index with kIsForm, so an entry added to one needs its partner in the other. Case,
// surrounding blanks and parameters do not stop a type from being a form, but a longer name with
// the same beginning does. The empty entry means that no header is sent.
constexpr std::string_view kContentTypes[] = {
    "application/x-www-form-urlencoded", "application/x-www-form-urlencoded; charset=UTF-8",
    " Application/X-WWW-Form-Urlencoded\t", "text/plain", "", "application/x-www-form-urlencoded-not"};
constexpr bool kIsForm[] = {true, true, true, false, false, false};

}  // namespace

// The first byte holds flags, then comes the query up to the first newline, then the body. With
// the byte 3 and "code=a\nx=1", bit 0 adds a valid state, bit 1 makes it a POST, and (3 >> 2) % 6
// = 0 picks the plain form type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static std::uint64_t counter = 0;
  World& wd = world();
  const std::uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nl = rest.find('\n');
  // Without a newline nl is npos, so everything is query and the body is empty. Later newlines
  // belong to the body.
  const std::string_view fuzzQuery = rest.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? "" : rest.substr(nl + 1);

  // Each input gets its own login, even when the request will not carry the state, so there is
  // always a live state to compare with.
  const auto state = wd.queue->writeSync(
      [](vantrelle::Store& s) { return s.CreateLogin("github", std::string(43, 'c')); });
  CHECK(state.has_value(), "CreateLogin failed");
  const bool withState = flags & 1;

  Request r;
  r.method = (flags & 2) ? "POST" : "GET";
  const std::size_t typeIndex = (flags >> 2) % std::size(kContentTypes);
  if (!kContentTypes[typeIndex].empty()) {
    r.headers.push_back({"Content-Type", std::string(kContentTypes[typeIndex])});
  }
  // The value changes with each request, so nothing the server keys on this header carries over
  // between inputs.
  r.headers.push_back({"CF-Connecting-IP", "10.0." + std::to_string(++counter)});
  r.path = "/api/v1/auth/github/callback";
  // The valid state goes before the fuzzed query, so a second "state" there cannot displace it.
  // One in a form body still can, because body values come first.
  r.query = withState ? "state=" + *state + "&" + std::string(fuzzQuery) : std::string(fuzzQuery);
  r.target = r.path + "?" + r.query;
  r.body = std::string(body);

  Form want;
  // A GET never has its body read as a form, whatever the content type says.
  const bool bodyIsForm = r.method == "POST" && kIsForm[typeIndex];
  // The order matters: body "code=1" with query "code=2" gives code the values 1, 2, and the first
  // one counts. If the body is refused the query is not parsed, and want is left incomplete and
  // unused.
  const bool parses = (!bodyIsForm || referencePairs(body, want)) && referencePairs(r.query, want);

  // Without this reset, a call recorded for an earlier input would look like one made by this
  // request.
  seen = Seen{};
  Response w;
  {
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, wd.server->ServeHTTP(r, w), boost::asio::detached);
    // Returns once the spawned coroutine has finished, so the response and seen are complete
    // before they are examined.
    loop.run();
  }
  // A login the request did not spend.
  (void)wd.queue->writeSync([&](vantrelle::Store& s) { return s.TakeLogin(*state); });

  const std::string input = r.query + " | " + r.body;
  if (!parses) {
    CHECK(w.status == 400 && w.body == "{\"error\":\"参数不正确\"}\n", "a refused form answered: " + input);
    CHECK(!seen.called, "a refused form reached the provider: " + input);
    return 0;
  }
  // From here the answer must be a redirect. The tests below follow the callback's own order
  // (state, error, code), so a form with several problems is judged by the first.
  const auto [name, value] = handBack(w, input);
  // A missing state reads as "", which never equals a created one, so absent, unknown and
  // displaced states share this branch.
  if (first(want, "state") != *state) {
    CHECK(name == "error" && value == "登录已过期，请重试", "an unknown state handed back " + value + ": " + input);
    CHECK(!seen.called, "an unknown state reached the provider: " + input);
    return 0;
  }
  if (const std::string reason = first(want, "error"); !reason.empty()) {
    // These two reasons are both handed back as "cancelled"; any other is passed on unchanged, so
    // "error=server_error" must give "server_error".
    const bool cancel = reason == "user_cancelled_authorize" || reason == "access_denied";
    CHECK(name == "error" && value == (cancel ? "cancelled" : reason), "the provider's error handed back as " + value + ": " + input);
    CHECK(!seen.called, "a provider error still reached the exchange: " + input);
    return 0;
  }
  if (first(want, "code").empty()) {
    CHECK(name == "error" && value == "未收到授权码", "no code handed back as " + value + ": " + input);
    return 0;
  }
  CHECK(seen.called, "a complete callback did not reach the provider: " + input);
  CHECK(seen.code == first(want, "code"), "the provider got another code: " + input);
  // Compares the whole form, including the state, unknown names and the order of repeated values.
  CHECK(seen.form == want, "the provider got another form: " + input);
  CHECK(name == "code" && !value.empty(), "a successful callback handed back " + name + ": " + input);
  const std::string handedBack = value;  // clang-15 captures no structured binding
  // Taking the exchange proves that the code was stored and also removes it, so successful inputs
  // do not pile up records in the shared store.
  CHECK(wd.queue->writeSync([&](vantrelle::Store& s) { return s.TakeExchange(handedBack); })
            .has_value(),
        "the handed-back code is not in the store: " + value);
  return 0;
}
