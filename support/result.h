// The outcome of a step that may be refused: done (with its value, if it has one), or
// refused with the reason, a text that names what was refused and why, as the user
// reads it.
//
//   Result<>          done, or refused
//   Result<T>         a T, or refused
//   Refused{why}      converts to any Result: `return Refused{name + ": no such field"};`
//   Refused{why, code}   the same with the run time's error number, where one applies
//
//   if (auto r = Step(); !r) return Refused{r.Why()};   // pass a refusal on
#pragma once

#include <string>
#include <utility>

struct Refused {
  std::string Why;
  int Code = 0;  // the run time's error number (2 not found, 5 access denied, ...), or 0
};

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Refused r) : why_(std::move(r.Why)), code_(r.Code), ok_(false) {}  // NOLINT

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Why() const { return why_; }  // "" when done
  int Code() const { return code_; }               // 0 when done or when none applies
  const T& Value() const { return value_; }        // the value when done
  T& Value() { return value_; }

 private:
  T value_{};
  std::string why_;
  int code_ = 0;
  bool ok_ = true;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Refused r) : why_(std::move(r.Why)), code_(r.Code), ok_(false) {}  // NOLINT

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Why() const { return why_; }
  int Code() const { return code_; }

 private:
  std::string why_;
  int code_ = 0;
  bool ok_ = true;
};
