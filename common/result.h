#pragma once
// How everything in common/ reports a failure: an errno-style code and a message that names what
// failed and why, ready for a log or an error answer. `Result<T>` carries the value on success;
// `Result<>` is the bare outcome. Callers that map failures onto their own error numbers (the
// registry's, HRESULTs) switch on the code; the rest pass the message on.
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace lumen {

// What a failing function returns; converts to any `Result<T>`. A zero code would read as
// success, so it becomes EIO.
struct Failure {
  int code = EIO;
  std::string message;
};

namespace detail {
class Outcome {
 public:
  bool ok() const { return code_ == 0; }
  int code() const { return code_; }             // 0 on success, else an errno value
  const std::string& message() const { return message_; }  // empty on success

 protected:
  Outcome() = default;
  explicit Outcome(Failure failure)
      : code_(failure.code != 0 ? failure.code : EIO), message_(std::move(failure.message)) {}

 private:
  int code_ = 0;
  std::string message_;
};
}  // namespace detail

template <class T = void>
class [[nodiscard]] Result : public detail::Outcome {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Failure failure) : Outcome(std::move(failure)) {}  // NOLINT
  // Passes another result's failure on; only for a result that failed.
  template <class U>
  static Result FailureOf(const Result<U>& other) {
    return Failure{other.code(), other.message()};
  }

  // Only on success.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
};

template <>
class [[nodiscard]] Result<void> : public detail::Outcome {
 public:
  Result() = default;
  Result(Failure failure) : Outcome(std::move(failure)) {}  // NOLINT
  template <class U>
  static Result FailureOf(const Result<U>& other) {
    return Failure{other.code(), other.message()};
  }
};

}  // namespace lumen
