#include "http/stream.hpp"

#include <memory>
#include <utility>

#include "http/connection.hpp"

namespace vantrelle::httpd {

asio::awaitable<bool> ChunkWriter::write(std::string_view piece) {
  if (c_.closed_) co_return false;
  if (piece.empty()) co_return true;  // an empty chunk would end the body
  c_.setDeadline(Clock::now() + c_.server_.options.writeTimeout);
  const asio::const_buffer bytes(piece.data(), piece.size());
  auto [ec, n] = c_.http10_
                     ? co_await asio::async_write(c_.socket_, bytes, kNoThrow)
                     : co_await asio::async_write(c_.socket_, bhttp::make_chunk(bytes), kNoThrow);
  c_.setDeadline(Clock::time_point::max());
  if (ec) c_.close();
  co_return !c_.closed_;
}

asio::awaitable<Connection::Next> Connection::sendStreamHead() {
  const auto& o = server_.options;
  phase_ = Phase::write;
  producer_ = std::move(streamed_->stream);
  {
    // The head and its serializer, until the head is out.
    using Head = bhttp::response<bhttp::empty_body>;
    struct Out {
      Head head;
      bhttp::response_serializer<bhttp::empty_body> serializer{head};
    };
    std::unique_ptr<Out> out;
    Head* head = nullptr;
    try {
      out = std::make_unique<Out>();
      head = &out->head;
      head->version(11);
      head->result(static_cast<unsigned>(streamed_->status));
      for (const Header& h : streamed_->headers) head->insert(h.name, h.value);
      if (head->count(bhttp::field::date) == 0) head->set(bhttp::field::date, httpDate());
      head->erase(bhttp::field::content_length);
      // An HTTP/1.0 client knows no chunked framing (RFC 9112 6.1): its body ends where the
      // connection does.
      head->chunked(!http10_);
      head->keep_alive(false);
    } catch (...) {
      logThrown("无法写出响应", std::current_exception());
      co_return Next::close;
    }
    streamed_.reset();
    setDeadline(headEnd_ + o.writeTimeout);
    auto [ec, n] = co_await bhttp::async_write_header(socket_, out->serializer, kNoThrow);
    if (ec || closed_) co_return Next::close;
  }
  if (headOnly_) {
    producer_.reset();
    stopProbe();
    co_return Next::finish;
  }
  // A stream holds what an idle connection holds, and its producer: the request and its
  // parser went with the request's frames, the read buffer goes now (what the client still
  // sends is dropped, see onProbe).
  BufferPool::give(buffer_);
  // A stop that began while the head was written found the connection busy, and will not
  // come back for it.
  if (server_.stopping.load()) co_return Next::close;
  co_return Next::stream;
}

void Connection::beginStream() {
  phase_ = Phase::stream;
  streaming_ = true;
  if (!watching_) probe();
  setDeadline(Clock::time_point::max());
  // Holds the connection weakly: a wake that comes after the end finds nothing to wake.
  producer_->begin([weak = weak_from_this(), executor = socket_.get_executor()] {
    asio::post(executor, [weak] {
      if (const auto me = weak.lock()) me->guard([&] { me->wake(); });
    });
  });
  startTurn(StreamProducer::Cause::begun);
}

void Connection::wake() {
  if (closed_ || phase_ != Phase::stream) return;
  if (turning_) {
    rewake_ = true;
    return;
  }
  startTurn(StreamProducer::Cause::woken);
}

void Connection::startTurn(StreamProducer::Cause cause) {
  turning_ = true;
  deadline_ = Clock::time_point::max();  // the quiet time no longer runs
  auto me = shared_from_this();
  asio::co_spawn(socket_.get_executor(), turn(me, cause),
                 [me](std::exception_ptr thrown, bool more) {
                   me->guard([&] { me->turned(thrown, more); });
                 });
}

asio::awaitable<bool> Connection::turn(std::shared_ptr<Connection> me,
                                       StreamProducer::Cause cause) {
  ChunkWriter out(*me);
  co_return co_await me->producer_->turn(out, cause);
}

void Connection::turned(const std::exception_ptr& thrown, bool more) {
  turning_ = false;
  if (thrown) {
    logThrown("内部错误", thrown);
    close();
  }
  if (closed_) {
    producer_.reset();
    return;
  }
  if (!more || clientGone_) return endStream();
  if (std::exchange(rewake_, false)) return startTurn(StreamProducer::Cause::woken);
  setDeadline(Clock::now() + producer_->quiet());
}

void Connection::endStream() {
  producer_.reset();
  stopProbe();
  phase_ = Phase::write;
  asio::co_spawn(socket_.get_executor(), finishStream(shared_from_this()),
                 [me = shared_from_this()](std::exception_ptr thrown) {
                   if (thrown) logThrown("连接异常", thrown);
                   me->close();
                 });
}

asio::awaitable<void> Connection::finishStream(std::shared_ptr<Connection> me) {
  if (!me->http10_) {
    me->setDeadline(Clock::now() + me->server_.options.writeTimeout);
    auto [ec, n] = co_await asio::async_write(me->socket_, bhttp::make_chunk_last(), kNoThrow);
    if (ec) co_return;
  }
  if (!me->closed_) co_await me->linger();
}

}  // namespace vantrelle::httpd
