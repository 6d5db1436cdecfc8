// The two record files, "Patient" and "Visit", that the programs share.
//
//   ShortString<N>     a String[N] field: length byte and N character bytes, kept as read
//   TransferFilter     33 Single coefficients
//   PatientRecord      1170 bytes;  VisitRecord 6735 bytes;  WaveformBlock 3113 bytes
//   Patient, Visit     the program's single records, held for the whole run
//   LoadRecords        reads "Patient" then "Visit" from the current folder
//   SaveRecords        writes both back as one unit (records/pair.h), only the fields
//                      this program changed going onto the files as they are then;
//                      SaveRecordsUnchanged the same while the fields it went by are
//                      as it loaded them
//   LoadRecordsForRecording    acquire and replay: the folder is theirs to record in,
//                              and the records as a settled pair
//   TransferFilterOf   the coefficient set of a site 1..8
//   DecodePatient/EncodePatient, DecodeVisit/EncodeVisit   the on-disk layouts
//   SiteTable, MissingValue, BuiltInFilters
//   RecordFields       every named field of both records: name, offset, member, size
//
// Arrays are 1-based in the record layout; element k of a std::array here is [k - 1].
// Every byte is read and written field by field at its offset, little-endian; unused
// stretches and the unused tails of texts go back exactly as read. Booleans keep the
// byte that was read (any non-zero value is true; the programs write 1).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/result.h"

namespace records {

inline constexpr int kPatientRecordSize = 1170;
inline constexpr int kVisitRecordSize = 6735;
inline constexpr int kWaveformBlockSize = 3113;
inline constexpr int kFilterTaps = 33;
inline constexpr int kFilterSets = 8;
inline constexpr int kSamplesPerBlock = 1024;
inline constexpr int kPulsePoints = 256;
inline constexpr int kBeatOnsetSlots = 128;

inline constexpr float MissingValue = -32767.0f;

template <int N>
struct ShortString {
  uint8_t Length = 0;                // as stored; may exceed N in a damaged file
  std::array<uint8_t, N> Chars{};    // bytes past the text are kept as read

  // The text: the field's own characters, never more than N of them.
  std::string Text() const {
    int len = Length > N ? N : Length;
    return std::string(reinterpret_cast<const char*>(Chars.data()), len);
  }
  // Sets the text; the caller has checked that it fits. The tail past it stays as it was.
  void Set(const std::string& s) {
    int len = static_cast<int>(s.size()) > N ? N : static_cast<int>(s.size());
    Length = static_cast<uint8_t>(len);
    for (int i = 0; i < len; ++i) Chars[i] = static_cast<uint8_t>(s[i]);
  }
  static constexpr int Capacity = N;
};

using TransferFilter = std::array<float, kFilterTaps>;

struct PatientRecord {
  ShortString<40> PatientName;
  ShortString<10> PatientId;
  int16_t PatientAge = 0;
  ShortString<2> PatientSex;
  ShortString<56> PatientAddress;
  std::array<TransferFilter, kFilterSets> TransferFilters{};
};

struct WaveformBlock {
  uint8_t SiteIndex = 0;
  std::array<int16_t, kSamplesPerBlock> Samples{};
  std::array<float, kPulsePoints> AveragedPulse{};
  int16_t PulseLength = 0;
  float SystolicPressure = 0;
  float DiastolicPressure = 0;
  float MeanPressure = 0;
  std::array<uint8_t, 4> Unused3087{};
  float EjectionDuration = 0;
  float DpDtMax = 0;
  int16_t OnsetIndex = 0;
  int16_t LowerMarkIndex = 0;
  std::array<uint8_t, 2> Unused3103{};
  int16_t FirstPeakIndex = 0;
  int16_t SecondPeakIndex = 0;
  float AugmentationIndex = 0;
};

struct VisitRecord {
  std::array<uint8_t, 41> Unused0{};
  ShortString<40> VisitStamp;
  ShortString<40> Medication1;
  ShortString<40> Medication2;
  std::array<uint8_t, 41> Unused164{};
  uint16_t OperatorId = 0;
  uint8_t TriggerChannel = 0;  // Boolean
  uint8_t NewRecording = 0;    // Boolean
  float CalibrationGain = 0;
  float CalibrationZero = 0;
  std::array<int16_t, kBeatOnsetSlots> BeatOnsets{};
  WaveformBlock Waveform1;
  WaveformBlock Waveform2;
  float HeartRate = 0;
  float AugmentedPressure = 0;
  float ReferenceAge = 0;
  float TensionTimeIndex = 0;
  float DiastolicTimeIndex = 0;
  float SubendocardialViability = 0;
  float MeanSystolicPressure = 0;
  float MeanDiastolicPressure = 0;
  float EndSystolicPressure = 0;
};

extern PatientRecord Patient;
extern VisitRecord Visit;

// The measuring sites, index 0 "ECG" to 8 "AORTIC".
extern const char* const SiteTable[9];

// The name of a site, "?" for an index without one.
std::string SiteName(int index);

// The built-in table of eight filter sets, in the layout of TransferFilters. Set 1 is the
// radial-to-aortic filter, set 8 (aortic) the identity. Sets 2 to 7 have no validated
// coefficients yet: until they exist they are the identity too (1.0 at the middle tap).
extern const std::array<TransferFilter, kFilterSets> BuiltInFilters;

void DecodePatient(const uint8_t* bytes, PatientRecord& record);
void EncodePatient(const PatientRecord& record, uint8_t* bytes);
void DecodeVisit(const uint8_t* bytes, VisitRecord& record);
void EncodeVisit(const VisitRecord& record, uint8_t* bytes);

// Both are refused on any failure, the records in memory and on disk as they were: the
// reason is the run time's report of it ("file not found: Visit (...)"), the Code its
// run-time error number (missing file 2, short file 100, write failure 101, no
// permission 5, not a regular file 104, ...), the kind refusal::FileFailed (ShortRecord
// for a file shorter than one record, InterruptedSave for a save cut short that can be
// neither read, finished nor undone). The program reports it: RunError(Code, Why) gives
// the run time's line. A record name that is a symbolic link is read and saved through to
// its target.
//
// LoadRecords reads both files as one pair (records/pair.h): whatever another program
// saves meanwhile, both as they were or both as that save left them. It waits for no
// recorder, at most for a save under way, and writes only to finish a save cut short
// that nobody else is finishing. SaveRecords takes the save lock of both files, finishes
// any save cut short, and writes every field that differs from what LoadRecords read,
// and those in `written` whatever they hold, onto the files as they are at that moment;
// the rest stays as another program may have just saved it. Without an earlier
// LoadRecords it writes both records whole. A signal that came during the save ends the
// program once the save is whole.
support::Result<> LoadRecords();
support::Result<> SaveRecords(const std::vector<const void*>& written = {});

// SaveRecords, unless a stretch among `unchanged` (members of Patient or Visit, a filter
// set a member of its own) is on the files no longer as LoadRecords read it: then nothing
// is written, and the refusal (kind FieldsChanged, Code 0) lists those stretches by name
// in its Why ("Waveform1.Samples, TransferFilters[1]").
support::Result<> SaveRecordsUnchanged(const std::vector<const void*>& unchanged,
                                       const std::vector<const void*>& written = {});

// At the start of acquire and replay, in place of LoadRecords: refuses a second recorder in
// the folder (naming the one that records; kind Recording), then under the save lock
// finishes any save cut short, loads both records as LoadRecords does and checks that
// the save at the end can succeed (both files regular and writable, their folders
// writable). Refused with the run-time error otherwise.
support::Result<> LoadRecordsForRecording(const std::string& program);

// The 33 coefficients of site 1..8 in the Patient record (the caller checks the range).
const TransferFilter& TransferFilterOf(int site);

// One named field of a record file, as the layout lists it; the unused stretches have
// none. A filter set is a row of TransferFilters; every other field has one row.
struct RecordField {
  std::string Name;  // "PatientName", "Waveform1.SiteIndex", "TransferFilters"
  bool InPatient;    // in PatientRecord and "Patient", else in VisitRecord and "Visit"
  int Offset;        // byte offset of the first element in the record file
  size_t Member;     // byte offset of the member in PatientRecord or VisitRecord
  int Rows;          // 8 for TransferFilters, else 1
  int Columns;       // elements in a row: 1 for a single value or a text
  int Width;         // bytes of one element on disk (a text: its length byte and characters)
  int Capacity;      // characters of a text, else 0
};

// Both records' named fields in record order, Patient first.
const std::vector<RecordField>& RecordFields();

}  // namespace records
