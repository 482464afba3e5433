// Failures as values. A fallible call answers a `Result<T, E>`: its value, or
// an error of type E. `Error`, a displayable text, is the usual E; a layer whose
// callers must tell failures apart brings its own (JSON reading brings its
// error kind, file reads the system's error code).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

// A failure with a displayable text.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// Either a T or an E. Reading the side that is not there is a broken
// invariant (std::bad_variant_access), so test first.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an E.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace util
