// The one error type of the service: a kind that says how callers may react, and a message
// that keeps the cause's text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vantrelle {

enum class ErrorKind {
  not_found,    // the store's "not found": a record absent or no longer valid
  invalid,      // input that cannot be used (bad JSON, bad key file, a refused answer)
  unavailable,  // an outside party failed: network, time-out, a provider's error status
  cancelled,    // the caller's cancellation token fired
  internal,     // anything else: database errors, library failures
};

// How an exchange with an outside party ended, for the errors of the outbound client (and of
// whoever gives up on one); none for every other error.
enum class OutboundFailure {
  none,
  timeout,         // the time limit ran out
  httpError,       // an answer with a status other than 2xx; the status is kept
  badAnswer,       // a 2xx answer whose body did not decode
  transportError,  // DNS, connect, TLS, or the connection broke
  cancelled,       // the caller's token fired, or the client stopped
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
  OutboundFailure outbound = OutboundFailure::none;
  long httpStatus = 0;  // the answer's status, for OutboundFailure::httpError

  // Wraps this error with more context while keeping what it is (so a wrapped not_found still
  // reads as not_found) and the cause's text at the end.
  [[nodiscard]] Error wrap(std::string_view context) const {
    Error wrapped = *this;
    wrapped.message = std::string(context) + message;
    return wrapped;
  }
  [[nodiscard]] bool isNotFound() const { return kind == ErrorKind::not_found; }
};

[[nodiscard]] inline Error makeError(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message)};
}

// The store's one error of its own; its text is "not found".
[[nodiscard]] inline Error errNotFound() { return Error{ErrorKind::not_found, "not found"}; }

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing but may fail.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace vantrelle
