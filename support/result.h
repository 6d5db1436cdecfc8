// The outcome of a step that may be refused: done (with its value, if it has one), or
// refused with the reason, a text that names what was refused and why, as the user
// reads it.
//
//   Result<>          done, or refused
//   Result<T>         a T, or refused
//   Refused{why}      converts to any Result: `return Refused{name + ": no such field"};`
//   Refused{why, code}   the same with the run time's error number, where one applies
//   Refused{why, 0, kind}  with a kind the caller may switch on (the library's own enum,
//                          0 for none); the text stays for people
//
//   if (auto r = Step(); !r) return Refused{r.Why()};   // pass a refusal on
#pragma once

#include <string>
#include <utility>

struct Refused {
  std::string Why;
  int Code = 0;  // the run time's error number (2 not found, 5 access denied, ...), or 0
  int Kind = 0;  // what kind of refusal, in the refusing library's own terms, or 0
};

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  Result(Refused r)  // NOLINT
      : why_(std::move(r.Why)), code_(r.Code), kind_(r.Kind), ok_(false) {}

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Why() const { return why_; }  // "" when done
  int Code() const { return code_; }               // 0 when done or when none applies
  int Kind() const { return kind_; }               // 0 when done or when none applies
  // The refusal itself, to pass on unchanged.
  Refused Refusal() const { return Refused{why_, code_, kind_}; }
  const T& Value() const { return value_; }        // the value when done
  T& Value() { return value_; }

 private:
  T value_{};
  std::string why_;
  int code_ = 0;
  int kind_ = 0;
  bool ok_ = true;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Refused r)  // NOLINT
      : why_(std::move(r.Why)), code_(r.Code), kind_(r.Kind), ok_(false) {}

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Why() const { return why_; }
  int Code() const { return code_; }
  int Kind() const { return kind_; }
  Refused Refusal() const { return Refused{why_, code_, kind_}; }

 private:
  std::string why_;
  int code_ = 0;
  int kind_ = 0;
  bool ok_ = true;
};
