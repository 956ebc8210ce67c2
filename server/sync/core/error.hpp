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

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;

  // Wraps this error with more context while keeping the kind (so a wrapped not_found still
  // reads as not_found) and the cause's text at the end.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error{kind, std::string(context) + message};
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
