// The outbound HTTPS client on libcurl, and the form and excerpt rules of its requests.
//
// One Engine per Outbound: a multi handle and the thread that alone drives it. Because every
// easy handle of the client runs in that one multi handle, connections go back to its cache
// after each answer and the next request to the same origin reuses them; DNS answers live in
// the same multi handle. TLS sessions are kept per easy handle by libcurl, so a share handle
// carries them from one request to the next (for the case where a kept connection has gone
// and a new one is made); only the outbound thread touches it, so it needs no lock functions.
//
// A request travels as a Transfer: built on the caller's thread as plain data, handed over
// under the engine's mutex, turned into an easy handle on the outbound thread, and handed back
// as a Reply posted to the awaiting coroutine's executor. A cancellation token that fires
// queues the request's id for the outbound thread and wakes it; the thread removes the easy
// handle at once, which closes its connection.
#include "providers/outbound.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"
#include "providers/libcurl_loader.hpp"

namespace vantrelle {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadCap = 1'048'576;
constexpr std::size_t kExcerptCap = 200;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
// Idle connections kept for reuse. libcurl's default grows with the number of transfers ever
// added at once, so one burst of sign-ins would leave that many sockets open until they age out.
constexpr long kKeptConnections = 16;
// How long the outbound thread waits in one poll when nothing is due; every new request and
// every cancellation wakes it sooner, so this only bounds an idle loop.
constexpr int kIdlePollMs = 10'000;

// ---- libcurl ------------------------------------------------------------------------------

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The answer body as read so far. `capped` tells the deliberate stop at the read cap from a
// real write failure: both surface as CURLE_WRITE_ERROR.
struct Sink {
  std::string body;
  bool capped = false;
  std::exception_ptr thrown;  // what keeping the body threw; the transfer failed with it
};

// Called from inside curl, which is C: nothing may be thrown through it.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t offered = size * count;
  const std::size_t room = kReadCap - sink->body.size();
  try {
    if (offered <= room) {
      sink->body.append(data, offered);
      return offered;
    }
    sink->body.append(data, room);
  } catch (...) {
    sink->thrown = std::current_exception();
    return 0;
  }
  sink->capped = true;
  return room;  // fewer than offered: curl ends the transfer
}

// The text of what a transfer's step threw.
std::string thrownText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知异常";
  }
}

Slist headerList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return Slist(list);
}

// How a request ended, as the outbound thread hands it back.
struct Reply {
  enum class End { answered, cancelled, stopped, failed };
  End end = End::failed;
  CURLcode code = CURLE_OK;  // answered: the transfer's result
  long status = 0;           // answered: the final status code
  std::string body;          // answered: at most kReadCap bytes
  bool capped = false;       // answered: the body was cut at kReadCap
  std::string detail;        // answered: curl's error buffer
  std::string failure;       // failed: the text of the error
  std::exception_ptr thrown;  // failed: what a step of the transfer threw (no text then)
};

Reply ended(Reply::End end) {
  Reply reply;
  reply.end = end;
  return reply;
}

Reply answered(CURLcode code) {
  Reply reply = ended(Reply::End::answered);
  reply.code = code;
  return reply;
}

using ReplyHandler = asio::any_completion_handler<void(Reply)>;

struct Delivery {
  ReplyHandler handler;
  Reply reply;
};

}  // namespace

// ---- the engine ---------------------------------------------------------------------------

namespace {

// One request. Until it is queued, only the caller's thread touches it; from then on only the
// outbound thread does (or, when the client is stopping, the caller's thread again, which then
// completes it without touching curl). `onStop` is the one member read by another thread: its
// callback runs on whichever thread fires the token, and reads nothing of the Transfer.
struct Transfer {
  std::uint64_t id = 0;
  const char* method = "GET";
  std::string endpoint;
  std::optional<std::string> body;  // set for a POST
  std::vector<std::string> headers;
  std::stop_token ctx;

  Easy easy;  // made on the outbound thread
  Slist headerSlist;
  bool added = false;  // in the multi handle
  Sink sink;
  char detail[CURL_ERROR_SIZE] = {};

  // Only ever move-constructed: Asio 1.81's move assignment of any_completion_handler wraps
  // the handler in itself without end.
  std::optional<ReplyHandler> handler;
  asio::any_io_executor work;  // the handler's executor, kept busy until the reply is posted

  struct Canceller {
    Outbound::Engine* engine;
    std::uint64_t id;
    void operator()() const noexcept;
  };
  std::optional<std::stop_callback<Canceller>> onStop;
};

}  // namespace

// Threads: built and destroyed by the Outbound's owner; `submit` and `cancel` are called from
// any thread; `run` is the outbound thread.
class Outbound::Engine {
 public:
  // libcurl is set up by the outbound thread when the first request arrives (setUp()), not
  // here: curl_global_init brings up OpenSSL and the rest of what libcurl is built with, some
  // megabytes of the process's resident memory, which a service that nobody signs in to
  // would carry for nothing.
  explicit Engine(OutboundOptions options) : options_(std::move(options)) {
    // OpenSSL's clean-up at exit is an atexit handler, registered when OpenSSL is first
    // initialised with some option it has not done yet, and exit runs those handlers and the
    // destructors of statics in reverse order. Registered here, before the owner of a static
    // Engine is, it runs after that Engine has joined its thread, whose OpenSSL state is freed
    // on the way out; registered by curl_global_init on the outbound thread, it would run
    // first, and that state would outlive it. ATFORK is the one option that costs nothing:
    // this brings none of OpenSSL's configuration, strings or algorithms up.
    OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
    // The thread starts with every signal blocked: signals belong to the threads that wait
    // for them, whichever thread happens to build the client.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_setname_np(thread_.native_handle(), "outbound");
  }

  ~Engine() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    if (CURLM* multi = multi_.load(std::memory_order_relaxed); multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    if (sessions_ != nullptr) curl_share_cleanup(sessions_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes `t` with the completion handler of its awaiting coroutine. Called on that
  // coroutine's executor.
  template <class Handler>
  void submit(Handler&& handler, std::unique_ptr<Transfer> t) EXCLUDES(mu_) {
    t->work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    t->handler.emplace(std::forward<Handler>(handler));
    t->id = nextId_.fetch_add(1, std::memory_order_relaxed);
    // A token that fires from here on queues the id; one that fired before the thread takes
    // the transfer is seen there by stop_requested(), so no firing is lost either way.
    t->onStop.emplace(t->ctx, Transfer::Canceller{this, t->id});
    bool queued = false;
    {
      MutexLock lock(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        queued = true;
      }
    }
    if (queued) {
      wake();
      return;
    }
    deliver(std::move(t), ended(Reply::End::stopped));
  }

  void cancel(std::uint64_t id) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;  // everything in flight is being ended anyway
      cancels_.push_back(id);
    }
    wake();
  }

  // On the outbound thread, once setUp() has run.
  [[nodiscard]] bool ready() const {
    return multi_.load(std::memory_order_relaxed) != nullptr && sessions_ != nullptr;
  }

 private:
  // curl_multi_wakeup may be called from any thread; a wakeup that lands before the poll
  // makes that poll return at once. Until the multi handle exists the thread waits on
  // `changed_` instead. A request queued after the thread took the queue for the last time
  // before its poll was queued after the handle was published (the thread publishes it
  // before it takes the queue), so its waker sees the handle and the poll is woken.
  void wake() {
    if (CURLM* multi = multi_.load(std::memory_order_acquire); multi != nullptr) {
      curl_multi_wakeup(multi);
    } else {
      changed_.notifyAll();
    }
  }

  // On the outbound thread, once, before the first request starts. curl_global_init is
  // thread-safe in the libcurl this is built with, and runs once per process however many
  // clients set up.
  void setUp() {
    setUp_ = true;
    initCurlOnce();
    CURLM* multi = curl_multi_init();
    sessions_ = curl_share_init();
    if (multi != nullptr) curlMultiSetopt(multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    if (sessions_ != nullptr) {
      curlShareSetopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    multi_.store(multi, std::memory_order_release);
  }

  // The multi handle, on the outbound thread.
  [[nodiscard]] CURLM* multi() const { return multi_.load(std::memory_order_relaxed); }

  void run() EXCLUDES(mu_) {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      std::vector<std::uint64_t> cancelled;
      bool stopping = false;
      {
        MutexLock lock(mu_);
        arrived.swap(incoming_);
        cancelled.swap(cancels_);
        stopping = stopping_;
      }
      if (!arrived.empty() && !stopping && !setUp_) setUp();
      for (auto& t : arrived) {
        if (stopping) {
          deliver(std::move(t), ended(Reply::End::stopped));
        } else {
          start(std::move(t));
        }
      }
      arrived.clear();
      for (std::uint64_t id : cancelled) {
        if (auto found = active_.find(id); found != active_.end()) {
          end(found, ended(Reply::End::cancelled));
        }
      }
      if (stopping) {
        while (!active_.empty()) end(active_.begin(), ended(Reply::End::stopped));
        return;
      }
      CURLM* const multi = multi_.load(std::memory_order_relaxed);
      if (multi == nullptr) {
        // Before the first request, or without a multi handle (start() then fails each
        // request): sleep until there is something to start or fail, or the stop comes.
        MutexLock lock(mu_);
        while (!stopping_ && incoming_.empty()) changed_.wait(mu_);
        continue;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) failAll(mc);
      collectFinished();
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
          mc != CURLM_OK) {
        failAll(mc);
      }
    }
  }

  // The barrier of a transfer's steps on this thread: whatever one throws (an allocation that
  // fails, a library's exception) ends that transfer alone, with an error and a log line, and
  // the thread goes on serving the others.
  void start(std::unique_ptr<Transfer> t) noexcept {
    try {
      begin(t);
    } catch (...) {
      if (t) abandon(std::move(t), std::current_exception());
    }
  }

  // Ends `t`, which threw, with what it threw.
  void abandon(std::unique_ptr<Transfer> t, std::exception_ptr thrown) noexcept {
    if (t->added) {
      curl_multi_remove_handle(multi(), t->easy.get());
      t->added = false;
    }
    if (auto slot = active_.find(t->id); slot != active_.end() && !slot->second) {
      active_.erase(slot);
    }
    try {
      logf("出站请求异常：{} {}: {}", t->method, t->endpoint, thrownText(thrown));
    } catch (...) {
      // Not even the log line could be written; the transfer still ends.
    }
    Reply reply = ended(Reply::End::failed);
    reply.thrown = std::move(thrown);
    deliver(std::move(t), std::move(reply));
  }

  // Takes `t` into the multi handle; `t` stays set until the transfer is filed in `active_`.
  void begin(std::unique_ptr<Transfer>& t) {
    if (t->ctx.stop_requested()) {
      deliver(std::move(t), ended(Reply::End::cancelled));
      return;
    }
    t->headerSlist = headerList(t->headers);
    if (!ready() || !t->headerSlist) {
      deliver(std::move(t), failed("outbound client could not be set up"));
      return;
    }
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
      deliver(std::move(t), failed("outbound request could not be built"));
      return;
    }
    CURL* h = t->easy.get();
    curlEasySetopt(h, CURLOPT_PRIVATE, t.get());
    curlEasySetopt(h, CURLOPT_URL, t->endpoint.c_str());
    curlEasySetopt(h, CURLOPT_SHARE, sessions_);
    curlEasySetopt(h, CURLOPT_NOSIGNAL, 1L);
    curlEasySetopt(h, CURLOPT_ERRORBUFFER, t->detail);
    curlEasySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curlEasySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 307 or 308 sends the form again, client_secret and all: never to a plain-HTTP origin.
    curlEasySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curlEasySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curlEasySetopt(h, CURLOPT_MAXREDIRS, options_.maxRedirects);
    // One request per connection at a time: a slow answer never holds up another exchange on
    // a shared stream, and parallel exchanges to one provider open parallel connections.
    curlEasySetopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curlEasySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curlEasySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curlEasySetopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    curlEasySetopt(h, CURLOPT_HTTPHEADER, t->headerSlist.get());
    curlEasySetopt(h, CURLOPT_WRITEFUNCTION, &keepBody);
    curlEasySetopt(h, CURLOPT_WRITEDATA, &t->sink);
    if (t->body) {
      curlEasySetopt(h, CURLOPT_POST, 1L);
      curlEasySetopt(h, CURLOPT_POSTFIELDS, t->body->data());
      curlEasySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    } else {
      curlEasySetopt(h, CURLOPT_HTTPGET, 1L);
    }
    // The slot first: once the handle is in the multi handle, filing it must not fail.
    auto [slot, filed] = active_.try_emplace(t->id);
    if (curl_multi_add_handle(multi(), h) != CURLM_OK) {
      active_.erase(slot);
      deliver(std::move(t), failed("outbound request could not be started"));
      return;
    }
    t->added = true;
    slot->second = std::move(t);
  }

  void collectFinished() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The message is gone once its handle leaves the multi handle: copy what it says first.
      CURL* h = msg->easy_handle;
      const CURLcode code = msg->data.result;
      Transfer* raw = nullptr;
      curlEasyGetinfo(h, CURLINFO_PRIVATE, &raw);
      if (raw == nullptr) continue;
      if (auto found = active_.find(raw->id); found != active_.end()) {
        end(found, answered(code));
      }
    }
  }

  // A failing multi handle ends every transfer it holds with its error.
  void failAll(CURLMcode mc) noexcept {
    while (!active_.empty()) {
      auto first = active_.begin();
      Reply reply = ended(Reply::End::failed);
      try {
        reply.failure = fmt::format("{} {}: {}", first->second->method, first->second->endpoint,
                                    curl_multi_strerror(mc));
      } catch (...) {
        reply.thrown = std::current_exception();
      }
      end(first, std::move(reply));
    }
  }

  using Active = std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>>;

  // Takes the transfer out of the multi handle (ending its transfer, and closing its
  // connection unless the answer was complete) and hands the reply back.
  void end(Active::iterator at, Reply reply) noexcept {
    std::unique_ptr<Transfer> t = std::move(at->second);
    active_.erase(at);
    if (t->added) {
      curl_multi_remove_handle(multi(), t->easy.get());
      t->added = false;
    }
    if (reply.end == Reply::End::answered) {
      if (t->sink.thrown) {
        std::exception_ptr thrown = std::move(t->sink.thrown);
        return abandon(std::move(t), std::move(thrown));
      }
      try {
        curlEasyGetinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
        reply.body = std::move(t->sink.body);
        reply.capped = t->sink.capped;
        reply.detail = t->detail;
      } catch (...) {
        return abandon(std::move(t), std::current_exception());
      }
    }
    deliver(std::move(t), std::move(reply));
  }

  static Reply failed(std::string text) {
    Reply reply = ended(Reply::End::failed);
    reply.failure = std::move(text);
    return reply;
  }

  // Posts the reply to the awaiting coroutine's executor. The token's callback is removed
  // first, without holding the mutex: removing it waits for a callback running elsewhere,
  // and that callback takes the mutex.
  //
  // When even that throws, the reply is lost: the handler is destroyed uncalled, which ends its
  // coroutine where it waits, and the thread serves on.
  static void deliver(std::unique_ptr<Transfer> t, Reply reply) noexcept {
    t->onStop.reset();
    // Outlives the log line below: the loop that awaits the reply keeps running until then.
    asio::any_io_executor work = std::move(t->work);
    try {
      // Boxed: Asio 1.81's any_completion_handler takes an lvalue of itself for a handler to
      // wrap, so a lambda holding one directly would look copyable.
      auto box = std::make_unique<Delivery>(Delivery{std::move(*t->handler), std::move(reply)});
      t.reset();
      asio::post(work, [box = std::move(box)]() mutable {
        std::move(box->handler)(std::move(box->reply));
      });
    } catch (...) {
      try {
        logf("出站请求异常：{}", thrownText(std::current_exception()));
      } catch (...) {
      }
    }
  }

  const OutboundOptions options_;
  // Set by setUp() on the outbound thread and constant after; the handles are touched only by
  // that thread, apart from curl_multi_wakeup, which libcurl allows from any thread (wake()).
  std::atomic<CURLM*> multi_{nullptr};
  CURLSH* sessions_ = nullptr;
  bool setUp_ = false;  // the outbound thread's own
  std::atomic<std::uint64_t> nextId_{1};

  // What other threads hand to the outbound thread.
  Mutex mu_;
  std::vector<std::unique_ptr<Transfer>> incoming_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> cancels_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  CondVar changed_{mu_};  // stands in for curl_multi_wakeup when there is no multi

  // The outbound thread's own: the transfers in the multi handle, by id.
  Active active_;

  std::thread thread_;  // last: it starts once everything above exists
};

void Transfer::Canceller::operator()() const noexcept { engine->cancel(id); }

// ---- public helpers -----------------------------------------------------------------------

std::unexpected<Error> badAnswer(Error error) {
  error.outbound = OutboundFailure::badAnswer;
  return std::unexpected(std::move(error));
}

std::string excerpt(std::string_view body) {
  body = text::trimSpace(body);
  if (body.size() <= kExcerptCap) return std::string(body);
  std::string out(body.substr(0, kExcerptCap));
  out += kEllipsis;
  return out;
}

// ---- the client ---------------------------------------------------------------------------

namespace {

std::string transportText(const char* method, const std::string& endpoint, CURLcode code,
                          const std::string& detail) {
  std::string text = curl_easy_strerror(code);
  if (!detail.empty() && text != detail) {
    text += " (";
    text += detail;
    text += ')';
  }
  return fmt::format("{} {}: {}", method, endpoint, text);
}

// The error of an exchange that ended as `how`.
std::unexpected<Error> exchangeFailed(ErrorKind kind, OutboundFailure how, std::string text,
                                      long status = 0) {
  return std::unexpected(Error{kind, std::move(text), how, status});
}

std::unexpected<Error> cancelledError(const char* method, const std::string& endpoint,
                                      std::string_view why) {
  return exchangeFailed(ErrorKind::cancelled, OutboundFailure::cancelled,
                        fmt::format("{} {}: {}", method, endpoint, why));
}

// What a reply means to the caller; runs on the caller's executor.
Status interpret(const char* method, const std::string& endpoint, Reply reply,
                 const Decode& decode) {
  switch (reply.end) {
    case Reply::End::cancelled:
      return cancelledError(method, endpoint, "request cancelled");
    case Reply::End::stopped:
      return cancelledError(method, endpoint, "outbound client stopped");
    case Reply::End::failed:
      // The client's own failure (a handle it could not set up, something thrown): no
      // exchange took place, so there is no outcome of one to tell.
      if (reply.thrown) {
        return fail(ErrorKind::internal,
                    fmt::format("{} {}: {}", method, endpoint, thrownText(reply.thrown)));
      }
      return fail(ErrorKind::internal, std::move(reply.failure));
    case Reply::End::answered:
      break;
  }
  if (reply.code != CURLE_OK && !(reply.code == CURLE_WRITE_ERROR && reply.capped)) {
    return exchangeFailed(ErrorKind::unavailable,
                          reply.code == CURLE_OPERATION_TIMEDOUT ? OutboundFailure::timeout
                                                                 : OutboundFailure::transportError,
                          transportText(method, endpoint, reply.code, reply.detail));
  }
  if (reply.status >= 200 && reply.status <= 299) {
    Status decoded = decode(reply.body);
    if (!decoded && decoded.error().outbound == OutboundFailure::none) {
      decoded.error().outbound = OutboundFailure::badAnswer;
    }
    return decoded;
  }
  return exchangeFailed(ErrorKind::unavailable, OutboundFailure::httpError,
                        fmt::format("{} 返回 {}：{}", endpoint, reply.status, excerpt(reply.body)),
                        reply.status);
}

asio::awaitable<Status> send(Outbound::Engine& engine, std::unique_ptr<Transfer> t, Decode decode) {
  const char* method = t->method;
  const std::string endpoint = t->endpoint;
  if (t->ctx.stop_requested()) co_return cancelledError(method, endpoint, "request cancelled");
  Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
      [&engine](auto handler, std::unique_ptr<Transfer> transfer) {
        engine.submit(std::move(handler), std::move(transfer));
      },
      asio::use_awaitable, std::move(t));
  co_return interpret(method, endpoint, std::move(reply), decode);
}

}  // namespace

Outbound::Outbound(OutboundOptions options)
    : engine_(std::make_unique<Engine>(std::move(options))) {}

Outbound::~Outbound() = default;

asio::awaitable<Status> Outbound::postForm(std::stop_token ctx, std::string endpoint, Form form,
                                           Decode decode) const {
  auto t = std::make_unique<Transfer>();
  t->method = "POST";
  t->endpoint = std::move(endpoint);
  t->body = encodeForm(form);
  t->headers = {"User-Agent: vantrelle-sync", "Accept: application/json",
                "Content-Type: application/x-www-form-urlencoded", "Expect:"};
  t->ctx = std::move(ctx);
  co_return co_await send(*engine_, std::move(t), std::move(decode));
}

asio::awaitable<Status> Outbound::getJSON(std::stop_token ctx, std::string endpoint,
                                          std::string bearer, Decode decode) const {
  auto t = std::make_unique<Transfer>();
  t->method = "GET";
  t->endpoint = std::move(endpoint);
  t->headers = {"User-Agent: vantrelle-sync", "Accept: application/json",
                fmt::format("Authorization: Bearer {}", bearer), "Expect:"};
  t->ctx = std::move(ctx);
  co_return co_await send(*engine_, std::move(t), std::move(decode));
}

const Outbound& httpClient() {
  static const Outbound client;
  return client;
}

}  // namespace vantrelle
