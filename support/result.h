// The outcome of a step that may be refused: done (with its value, if it has one), or
// refused with the reason, a text that names what was refused and why, as the user
// reads it.
//
//   Result<>          done, or refused
//   Result<T>         a T, or refused
//   Refused{why}      converts to any Result: `return Refused{name + ": no such field"};`
//
//   if (auto r = Step(); !r) return Refused{r.Why()};   // pass a refusal on
#pragma once

#include <string>
#include <utility>

struct Refused {
  std::string Why;
};

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Refused r) : why_(std::move(r.Why)), ok_(false) {}  // NOLINT

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Why() const { return why_; }  // "" when done
  const T& Value() const { return value_; }        // the value when done
  T& Value() { return value_; }

 private:
  T value_{};
  std::string why_;
  bool ok_ = true;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Refused r) : why_(std::move(r.Why)), ok_(false) {}  // NOLINT

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
  bool ok_ = true;
};
