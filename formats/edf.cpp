// EDF, EDF+ and BDF through EDFlib.
#include "formats/edf.h"

#include <edflib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "formats/text.h"

namespace formats {

namespace {

// EDFlib handles the file format, and the code here translates between its handles and the
// Recording types. Reading opens the file, takes the header, then each signal in physical values,
// then the annotations. Writing has to set all signal parameters and header fields before the
// first sample, and adds the annotations after the samples. Once a file is open, both keep a
// failure in a string instead of returning, so that control reaches the one close at the end.
std::string OpenError(int code) {
  switch (code) {
    case EDFLIB_MALLOC_ERROR:
      return "out of memory";
    case EDFLIB_NO_SUCH_FILE_OR_DIRECTORY:
      return "no such file";
    case EDFLIB_FILE_CONTAINS_FORMAT_ERRORS:
      return "its header does not follow the format";
    case EDFLIB_MAXFILES_REACHED:
      return "too many files open";
    case EDFLIB_FILE_READ_ERROR:
      return "it cannot be read";
    case EDFLIB_FILE_ALREADY_OPENED:
      return "it is open already";
    case EDFLIB_FILE_IS_DISCONTINUOUS:
      return "it is a discontinuous EDF+/BDF+ file, which EDFlib does not read";
    default:
      return "EDFlib error " + std::to_string(code);
  }
}

// EDFlib's unit of time is 100 ns, so an onset of 15,000,000 is 1.5 s.
constexpr long long kTicksPerSecond = EDFLIB_TIME_DIMENSION;

}  // namespace

bool LooksLikeEdf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  in.read(head, 8);
  if (in.gcount() != 8) return false;
  if (static_cast<unsigned char>(head[0]) == 0xFF && std::memcmp(head + 1, "BIOSEMI", 7) == 0)
    return true;
  return std::memcmp(head, "0       ", 8) == 0;
}

Result<Recording> ReadEdf(const std::string& path) {
  Recording rec;
  rec.Name = path;
  auto hdr = std::make_unique<edf_hdr_struct>();
  // On failure EDFlib puts its error code in filetype, and there is no handle to close.
  if (edfopen_file_readonly(path.c_str(), hdr.get(), EDFLIB_READ_ALL_ANNOTATIONS) != 0)
    return Refused{"cannot read " + path + " as EDF: " + OpenError(hdr->filetype)};
  const int handle = hdr->handle;
  static const char* const kinds[] = {"EDF", "EDF+", "BDF", "BDF+"};
  rec.Kind = hdr->filetype >= 0 && hdr->filetype <= 3 ? kinds[hdr->filetype] : "EDF";
  StartClock clock;
  clock.Year = hdr->startdate_year;
  clock.Month = hdr->startdate_month;
  clock.Day = hdr->startdate_day;
  clock.Hour = hdr->starttime_hour;
  clock.Minute = hdr->starttime_minute;
  clock.Second =
      hdr->starttime_second + static_cast<double>(hdr->starttime_subsecond) / kTicksPerSecond;
  rec.Start = clock;
  const double recordSeconds = static_cast<double>(hdr->datarecord_duration) / kTicksPerSecond;
  std::string refusal;  // the file stays open until the end
  for (int i = 0; i < hdr->edfsignals; ++i) {
    const edf_param_struct& p = hdr->signalparam[i];
    Signal s;
    s.Name = Trim(p.label);
    s.Units = Trim(p.physdimension);
    // 256 samples in a data record of 2 s give 128 a second; a record of no duration gives rate 0.
    s.Rate = recordSeconds > 0 ? p.smp_in_datarecord / recordSeconds : 0;
    s.Format = hdr->filetype >= 2 ? "BDF" : "EDF";
    const double phys = p.phys_max - p.phys_min;
    const double dig = static_cast<double>(p.dig_max) - p.dig_min;
    s.Gain = phys != 0 ? dig / phys : 0;
    // With digital 0 to 1000 over physical -50 to 50, the gain is 10 and the baseline 0 + 50 * 10
    // = 500. The samples do not depend on either: EDFlib scales them itself.
    s.Baseline = p.dig_min - p.phys_min * s.Gain;
    // Tested before the resize and before the length is narrowed to int for the read.
    if (p.smp_in_file > (1LL << 27)) {
      refusal = path + ": signal " + s.Name + " is longer than a record can be";
      break;
    }
    s.Samples.resize(static_cast<size_t>(p.smp_in_file));
    edfseek(handle, i, 0, EDFSEEK_SET);
    if (!s.Samples.empty() &&
        edfread_physical_samples(handle, i, static_cast<int>(s.Samples.size()), s.Samples.data()) !=
            static_cast<int>(s.Samples.size())) {
      refusal = "cannot read the samples of " + s.Name + " in " + path;
      break;
    }
    rec.Signals.push_back(std::move(s));
  }
  for (long long k = 0; refusal.empty() && k < hdr->annotations_in_file; ++k) {
    edf_annotation_struct a{};
    // An annotation that cannot be fetched ends the list; those before it are kept and the
    // recording still succeeds.
    if (edf_get_annotation(handle, static_cast<int>(k), &a) != 0) break;
    rec.Marks.push_back({static_cast<double>(a.onset) / kTicksPerSecond, a.annotation});
  }
  edfclose_file(handle);
  if (!refusal.empty()) return Refused{refusal};
  return rec;
}

Result<> WriteEdf(const std::string& path, const std::vector<Signal>& signals,
                  const std::vector<Mark>& marks, const std::optional<StartClock>& start,
                  const std::string& patient, const std::string& recording) {
  if (signals.empty()) return Refused{"nothing to write"};
  const double rate = signals[0].Rate;
  const size_t n = signals[0].Samples.size();
  // Each data record lasts one second and holds as many samples as the rate, which therefore must
  // be whole.
  if (rate != std::floor(rate) || rate < 1) return Refused{"the signals' rate is no whole number"};
  for (const Signal& s : signals)
    if (s.Rate != rate || s.Samples.size() != n)
      return Refused{"the signals differ in rate or length"};
  const int perRecord = static_cast<int>(rate);
  const int handle = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS,
                                            static_cast<int>(signals.size()));
  if (handle < 0)
    return Refused{"cannot write " + path + " (EDFlib error " + std::to_string(handle) + ")"};
  std::string reason;
  std::vector<double> lows(signals.size()), highs(signals.size());
  for (size_t i = 0; i < signals.size() && reason.empty(); ++i) {
    const Signal& s = signals[i];
    double lo = 0, hi = 0;
    bool any = false;
    for (double v : s.Samples)
      if (std::isfinite(v)) {
        // The first finite sample sets both ends; starting from 0 would stretch a range of 80 to
        // 120 down to 0. With no finite sample both stay 0, and the range ends up as -1 to 1.
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
    // The range of the samples themselves, a little wider, so that 16 bits resolve them
    // as finely as they can; a flat signal gets a range of its own.
    if (hi - lo < 1e-6) {
      lo -= 0.5;
      hi += 0.5;
    }
    // Whole units, so that the header's eight characters hold the range exactly.
    const double margin = (hi - lo) * 0.01;
    // 80 to 120 has a margin of 0.4 and becomes 79 to 121. The result is kept in lows and highs
    // because the conversion below must use the same range as the header.
    lo = std::floor(lo - margin);
    hi = std::ceil(hi + margin);
    lows[i] = lo;
    highs[i] = hi;
    const int h = static_cast<int>(i);
    if (edf_set_samplefrequency(handle, h, perRecord) || edf_set_physical_maximum(handle, h, hi) ||
        edf_set_physical_minimum(handle, h, lo) || edf_set_digital_maximum(handle, h, 32767) ||
        edf_set_digital_minimum(handle, h, -32768) || edf_set_label(handle, h, s.Name.c_str()) ||
        edf_set_physical_dimension(handle, h, s.Units.c_str()))
      reason = "EDFlib refused the settings of signal " + s.Name;
  }
  // A start without a date has year 0 and is left out; EDF's two-digit years begin at 1985.
  if (reason.empty() && start && start->Year >= 1985) {
    const double whole = std::floor(start->Second);
    edf_set_startdatetime(handle, start->Year, start->Month, start->Day, start->Hour, start->Minute,
                          static_cast<int>(whole));
  }
  // Each annotation signal holds one annotation a data record.
  const size_t records = (n + perRecord - 1) / perRecord;
  // 300 samples at 128 a second make 3 records, and 7 marks then need (7 + 2) / 3 = 3 a record.
  // Without records the answer is 1, which avoids dividing by zero.
  const size_t perRecordMarks = records == 0 ? 1 : (marks.size() + records - 1) / records;
  if (reason.empty() && perRecordMarks > 64)
    reason = "more annotations than EDF+ can hold in so short a file";
  if (reason.empty() && perRecordMarks > 1 &&
      edf_set_number_of_annotation_signals(handle, static_cast<int>(perRecordMarks)) != 0)
    reason = "EDFlib refused the room for the annotations";
  if (reason.empty()) {
    edf_set_patientname(handle, patient.c_str());
    edf_set_recording_additional(handle, recording.c_str());
  }
  // Whole data records of one second; a short last one is padded with its last value.
  // The samples are turned into digital values here, to the nearest step (EDFlib's own
  // conversion drops the fraction, a whole step off at worst).
  std::vector<int> buf(perRecord);
  // EDFlib takes no signal number with the samples: each call fills the next signal of the current
  // record, so records must be the outer loop and signals the inner.
  for (size_t r = 0; r < records && reason.empty(); ++r)
    for (size_t i = 0; i < signals.size(); ++i) {
      const Signal& s = signals[i];
      for (int j = 0; j < perRecord; ++j) {
        // With n = 300 and 128 a record, the third record takes samples 256 to 299 and repeats
        // sample 299 for the other 84.
        const double v = s.Samples[std::min(n - 1, r * perRecord + j)];
        // No missing value in EDF: a missing sample is written as the range's lowest.
        const double d =
            std::isfinite(v)
                ? std::nearbyint((v - lows[i]) / (highs[i] - lows[i]) * 65535.0 - 32768.0)
                : -32768.0;
        // Over a range of 79 to 121, the value 79 becomes -32768, 100 becomes 0 and 121 becomes
        // 32767.
        buf[j] = static_cast<int>(std::clamp(d, -32768.0, 32767.0));
      }
      if (edfwrite_digital_samples(handle, buf.data()) != 0) {
        reason = "cannot write the samples to " + path;
        break;
      }
    }
  for (const Mark& m : marks) {
    if (!reason.empty()) break;
    // The onset counts in units of 100 microseconds here, not in kTicksPerSecond: 1.5 s is 15,000.
    // A duration of -1 means none.
    if (edfwrite_annotation_latin1(handle, std::llround(m.Seconds * 10000.0), -1, m.Text.c_str()) !=
        0)
      reason = "cannot write an annotation to " + path;
  }
  // The close stands first in the condition so that it also runs after a failure; an earlier
  // reason is kept.
  if (edfclose_file(handle) != 0 && reason.empty()) reason = "cannot finish " + path;
  if (!reason.empty()) return Refused{reason};
  return {};
}

}  // namespace formats
