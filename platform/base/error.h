// Error values: what every operation below a handler returns instead of throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace varnholt {

// An error is its text and, where the source has one, its number.
struct Error {
  std::string text;
  // The source's own number for it (the server's or client's error code for SQL), 0 if none.
  int code = 0;

  explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
  // Joins a context to its cause the way start-up failures are reported: "context: cause".
  Error Wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + text, code);
  }
};

// Outcome of an operation without a value: success, or the error that stopped it. Dropping one
// draws a warning, so a failure is never ignored by accident.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  // Implicit, so a Status function can `return Error(...)`.
  Status(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// Success, said at a return.
inline Status Ok() { return Status(); }

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Ok() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace varnholt
