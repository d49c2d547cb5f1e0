// Error values: what every operation below a handler returns instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnholt {

// What kind of failure an error is, set by the layer that saw it happen (the SQL connection from
// the client's or server's code, the pools, the Redis and HTTP clients), so that callers decide
// on the kind and never on the text.
enum class ErrorKind {
  kOther,
  kNotFound,        // a lookup that must find a row found none
  kDuplicate,       // a unique key refused the write
  kValueRefused,    // the store refused a value (out of range, too long, badly encoded)
  kTimeout,         // a deadline passed (a round trip, a wait for a free connection, a call)
  kConnectionLost,  // the connection failed or went away; the peer may have acted on the request
  kClosed,          // the client or pool was closed
};

// The kind's name, for tests and diagnostics: "other", "not found", "duplicate", ...
std::string_view KindName(ErrorKind k);

// An error is its text, its kind and, where the source has one, its number.
struct Error {
  std::string text;
  // The source's own number for it (the server's or client's error code for SQL), 0 if none.
  int code = 0;
  ErrorKind kind = ErrorKind::kOther;

  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
  Error(ErrorKind k, std::string t, int c = 0) : text(std::move(t)), code(c), kind(k) {}
  bool Is(ErrorKind k) const { return kind == k; }
  // Joins a context to its cause the way start-up failures are reported: "context: cause".
  Error Wrap(std::string_view context) const {
    return Error(kind, std::string(context) + ": " + text, code);
  }
};

namespace detail {
// Asking a success for its error (or a failure for its value) is a bug: it aborts, naming what.
[[noreturn]] void MisusedOutcome(const char* what);
}  // namespace detail

// Outcome of an operation without a value: success, or the error that stopped it. Dropping one
// draws a warning, so a failure is never ignored by accident.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // Implicit, so a Status function can `return Error(...)`.
  Status(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  // Only when !ok(); on a success it aborts.
  const Error& error() const {
    if (!error_) detail::MisusedOutcome("Status::error() of a success");
    return *error_;
  }
  // False on success.
  bool Is(ErrorKind k) const { return error_ && error_->kind == k; }

 private:
  std::optional<Error> error_;
};

// Success, said at a return.
inline Status Ok() { return Status(); }

// A value or an error. value() of a failure and error() of a success abort.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *Checked(); }
  const T& value() const& { return *Checked(); }
  T&& value() && { return std::move(*Checked()); }
  T* operator->() { return Checked(); }
  const T* operator->() const { return Checked(); }
  T& operator*() & { return *Checked(); }
  const T& operator*() const& { return *Checked(); }

  const Error& error() const {
    const Error* e = std::get_if<1>(&v_);
    if (e == nullptr) detail::MisusedOutcome("Result::error() of a success");
    return *e;
  }
  Status status() const { return ok() ? Ok() : Status(error()); }
  // False on success.
  bool Is(ErrorKind k) const { return !ok() && error().kind == k; }

 private:
  T* Checked() {
    T* v = std::get_if<0>(&v_);
    if (v == nullptr) detail::MisusedOutcome("Result::value() of a failure");
    return v;
  }
  const T* Checked() const {
    const T* v = std::get_if<0>(&v_);
    if (v == nullptr) detail::MisusedOutcome("Result::value() of a failure");
    return v;
  }
  std::variant<T, Error> v_;
};

}  // namespace varnholt
