// The commands of the front end, each on "Patient" and "Visit" in the current folder.
//
//   NewOptions      what `new` puts into the fresh records
//   RunNew          creates both files
//   RunShow         both records in a readable layout, or as JSON
//   RunGet          single fields, one value a line, in the form `set` reads
//   RunSet          FIELD=VALUE assignments
//   RunLoad         every field a JSON document names
//   RunFields       the table of named fields
//   NewRecords      the records `new` writes, before any option is applied
//   ShowText, JsonText   the two layouts of `show`, as text
//   RecordBytes     a record as it lies on disk
//
// Each returns the exit code: 0 done, 1 refused (the reasons on standard error, both
// files untouched). A failed read or write of a record file gives the run time's error
// number, its report on standard error (ReportRecordFailure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace frontend {

inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 64;

struct NewOptions {
  std::optional<std::string> Name, Id, Age, Sex, Address, Site, DerivedSite, Operator, Stamp;
  std::optional<bool> Trigger;
  std::vector<std::string> Medication;
  bool Force = false;
};

int RunNew(const NewOptions& options);
int RunShow(bool json);
int RunGet(const std::vector<std::string>& names);
int RunSet(const std::vector<std::string>& assignments);
int RunLoad(const std::string& file);
int RunFields();

// A file named on the command line, as the user sees it from the folder the tool was
// started in (it changes to the records' folder for -C), also when called after that
// change; "-" stays standard input.
std::string CallersPath(std::string path);

// One line on standard error: "frontend: LINE", or "frontend COMMAND: LINE".
void Say(const std::string& line, const char* command = nullptr);

// Both records as `new` makes them: blank details, the built-in filter sets, the measured
// waveform at RADIAL and the derived one at AORTIC, no trigger, the stamp of now, no
// recording, every result MissingValue and every pulse length and index 0.
void NewRecords(records::PatientRecord& patient, records::VisitRecord& visit);

std::string ShowText(const records::PatientRecord& patient, const records::VisitRecord& visit);

// An index into the averaged pulse with its time from the pulse's start, "N (T ms)"; 0
// and below mean no landmark. `show` keeps the stored number beside "none" and gives T to
// seven digits; the analysis table says only "none" and rounds T to whole ms.
enum class IndexForm { Stored, Table };
std::string IndexText(int16_t index, IndexForm form = IndexForm::Stored);
std::string JsonText(const records::PatientRecord& patient, const records::VisitRecord& visit);

// Reads both record files into Patient and Visit; a missing file is reported here with a
// hint (exit code 2, as the run time numbers it), other failures as the run time reports
// them, on standard error. Returns 0 when both were read, else the run-time error number
// (the exit code).
int LoadBothRecords();

// A failed read or write of the record files (a refusal of LoadRecords or SaveRecords),
// reported as the run time reports one ("Runtime error 2: file not found: Visit (...)"),
// but on standard error with the tool's other messages: here standard output carries the
// records themselves. Gives the run-time error number, the tool's exit code for it.
int ReportRecordFailure(const support::Result<>& failed);

// A record's bytes as SaveRecords would write them; equal bytes mean nothing to write.
std::vector<uint8_t> RecordBytes(const records::PatientRecord& patient);
std::vector<uint8_t> RecordBytes(const records::VisitRecord& visit);

}  // namespace frontend
