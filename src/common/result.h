#pragma once
// The one error type of the module: a status (named after the host's Node-API statuses) and a
// reason text. Failures travel as values down to the binding boundary, where they are thrown or
// used to reject a promise.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kdb {

// In the host's status order; the numeric values match Node-API's napi_status.
enum class Status : int {
  Ok = 0,
  InvalidArg,
  ObjectExpected,
  StringExpected,
  NameExpected,
  FunctionExpected,
  NumberExpected,
  BooleanExpected,
  ArrayExpected,
  GenericFailure,
  PendingException,
  Cancelled,
  EscapeCalledTwice,
  HandleScopeMismatch,
  CallbackScopeMismatch,
  QueueFull,
  Closing,
  BigintExpected,
  DateExpected,
  ArrayBufferExpected,
  DetachableArraybufferExpected,
  WouldDeadlock,
  NoExternalBuffersAllowed,
  Unknown,
};

// The status name that becomes an error's `code`.
const char* status_name(Status status) noexcept;

// A host status 1..22 keeps its number; anything else is Unknown.
Status status_from_host(int host_status) noexcept;

struct Error {
  Status status = Status::GenericFailure;
  std::string reason;

  Error() = default;
  Error(Status s, std::string r) : status(s), reason(std::move(r)) {}
};

inline Error generic_failure(std::string reason) { return Error(Status::GenericFailure, std::move(reason)); }

// A value or an Error. C++20 has no std::expected, so this is the small version we need.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const noexcept {}
  Error& error() & { return error_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace kdb

// Evaluates a Result expression; on failure returns its Error from the enclosing function,
// otherwise yields the value. (A GNU statement expression: GCC and Clang both have it.)
#define KDB_CONCAT_(a, b) a##b
#define KDB_CONCAT(a, b) KDB_CONCAT_(a, b)
#define TRY(expr)                                                                                   \
  ({                                                                                                \
    auto KDB_CONCAT(try_r_, __LINE__) = (expr);                                                     \
    if (!KDB_CONCAT(try_r_, __LINE__).ok()) return std::move(KDB_CONCAT(try_r_, __LINE__)).error(); \
    std::move(KDB_CONCAT(try_r_, __LINE__)).value();                                                \
  })
