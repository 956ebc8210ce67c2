// Runs one coroutine to its end on a private event loop and gives back its result: how tests
// on a plain thread call the awaitable interfaces (outbound requests, provider exchanges).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace vantrelle::test {

template <class T>
T runAwaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context loop;
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) out.emplace(std::move(value));
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

inline void runAwaitable(boost::asio::awaitable<void> op) {
  boost::asio::io_context loop;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e) { thrown = e; });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace vantrelle::test
