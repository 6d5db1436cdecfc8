// Shared by the fuzz harnesses: the input as records, and the program end turned into an
// exception so that a refusal that halts the program ends only the one input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "records/records.h"

namespace fuzz {

struct Halted {};

// Halt runs the exit-handler chain first: this handler leaves through an exception.
inline void ThrowAtHalt() {
  throw Halted{};
}
inline void CatchHalts() {
  runtime::ExitProc = ThrowAtHalt;
}

// `size` bytes from `at` on, zeros past the end of the input.
inline std::vector<uint8_t> Take(const uint8_t* data, size_t length, size_t at, size_t size) {
  std::vector<uint8_t> out(size, 0);
  if (at < length) std::memcpy(out.data(), data + at, length - at < size ? length - at : size);
  return out;
}

// Patient from the first 1170 bytes, Visit from the next 6735.
inline void RecordsOf(const uint8_t* data, size_t length, records::PatientRecord& p,
                      records::VisitRecord& v) {
  records::DecodePatient(Take(data, length, 0, records::kPatientRecordSize).data(), p);
  records::DecodeVisit(
      Take(data, length, records::kPatientRecordSize, records::kVisitRecordSize).data(), v);
}

// A property that must hold for every input: a finding when it does not.
inline void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz
