// The outcome of a step that may be refused: done (with its value, if it has one), or
// refused with the reason, a text that names what was refused and why, as the user
// reads it.
//
//   Result<>          done, or refused
//   Result<T>         a T, or refused
//   Refused{why}      converts to any Result: `return Refused{name + ": no such field"};`
//   Refused{why, code}   the same with the run time's error number, where one applies
//   Refused{why, code, kind}  with a kind the caller may switch on (refusal::Kind); the
//                             text stays for people: callers show it or pass it on,
//                             never take it apart
//
//   if (auto r = Step(); !r) return r.Refusal();   // pass a refusal on
//
// Only a program's own edge (its main-side code) turns a refusal into a message and an
// exit status; the libraries hand it back.
#pragma once

#include <string>
#include <utility>

namespace support {

namespace refusal {

// What kind of refusal it is. 1 to 31 are the analysis's causes (analysis::Cause), at
// their own numbers: the scan's statuses and the Python module's kinds are made from them.
enum Kind : int {
  None = 0,
  FileFailed = 32,  // an operation on a file failed; Code holds the run-time error number
  ShortRecord,      // a record file shorter than one record (run-time error 100)
  InterruptedSave,  // a save cut short beside the record files can be neither read,
                    // finished nor undone; it stays for a program that can
  Recording,        // another recorder is recording in the folder (run-time error 5)
  FieldsChanged,    // fields a save went by are on the files no longer as they were loaded
  NoFilter,         // the Visit's measuring site has no transfer filter set
  BadImage,         // a driver or font image that is not well formed
  ImageVersion,     // a driver or font image of another version
  AbsentFile,       // a file a record names is not there
  StretchGap,       // a stretch of a record holds a sample that is missing
  StretchAbsent,    // a stretch would need a segment of a record whose files are not there
};

}  // namespace refusal

struct Refused {
  std::string Why;
  int Code = 0;  // the run time's error number (2 not found, 5 access denied, ...), or 0
  refusal::Kind Kind = refusal::None;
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
  refusal::Kind Kind() const { return kind_; }     // None when done or when none applies
  // The refusal itself, to pass on unchanged.
  Refused Refusal() const { return Refused{why_, code_, kind_}; }
  const T& Value() const { return value_; }        // the value when done
  T& Value() { return value_; }

 private:
  T value_{};
  std::string why_;
  int code_ = 0;
  refusal::Kind kind_ = refusal::None;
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
  refusal::Kind Kind() const { return kind_; }
  Refused Refusal() const { return Refused{why_, code_, kind_}; }

 private:
  std::string why_;
  int code_ = 0;
  refusal::Kind kind_ = refusal::None;
  bool ok_ = true;
};

}  // namespace support
