// EDF, EDF+ and BDF through EDFlib.
#include "formats/edf.h"

#include <edflib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "formats/input.h"
#include "formats/text.h"

namespace formats {

namespace {

// Turns the code that EDFlib leaves in the header's filetype field after a failed open into the
// end of a message.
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

// EDFlib's unit for times read is 100 nanoseconds, so an onset of 25000000 is 2.5 s.
constexpr long long kTicksPerSecond = EDFLIB_TIME_DIMENSION;

}  // namespace

// Decides by the first eight bytes alone: 0xFF and "BIOSEMI" for BDF, a "0" padded with spaces for
// EDF. A failed or short read counts as no match, not as an error.
bool LooksLikeEdf(const InputFile& file) {
  uint8_t head[8] = {};
  const support::Result<size_t> got = ReadAt(file, 0, head, sizeof head);
  if (!got || got.Value() != sizeof head) return false;
  if (head[0] == 0xFF && std::memcmp(head + 1, "BIOSEMI", 7) == 0) return true;
  return std::memcmp(head, "0       ", 8) == 0;
}

bool LooksLikeEdf(const std::string& path) {
  support::Result<InputFile> file = OpenInput(path, path);
  return file && LooksLikeEdf(file.Value());
}

namespace {

// A field of the header: `width` characters at `at`, as a whole number; none when it
// is none (EDFlib then refuses the header itself).
std::optional<long long> HeaderNumber(const std::vector<uint8_t>& h, size_t at, size_t width) {
  // Keeps the iterators below inside the header bytes.
  if (at + width > h.size()) return std::nullopt;
  return ParseInteger(
      std::string(h.begin() + static_cast<long>(at), h.begin() + static_cast<long>(at + width)));
}

// Counts the annotations of an EDF+ or BDF+ file before EDFlib reads them (at most one
// for each 0x14 byte of its annotation signals, which end every annotation's text). A
// header too damaged to count is left to EDFlib, which refuses it.
support::Result<> PlanEdf(const InputFile& file, const std::string& path) {
  std::vector<uint8_t> fixed(256);
  support::Result<size_t> got = ReadAt(file, 0, fixed.data(), fixed.size());
  if (!got) return support::Refused{got.Why()};
  // A file shorter than the fixed 256 bytes is no error here; returning success passes it on to
  // EDFlib.
  if (got.Value() != fixed.size()) return {};
  // The number of signals stands at byte 252 and the number of data records at 236. The range test
  // that follows also bounds the memory taken for the signal headers.
  const std::optional<long long> signals = HeaderNumber(fixed, 252, 4),
                                 records = HeaderNumber(fixed, 236, 8);
  if (!signals || !records || *signals < 1 || *signals > EDFLIB_MAXSIGNALS || *records < 1)
    return {};
  const bool bdf = fixed[0] == 0xFF;
  // The first five characters of the reserved field tell the plus variants apart; in a plain file
  // a signal labelled like annotations is not counted as such.
  const std::string reserved(fixed.begin() + 192, fixed.begin() + 197);
  const bool plus =
      reserved == "EDF+C" || reserved == "EDF+D" || reserved == "BDF+C" || reserved == "BDF+D";
  const size_t ns = static_cast<size_t>(*signals);
  // 256 bytes a signal, stored field by field: the labels of all signals first, then the next
  // field of all signals.
  std::vector<uint8_t> h(256 * ns);
  got = ReadAt(file, 256, h.data(), h.size());
  if (!got || got.Value() != h.size()) return {};
  const uint64_t bytesPerSample = bdf ? 3 : 2;
  struct Range {
    // At is the offset within one data record, Length the bytes there; both are the same for every
    // record.
    uint64_t At, Length;
  };
  std::vector<Range> annotations;
  uint64_t recordBytes = 0;
  for (size_t i = 0; i < ns; ++i) {
    // The fields before this one take 216 bytes a signal, so with two signals the second's sample
    // count is at 432 + 8 = 440.
    const std::optional<long long> spr = HeaderNumber(h, ns * 216 + 8 * i, 8);
    if (!spr || *spr < 1) return {};
    const std::string label = Trim(std::string(h.begin() + static_cast<long>(16 * i),
                                               h.begin() + static_cast<long>(16 * i + 16)));
    const uint64_t bytes = static_cast<uint64_t>(*spr) * bytesPerSample;
    // Pushed before recordBytes grows, so the offset is the sum of the signals ahead: after 256
    // EDF samples of two bytes it is 512.
    if (plus && (label == "EDF Annotations" || label == "BDF Annotations"))
      annotations.push_back({recordBytes, bytes});
    recordBytes += bytes;
  }
  if (annotations.empty()) return {};
  // Only the data the file holds: EDFlib refuses a file shorter than its header says.
  const uint64_t start = 256 * (ns + 1);
  // recordBytes cannot be 0 here, as each signal has at least one sample. A last record that is
  // cut short is not counted.
  const uint64_t held = file.Size > start ? (file.Size - start) / recordBytes : 0;
  const uint64_t count = std::min<uint64_t>(held, static_cast<uint64_t>(*records));
  uint64_t annotationBytes = 0;
  for (const Range& a : annotations) annotationBytes += a.Length;
  uint64_t marks = 0;
  std::vector<uint8_t> piece;
  // Each record's time-keeping note holds two, and no annotation.
  auto tooMany = [&] { return marks > kMostEdfMarks + 2 * count; };
  // Built once, for both ways of reading below.
  const support::Refused refusal{path + " holds more annotations than a record can (at most " +
                                 std::to_string(kMostEdfMarks) + ")"};
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  // Reading whole records costs fewer reads; picking out the annotations reads fewer bytes. Whole
  // records are chosen when they are small, or when annotations fill at least an eighth of a
  // record that fits in one piece.
  if (recordBytes <= 4096 || (recordBytes <= kPiece && 8 * annotationBytes >= recordBytes)) {
    // Small records, or mostly annotations: whole records at a time, a megabyte a read.
    const uint64_t per = kPiece / recordBytes;
    // Both conditions above keep a record within one piece, so per is at least 1 and the loop
    // advances. Records of 632 bytes go 1659 to a read.
    for (uint64_t r = 0; r < count; r += per) {
      const uint64_t n = std::min(per, count - r);
      piece.resize(static_cast<size_t>(n * recordBytes));
      got = ReadAt(file, start + r * recordBytes, piece.data(), piece.size());
      if (!got) return support::Refused{got.Why()};
      for (uint64_t k = 0; k < n; ++k)
        for (const Range& a : annotations) {
          // Record k of the piece starts at k * recordBytes, and the annotation signal lies a.At
          // bytes into it.
          const auto from = piece.begin() + static_cast<long>(k * recordBytes + a.At);
          marks +=
              static_cast<uint64_t>(std::count(from, from + static_cast<long>(a.Length), 0x14));
        }
      // Tested after each piece, so a file with far too many marks is refused without being read
      // to its end.
      if (tooMany()) return refusal;
    }
    return {};
  }
  // Large records with few annotations: only the annotation bytes are read, in pieces of at most a
  // megabyte, since one signal's share of a record may be larger than that.
  for (uint64_t r = 0; r < count; ++r)
    for (const Range& a : annotations)
      for (uint64_t done = 0; done < a.Length;) {
        piece.resize(static_cast<size_t>(std::min(kPiece, a.Length - done)));
        got = ReadAt(file, start + r * recordBytes + a.At + done, piece.data(), piece.size());
        if (!got) return support::Refused{got.Why()};
        marks += static_cast<uint64_t>(std::count(piece.begin(), piece.end(), 0x14));
        if (tooMany()) return refusal;
        done += piece.size();
      }
  return {};
}

// The file's ordinary signals, each read by EDFlib from the data records that hold the
// samples asked for.
class EdfReader : public RecordReader {
 public:
  InputFile File;
  std::string Path;
  // Stays -1 until EDFlib has opened the file, which tells the destructor whether there is
  // anything to close.
  int Handle = -1;
  std::vector<int> Numbers;  // per signal of the recording: EDFlib's signal number
  std::vector<std::string> Names;

  EdfReader() = default;
  // A copy would close the same EDFlib handle a second time.
  EdfReader(const EdfReader&) = delete;
  EdfReader& operator=(const EdfReader&) = delete;
  ~EdfReader() override {
    if (Handle >= 0) edfclose_file(Handle);
  }

  // Takes the requests one after another, each with its own seek. Places past a signal's end keep
  // the NaN filled in first.
  support::Result<> Read(const std::vector<SampleRequest>& requests) override {
    for (const SampleRequest& r : requests) {
      std::fill(r.Into, r.Into + r.Count, std::nan(""));
      const long long length = Lengths[r.Signal];
      if (r.From >= static_cast<uint64_t>(length)) continue;
      uint64_t left = std::min<uint64_t>(r.Count, static_cast<uint64_t>(length) - r.From);
      uint64_t at = r.From;
      double* into = r.Into;
      const int n = Numbers[r.Signal];
      while (left > 0) {
        // EDFlib takes the count as an int, so long requests are split: 20000000 samples become
        // 16777216 and then 3222784.
        const int part = static_cast<int>(std::min<uint64_t>(left, kMostPerRead));
        // EDFlib returns the new position and the number of samples read; anything but the exact
        // figure, a short read included, is a failure.
        if (edfseek(Handle, n, static_cast<long long>(at), EDFSEEK_SET) !=
                static_cast<long long>(at) ||
            edfread_physical_samples(Handle, n, part, into) != part)
          return support::Refused{"cannot read the samples of " + Shown(Names[r.Signal]) + " in " +
                                  Path};
        left -= static_cast<uint64_t>(part);
        at += static_cast<uint64_t>(part);
        into += part;
      }
    }
    return {};
  }

  // Samples in the file for each signal, in the same order as Numbers and Names. OpenEdf refuses
  // negative counts, so the unsigned casts in Read hold.
  std::vector<long long> Lengths;

 private:
  static constexpr uint64_t kMostPerRead = uint64_t{1} << 24;
};

}  // namespace

// Counts the annotations first, as EDFlib loads them while opening, then opens the file and copies
// its header into the recording. Samples stay in the file until the reader is asked for them.
support::Result<OpenedRecording> OpenEdf(InputFile file, const std::string& path,
                                         bool annotations) {
  auto reader = std::make_unique<EdfReader>();
  reader->File = std::move(file);
  reader->Path = path;
  const InputFile& held = reader->File;
  if (annotations)
    if (support::Result<> planned = PlanEdf(held, path); !planned) return planned.Refusal();
  OpenedRecording out;
  Recording& rec = out.Header;
  rec.Name = path;
  // EDFlib opens the file by a name: the one already open and checked, so that what it
  // reads is what was counted.
  std::string name = path;
  // Input without a descriptor has no such name and keeps the path, as does a system where /proc
  // cannot be read.
  if (held.Fd >= 0) {
    const std::string byFd = "/proc/self/fd/" + std::to_string(held.Fd);
    if (::access(byFd.c_str(), R_OK) == 0) name = byFd;
  }
  // The structure has room for the parameters of as many signals as EDFlib allows, so it is kept
  // off the stack.
  auto hdr = std::make_unique<edf_hdr_struct>();
  if (edfopen_file_readonly(
          name.c_str(), hdr.get(),
          annotations ? EDFLIB_READ_ALL_ANNOTATIONS : EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0)
    return support::Refused{"cannot read " + path + " as EDF: " + OpenError(hdr->filetype)};
  // Handed over straight after the open, so that each refusal below closes the file through the
  // reader's destructor.
  reader->Handle = hdr->handle;
  // In the order of EDFlib's file type numbers 0 to 3; the test for BDF further down, 2 or more,
  // rests on the same order.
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
  rec.Information = Trim(hdr->recording_additional);
  const double recordSeconds = static_cast<double>(hdr->datarecord_duration) / kTicksPerSecond;
  // A negative count would turn into a huge length in the unsigned casts below.
  for (int i = 0; i < hdr->edfsignals; ++i)
    if (hdr->signalparam[i].smp_in_file < 0) return TooLarge(path);
  // A second check, on the number EDFlib itself found, with one more allowed for each data record.
  if (annotations && static_cast<uint64_t>(std::max(0LL, hdr->annotations_in_file)) >
                         kMostEdfMarks + static_cast<uint64_t>(hdr->datarecords_in_file))
    return support::Refused{path + " holds more annotations than a record can (at most " +
                            std::to_string(kMostEdfMarks) + ")"};
  // EDFlib leaves annotation signals out of edfsignals, so i counts ordinary signals and is the
  // number its read calls expect.
  for (int i = 0; i < hdr->edfsignals; ++i) {
    const edf_param_struct& p = hdr->signalparam[i];
    Signal s;
    s.Name = Trim(p.label);
    s.Units = Trim(p.physdimension);
    s.Transducer = Trim(p.transducer);
    // Samples a record over the record's length: 256 samples in half a second are 512 Hz. A record
    // of no duration gives 0 instead of a division by zero.
    s.Rate = recordSeconds > 0 ? p.smp_in_datarecord / recordSeconds : 0;
    s.Format = hdr->filetype >= 2 ? "BDF" : "EDF";
    const double phys = p.phys_max - p.phys_min;
    const double dig = static_cast<double>(p.dig_max) - p.dig_min;
    // Gain is digital steps per physical unit and Baseline the digital value of physical 0. A
    // range of 0 to 200 stored as -2000 to 2000 gives gain 20 and baseline -2000.
    s.Gain = phys != 0 ? dig / phys : 0;
    s.Baseline = p.dig_min - p.phys_min * s.Gain;
    s.Length = static_cast<uint64_t>(p.smp_in_file);
    if (s.Length > 0) s.Spans.push_back({0, s.Length, Span::Stored, 0});
    // These three lists and Signals must grow together, as Read uses one index for them all.
    reader->Numbers.push_back(i);
    reader->Names.push_back(s.Name);
    reader->Lengths.push_back(p.smp_in_file);
    rec.Signals.push_back(std::move(s));
  }
  for (long long k = 0; annotations && k < hdr->annotations_in_file; ++k) {
    edf_annotation_struct a{};
    if (edf_get_annotation(reader->Handle, static_cast<int>(k), &a) != 0) break;
    Mark m;
    m.Seconds = static_cast<double>(a.onset) / kTicksPerSecond;
    m.Text = a.annotation;
    // A negative duration means the file gives none; the mark then keeps its default.
    if (a.duration_l >= 0) m.Duration = static_cast<double>(a.duration_l) / kTicksPerSecond;
    rec.Marks.push_back(std::move(m));
  }
  out.Reader = std::move(reader);
  return out;
}

support::Result<Recording> ReadEdf(const std::string& path) {
  support::Result<InputFile> file = OpenInput(path, path);
  if (!file) return file.Refusal();
  // Asks for the annotations too, so the marks are in the header before the samples are read.
  support::Result<OpenedRecording> opened = OpenEdf(std::move(file.Value()), path, true);
  if (!opened) return opened.Refusal();
  if (support::Result<> read = ReadWhole(opened.Value()); !read) return read.Refusal();
  return std::move(opened.Value().Header);
}

// Once the file is open, failures are kept in reason instead of returned, and later steps are
// skipped while it is set, so that every path reaches the one close at the end.
support::Result<> WriteEdf(const std::string& path, const std::vector<Signal>& signals,
                           const std::vector<Mark>& marks, const std::optional<StartClock>& start,
                           const std::string& patient, const std::string& recording) {
  if (signals.empty()) return support::Refused{"nothing to write"};
  const double rate = signals[0].Rate;
  const size_t n = signals[0].Samples.size();
  // The data records last one second and hold a whole number of samples, so a rate such as 62.5
  // cannot be written.
  if (rate != std::floor(rate) || rate < 1)
    return support::Refused{"the signals' rate is no whole number"};
  for (const Signal& s : signals)
    if (s.Rate != rate || s.Samples.size() != n)
      return support::Refused{"the signals differ in rate or length"};
  const int perRecord = static_cast<int>(rate);
  const int handle = edfopen_file_writeonly(path.c_str(), EDFLIB_FILETYPE_EDFPLUS,
                                            static_cast<int>(signals.size()));
  if (handle < 0)
    return support::Refused{"cannot write " + path + " (EDFlib error " + std::to_string(handle) +
                            ")"};
  std::string reason;
  std::vector<double> lows(signals.size()), highs(signals.size());
  for (size_t i = 0; i < signals.size() && reason.empty(); ++i) {
    const Signal& s = signals[i];
    double lo = 0, hi = 0;
    bool any = false;
    for (double v : s.Samples)
      if (std::isfinite(v)) {
        // The first finite sample sets both ends; starting from 0 would stretch the range of a
        // signal that stays far from it. With no finite sample both remain 0.
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
      }
    // The range of the samples themselves, a little wider, so that 16 bits resolve them
    // as finely as they can; a flat signal gets a range of its own.
    if (hi - lo < 1e-6) {
      // A constant 5 becomes 4.5 to 5.5, and after the margin and rounding 4 to 6.
      lo -= 0.5;
      hi += 0.5;
    }
    // Whole units, so that the header's eight characters hold the range exactly.
    const double margin = (hi - lo) * 0.01;
    // Samples from -1.234 to 2.5 get a margin of 0.037 and the range -2 to 3. The ends differ in
    // every case, which the division by the range below needs.
    lo = std::floor(lo - margin);
    hi = std::ceil(hi + margin);
    lows[i] = lo;
    highs[i] = hi;
    const int h = static_cast<int>(i);
    // These settings make up the header, so they have to be made before the first samples are
    // written.
    if (edf_set_samplefrequency(handle, h, perRecord) || edf_set_physical_maximum(handle, h, hi) ||
        edf_set_physical_minimum(handle, h, lo) || edf_set_digital_maximum(handle, h, 32767) ||
        edf_set_digital_minimum(handle, h, -32768) || edf_set_label(handle, h, s.Name.c_str()) ||
        edf_set_physical_dimension(handle, h, s.Units.c_str()) ||
        (!s.Transducer.empty() && edf_set_transducer(handle, h, s.Transducer.c_str())))
      reason = "EDFlib refused the settings of signal " + s.Name;
  }
  if (reason.empty() && start && start->Year >= 1985) {
    // The start is passed in whole seconds: 12.75 goes in as 12.
    const double whole = std::floor(start->Second);
    edf_set_startdatetime(handle, start->Year, start->Month, start->Day, start->Hour, start->Minute,
                          static_cast<int>(whole));
  }
  // Each annotation signal holds one annotation a data record.
  const size_t records = (n + perRecord - 1) / perRecord;
  // Also rounded up: 12 marks over 5 records need 3 annotation signals. Without records the
  // division is avoided.
  const size_t perRecordMarks = records == 0 ? 1 : (marks.size() + records - 1) / records;
  if (reason.empty() && perRecordMarks > 64)
    reason = "more annotations than EDF+ can hold in so short a file";
  // EDFlib provides one annotation signal by itself, so more are asked for only when needed.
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
  // EDFlib expects one buffer a call, going through the signals in order and then on to the next
  // record, so the record loop must be the outer one.
  for (size_t r = 0; r < records && reason.empty(); ++r)
    for (size_t i = 0; i < signals.size(); ++i) {
      const Signal& s = signals[i];
      for (int j = 0; j < perRecord; ++j) {
        // The index stops at the last sample: with 1001 samples the fifth record holds sample 1000
        // throughout. No records means this loop does not run, so n - 1 is not reached with n at
        // 0.
        const double v = s.Samples[std::min(n - 1, r * perRecord + j)];
        // No missing value in EDF: a missing sample is written as the range's lowest.
        const double d =
            std::isfinite(v)
                ? std::nearbyint((v - lows[i]) / (highs[i] - lows[i]) * 65535.0 - 32768.0)
                : -32768.0;
        // The low end of the range maps to -32768 and the high end to 65535 - 32768 = 32767. The
        // clamp keeps the result within 16 bits before the cast.
        buf[j] = static_cast<int>(std::clamp(d, -32768.0, 32767.0));
      }
      // The break leaves the signal loop, and the reason now set ends the record loop.
      if (edfwrite_digital_samples(handle, buf.data()) != 0) {
        reason = "cannot write the samples to " + path;
        break;
      }
    }
  for (const Mark& m : marks) {
    if (!reason.empty()) break;
    // Onsets are written in units of 100 microseconds, not the unit used in reading: 2.5 s is
    // 25000. The -1 says that no duration is given.
    if (edfwrite_annotation_latin1(handle, std::llround(m.Seconds * 10000.0), -1, m.Text.c_str()) !=
        0)
      reason = "cannot write an annotation to " + path;
  }
  // The close stands first in the condition so that it runs even after a failure; its own error is
  // reported only when there is no earlier one.
  if (edfclose_file(handle) != 0 && reason.empty()) reason = "cannot finish " + path;
  if (!reason.empty()) return support::Refused{reason};
  return {};
}

}  // namespace formats
