// WFDB records, read a stretch at a time.
#include "formats/wfdb.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "formats/input.h"
#include "formats/text.h"

namespace formats {

namespace {

// The most signals a header may declare.
constexpr int kMostSignals = 4096;
// A header is a few lines; anything far larger is not one.
constexpr size_t kMostHeaderBytes = size_t{1} << 20;
// The signals read over all segments of a multi-segment record: each costs a header's
// line and the opening of its file, whatever its length.
constexpr uint64_t kMostSegmentSignals = uint64_t{1} << 20;
// Samples decoded at a time: a whole number of groups of every packed format (2 samples
// of 212, 3 of 310 and 311), and few enough that the piece's bytes and values stay in
// the cache and on the heap (a larger buffer is mapped afresh, page by page, each time).
constexpr uint64_t kPieceSamples = 6 * 4096;
// Format 8 keeps the running value of each signal every so many stored samples as it
// decodes, so that a later read begins there rather than at the file's start.
constexpr uint64_t kSumMarkSamples = uint64_t{1} << 20;
// The refusal kind of a file that is not there (a segment of a record downloaded in
// part), told apart from one that cannot be read.
constexpr support::refusal::Kind kAbsentFile = support::refusal::AbsentFile;

struct SignalLine {
  std::string File;
  int Format = 0;
  int Spf = 1;
  int Skew = 0;
  long long Offset = 0;
  double Gain = 200;
  bool Uncalibrated = false;
  std::optional<long long> Baseline;
  std::string Units = "mV";
  long long AdcZero = 0;
  std::optional<int32_t> InitVal;
  std::optional<int> Checksum;
  std::string Description;
};

// One line of a multi-segment header. The name ~ marks a gap of Frames frames; a first segment of
// 0 frames with another name is the layout, which describes signals and holds no samples.
struct Segment {
  std::string Name;
  long long Frames = 0;
};

struct Header {
  std::string Name;
  int Segments = 0;  // 0: an ordinary record
  int SignalCount = 0;
  double Frequency = 250;
  std::optional<long long> Frames;  // nullopt: to the end of the files
  std::optional<StartClock> Start;
  std::vector<SignalLine> Signals;
  std::vector<Segment> SegmentList;
  std::vector<std::string> Comments;
};

// Where the files of one record are: beside its header on disk, or (for the harnesses
// that feed the reader from memory) held in memory by name.
struct Folder {
  std::string Path;  // the header's folder as named
  std::string Real;  // the same with every link resolved
  bool FollowLinks = false;
  const std::map<std::string, std::vector<uint8_t>>* Memory = nullptr;
  std::vector<RecordFile> Seen;
};

std::string PathIn(const Folder& folder, const std::string& name) {
  if (folder.Memory != nullptr) return name;
  return (std::filesystem::path(folder.Path) / name).string();
}

// Opens a file of the record by the name its header gives. `what` names it in the
// refusals, `missing` is the refusal of a file that is not there. A file reached through
// a link that leads out of the record's folder is the user's to allow: refused unless
// --follow-links was given (`mayLeave`: the header the user named, which is theirs).
support::Result<InputFile> OpenFile(Folder& folder, const std::string& name,
                                    const std::string& what, const std::string& missing,
                                    bool mayLeave = false) {
  const std::string path = PathIn(folder, name);
  InputFile file;
  bool outside = false;
  if (folder.Memory != nullptr) {
    const auto found = folder.Memory->find(name);
    if (found == folder.Memory->end()) return support::Refused{missing, 0, kAbsentFile};
    file = MemoryInput(found->second.data(), found->second.size(), name);
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return support::Refused{missing, 0, kAbsentFile};
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return support::Refused{"cannot read " + what + " (" + ec.message() + ")"};
    outside = !LiesWithin(real.string(), folder.Real);
    if (outside && !mayLeave && !folder.FollowLinks)
      return support::Refused{what + " leads out of the record's folder, to " + real.string() +
                              "; give --follow-links to read it there"};
    support::Result<InputFile> opened = OpenInput(real.string(), what);
    if (!opened) return support::Refused{opened.Why()};
    file = std::move(opened.Value());
  }
  const bool seen = std::any_of(folder.Seen.begin(), folder.Seen.end(),
                                [&](const RecordFile& f) { return f.Name == name; });
  if (!seen) folder.Seen.push_back({name, file.Where, outside});
  return file;
}

bool IsFlac(int format) {
  return format == 508 || format == 516 || format == 524;
}

bool KnownFormat(int format) {
  switch (format) {
    case 0:  // not stored: every sample missing
    case 8:
    case 16:
    case 61:
    case 80:
    case 160:
    case 212:
    case 310:
    case 311:
    case 24:
    case 32:
    case 508:
    case 516:
    case 524:
      return true;
    default:
      return false;
  }
}

// HH:MM:SS[.fff], MM:SS or SS: a clock with its time of day only.
std::optional<StartClock> ParseTime(const std::string& text) {
  std::vector<std::string> parts = Split(text, ':');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  const std::optional<double> second = ParseDouble(parts.back());
  if (!second || *second < 0 || *second >= 61) return std::nullopt;
  std::optional<long long> hour = 0, minute = 0;
  if (parts.size() >= 2) minute = ParseInteger(parts[parts.size() - 2]);
  if (parts.size() == 3) hour = ParseInteger(parts[0]);
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
    return std::nullopt;
  StartClock clock;
  clock.Hour = static_cast<int>(*hour);
  clock.Minute = static_cast<int>(*minute);
  clock.Second = *second;
  return clock;
}

// DD/MM/YYYY: a clock with its date only.
std::optional<StartClock> ParseDate(const std::string& text) {
  std::vector<std::string> parts = Split(text, '/');
  if (parts.size() != 3) return std::nullopt;
  const std::optional<long long> d = ParseInteger(parts[0]), m = ParseInteger(parts[1]),
                                 y = ParseInteger(parts[2]);
  if (!d || !m || !y || *d < 1 || *d > 31 || *m < 1 || *m > 12 || *y < 1 || *y > 9999)
    return std::nullopt;
  StartClock clock;
  clock.Day = static_cast<int>(*d);
  clock.Month = static_cast<int>(*m);
  clock.Year = static_cast<int>(*y);
  return clock;
}

// What a signal line's format field says; the parts it leaves out are the format's own.
struct FormatField {
  int Format = 0;
  int Spf = 1;
  int Skew = 0;
  long long Offset = 0;
};

// FORMAT[xSPF][:SKEW][+OFFSET]
std::optional<FormatField> ParseFormatField(const std::string& text) {
  size_t i = 0;
  auto number = [&]() -> std::optional<long long> {
    size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return ParseInteger(text.substr(start, i - start));
  };
  FormatField field;
  const std::optional<long long> format = number();
  if (!format || *format < 0 || *format > 100000) return std::nullopt;
  field.Format = static_cast<int>(*format);
  while (i < text.size()) {
    const char c = text[i++];
    const std::optional<long long> v = number();
    if (!v) return std::nullopt;
    if (c == 'x') {
      if (*v < 1 || *v > 100000) return std::nullopt;
      field.Spf = static_cast<int>(*v);
    } else if (c == ':') {
      if (*v < 0 || *v > 1000000) return std::nullopt;
      field.Skew = static_cast<int>(*v);
    } else if (c == '+') {
      if (*v < 0) return std::nullopt;
      field.Offset = *v;
    } else {
      return std::nullopt;
    }
  }
  return field;
}

// What a signal line's gain field says.
struct GainField {
  double Gain = 200;
  bool Uncalibrated = false;  // gain 0: read with the default gain 200
  std::optional<long long> Baseline;
  std::optional<std::string> Units;  // when the field names them
};

// GAIN[(BASELINE)][/UNITS]
std::optional<GainField> ParseGainField(const std::string& text) {
  GainField field;
  std::string rest = text;
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    field.Units = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  const size_t open = rest.find('(');
  if (open != std::string::npos) {
    if (rest.back() != ')') return std::nullopt;
    field.Baseline = ParseInteger(rest.substr(open + 1, rest.size() - open - 2));
    if (!field.Baseline) return std::nullopt;
    rest = rest.substr(0, open);
  }
  const std::optional<double> gain = ParseDouble(rest);
  if (!gain || !std::isfinite(*gain)) return std::nullopt;
  if (*gain == 0) {
    field.Uncalibrated = true;
    field.Gain = 200;
  } else {
    field.Gain = *gain;
  }
  return field;
}

// Fields separated by blanks; the description is the rest of the line after field 8.
std::vector<std::string> Fields(const std::string& line, size_t most, std::string& rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (out.size() < most) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.push_back(line.substr(start, i - start));
  }
  // When fewer than `most` fields are found, i stands at the end of the line and the rest is
  // empty. ParseHeader uses this to refuse a record line with more than six fields.
  rest = Trim(line.substr(std::min(i, line.size())));
  return out;
}

// The header NAME.hea of the folder, read whole (it may be no larger than a header is).
support::Result<std::string> ReadHeaderText(Folder& folder, const std::string& file,
                                            bool mayLeave) {
  const std::string path = PathIn(folder, file);
  support::Result<InputFile> opened =
      OpenFile(folder, file, path, "cannot read " + path + ": no such file", mayLeave);
  if (!opened) return opened.Refusal();
  const InputFile& f = opened.Value();
  if (f.Size > kMostHeaderBytes)
    return support::Refused{path + " is no WFDB header (larger than " + SizeText(kMostHeaderBytes) +
                            ")"};
  std::string text(static_cast<size_t>(f.Size), '\0');
  support::Result<size_t> got = ReadAt(f, 0, reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (!got) return support::Refused{got.Why()};
  text.resize(got.Value());
  return text;
}

// A file a header names must lie in the header's folder or below it: a header is
// outside input and may not send the reader elsewhere on the machine.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // Split gives an empty part for a doubled or trailing slash, so a//b and a/ are refused along
  // with any part that climbs to the parent folder.
  for (const std::string& part : Split(name, '/'))
    if (part == ".." || part.empty()) return false;
  return true;
}

// `file` is the header's name in the folder ("rec.hea").
support::Result<> ParseHeader(Folder& folder, const std::string& file, Header& h,
                              bool mayLeave = false) {
  support::Result<std::string> read = ReadHeaderText(folder, file, mayLeave);
  if (!read) return read.Refusal();
  const std::string& text = read.Value();
  const std::string path = PathIn(folder, file);
  if (text.find('\0') != std::string::npos)
    return support::Refused{path + " is no WFDB header (it holds binary data)"};
  const std::string where = std::filesystem::path(file).filename().string();
  std::istringstream in(text);
  std::string raw;
  bool haveRecord = false;
  int lineNumber = 0;
  while (std::getline(in, raw)) {
    ++lineNumber;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = Trim(raw);
    if (line.empty()) continue;
    if (line[0] == '#') {
      h.Comments.push_back(Trim(line.substr(1)));
      continue;
    }
    const std::string at = where + " line " + std::to_string(lineNumber) + ": ";
    std::string rest;
    if (!haveRecord) {
      std::vector<std::string> f = Fields(line, 6, rest);
      if (f.size() < 2 || !rest.empty())
        return support::Refused{at + "no record line (NAME NSIG [FS [NSAMP [TIME [DATE]]]])"};
      std::string name = f[0];
      const size_t slash = name.find('/');
      if (slash != std::string::npos) {
        const std::optional<long long> n = ParseInteger(name.substr(slash + 1));
        if (!n || *n < 1 || *n > 100000)
          return support::Refused{at + "the number of segments is no positive number"};
        h.Segments = static_cast<int>(*n);
        name = name.substr(0, slash);
      }
      h.Name = name;
      const std::optional<long long> nsig = ParseInteger(f[1]);
      if (!nsig || *nsig < 0 || *nsig > kMostSignals)
        return support::Refused{at + "the number of signals is no number from 0 to " +
                                std::to_string(kMostSignals)};
      h.SignalCount = static_cast<int>(*nsig);
      if (f.size() > 2) {
        std::string fs = f[2];
        const size_t cut = fs.find('/');
        if (cut != std::string::npos) fs = fs.substr(0, cut);  // the counter frequency is not used
        const std::optional<double> frequency = ParseDouble(fs);
        if (!frequency || !(*frequency > 0) || *frequency > 1e7)
          return support::Refused{at + "the sampling frequency is no positive number"};
        h.Frequency = *frequency;
      }
      if (f.size() > 3) {
        const std::optional<long long> n = ParseInteger(f[3]);
        if (!n || *n < 0) return support::Refused{at + "the number of samples is no number"};
        if (*n > 0) h.Frames = *n;
      }
      if (f.size() > 4) {
        std::optional<StartClock> clock = ParseTime(f[4]);
        if (!clock) return support::Refused{at + "the base time is not HH:MM:SS"};
        if (f.size() > 5) {
          const std::optional<StartClock> date = ParseDate(f[5]);
          if (!date) return support::Refused{at + "the base date is not DD/MM/YYYY"};
          clock->Day = date->Day;
          clock->Month = date->Month;
          clock->Year = date->Year;
        }
        h.Start = clock;
      }
      haveRecord = true;
      continue;
    }
    if (h.Segments > 0 && static_cast<int>(h.SegmentList.size()) < h.Segments) {
      std::vector<std::string> f = Fields(line, 2, rest);
      const std::optional<long long> n = f.size() == 2 ? ParseInteger(f[1]) : std::nullopt;
      if (!n || *n < 0) return support::Refused{at + "a segment line is NAME LENGTH"};
      if (f[0] != "~" && (!SafeFileName(f[0]) || f[0].find('/') != std::string::npos))
        return support::Refused{at + "the segment name " + Shown(f[0]) +
                                " is not a record beside the header"};
      h.SegmentList.push_back({f[0], *n});
      continue;
    }
    if (h.Segments == 0 && static_cast<int>(h.Signals.size()) < h.SignalCount) {
      std::vector<std::string> f = Fields(line, 8, rest);
      SignalLine s;
      if (f.size() < 2)
        return support::Refused{at + "a signal line needs at least a file and a format"};
      s.File = f[0];
      const std::optional<FormatField> format = ParseFormatField(f[1]);
      if (!format)
        return support::Refused{at + "the format field " + Shown(f[1]) + " cannot be read"};
      s.Format = format->Format;
      s.Spf = format->Spf;
      s.Skew = format->Skew;
      s.Offset = format->Offset;
      if (!KnownFormat(s.Format))
        return support::Refused{at + "signal format " + std::to_string(s.Format) +
                                " is not one this reader knows"};
      if (s.File != "~" && !SafeFileName(s.File))
        return support::Refused{at + "the signal file " + Shown(s.File) +
                                " is not a file beside the header"};
      if (f.size() > 2) {
        const std::optional<GainField> gain = ParseGainField(f[2]);
        if (!gain)
          return support::Refused{at + "the gain field " + Shown(f[2]) + " cannot be read"};
        s.Gain = gain->Gain;
        s.Uncalibrated = gain->Uncalibrated;
        s.Baseline = gain->Baseline;
        if (gain->Units) s.Units = *gain->Units;
      }
      // ADC resolution (f[3]) is not used: the format fixes the range.
      if (f.size() > 4) {
        const std::optional<long long> v = ParseInteger(f[4]);
        if (!v) return support::Refused{at + "the ADC zero is no whole number"};
        s.AdcZero = *v;
      }
      if (f.size() > 5) {
        // The first sample's value: a sample is held in 32 bits.
        const std::optional<long long> v = ParseInteger(f[5]);
        if (!v || *v < std::numeric_limits<int32_t>::min() ||
            *v > std::numeric_limits<int32_t>::max())
          return support::Refused{at + "the initial value is no whole number of 32 bits"};
        s.InitVal = static_cast<int32_t>(*v);
      }
      if (f.size() > 6) {
        const std::optional<long long> v = ParseInteger(f[6]);
        if (!v || *v < -32768 || *v > 65535)
          return support::Refused{at + "the checksum is no 16-bit number"};
        s.Checksum = static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(*v & 0xFFFF)));
      }
      if (f.size() > 7 && !ParseInteger(f[7]))
        return support::Refused{at + "the block size is no whole number"};
      s.Description = rest;
      h.Signals.push_back(s);
      continue;
    }
    // Lines after the last signal line that are not comments: the header says more
    // than it declared.
    return support::Refused{at + "more lines than the record line declares"};
  }
  if (!haveRecord) return support::Refused{path + " is no WFDB header (no record line)"};
  if (h.Segments > 0 && static_cast<int>(h.SegmentList.size()) != h.Segments)
    return support::Refused{where + ": the record line declares " + std::to_string(h.Segments) +
                            " segments, the header lists " + std::to_string(h.SegmentList.size())};
  if (h.Segments == 0 && static_cast<int>(h.Signals.size()) != h.SignalCount)
    return support::Refused{where + ": the record line declares " + std::to_string(h.SignalCount) +
                            " signals, the header lists " + std::to_string(h.Signals.size())};
  return {};
}
// ---- Sample formats --------------------------------------------------------------

int32_t SignExtend(uint32_t value, int bits) {
  // Flipping the sign bit and then subtracting its weight maps the upper half of the range to
  // negative numbers. With 12 bits, 0xFFF becomes 0x7FF, and 2047 - 2048 gives -1. Bits above the
  // given width must be 0.
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ sign)) - static_cast<int32_t>(sign);
}

// Reading past the end gives 0, which lets DecodeSamples finish a last group of which only the
// shortest form is stored.
uint8_t ByteAt(const std::vector<uint8_t>& b, size_t i) {
  return i < b.size() ? b[i] : 0;
}

// Meaningful only for a format that IsFlac accepts: anything other than 508 and 516 is answered
// with 24.
int FlacBits(int format) {
  return format == 508 ? 8 : format == 516 ? 16 : 24;
}

// The samples of a packed format's group (the pairs of 212, the triples of 310 and 311):
// a read of the file begins on one.
uint64_t GroupSamples(int format) {
  return format == 212 ? 2 : format == 310 || format == 311 ? 3 : 1;
}

// a + b, or the largest number when that does not fit.
uint64_t AddOrMost(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t TimesOrMost(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// ---- FLAC ------------------------------------------------------------------------

// A FLAC signal file open for decoding, sought where a read begins. The decoder hands
// over one frame (a block of samples of every channel) at a time; the frame in hand is
// kept, so that reads that follow each other decode each frame once.
struct FlacStream {
  const InputFile* File = nullptr;
  uint64_t Position = 0;  // bytes: where the decoder reads next
  unsigned Bits = 0;      // the bits a sample the format stores
  size_t Channels = 0;
  // STREAMINFO.
  unsigned StreamChannels = 0, StreamBits = 0;
  uint64_t StreamSamples = 0;  // a channel's, 0 when the stream does not say
  // The frame in hand: its channels' samples from FrameAt.
  std::vector<std::vector<int32_t>> Frame;
  uint64_t FrameAt = 0;
  uint64_t Next = 0;  // the channel sample the next frame decoded begins at
  bool Sought = false;  // the frames in hand came from a seek, not from the start
  // The frames read in order from the start: where each begins, in channel samples and
  // in bytes, so that a read of what was passed finds the same frame again; the sample
  // that reading stands at.
  std::vector<std::pair<uint64_t, uint64_t>> InOrder;
  uint64_t InOrderTo = 0;
  bool Failed = false;
  std::string Reason;
  FLAC__StreamDecoder* Decoder = nullptr;

  FlacStream() = default;
  FlacStream(const FlacStream&) = delete;
  FlacStream& operator=(const FlacStream&) = delete;
  ~FlacStream() {
    if (Decoder != nullptr) {
      FLAC__stream_decoder_finish(Decoder);
      FLAC__stream_decoder_delete(Decoder);
    }
  }
  size_t FrameLength() const { return Frame.empty() ? 0 : Frame[0].size(); }
};

FLAC__StreamDecoderReadStatus FlacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* data) {
  auto* s = static_cast<FlacStream*>(data);
  support::Result<size_t> got = ReadAt(*s->File, s->Position, buffer, *bytes);
  if (!got) {
    s->Failed = true;
    s->Reason = got.Why();
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  *bytes = got.Value();
  s->Position += got.Value();
  return got.Value() == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                          : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus FlacSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                       void* data) {
  auto* s = static_cast<FlacStream*>(data);
  if (offset > s->File->Size) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  s->Position = offset;
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacTell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                       void* data) {
  *offset = static_cast<FlacStream*>(data)->Position;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacLength(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                           void* data) {
  *length = static_cast<FlacStream*>(data)->File->Size;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacEof(const FLAC__StreamDecoder*, void* data) {
  const auto* s = static_cast<FlacStream*>(data);
  return s->Position >= s->File->Size;
}

void FlacMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* s = static_cast<FlacStream*>(data);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  s->StreamChannels = m->data.stream_info.channels;
  s->StreamBits = m->data.stream_info.bits_per_sample;
  s->StreamSamples = m->data.stream_info.total_samples;
}

FLAC__StreamDecoderWriteStatus FlacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* data) {
  auto* s = static_cast<FlacStream*>(data);
  if (s->Failed) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  if (frame->header.channels != s->Channels) {
    s->Failed = true;
    s->Reason = "the number of channels changes within the stream";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (frame->header.bits_per_sample != s->Bits) {
    s->Failed = true;
    s->Reason = "the size of a sample changes within the stream";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // A frame is at most 65535 samples a channel: held whole, then given out.
  s->Frame.resize(s->Channels);
  for (size_t c = 0; c < s->Channels; ++c)
    s->Frame[c].assign(buffer[c], buffer[c] + frame->header.blocksize);
  s->FrameAt = s->Next;
  s->Next += frame->header.blocksize;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* s = static_cast<FlacStream*>(data);
  s->Failed = true;
  s->Reason = FLAC__StreamDecoderErrorStatusString[status];
}

std::string FlacFailure(const FlacStream& s, const std::string& path) {
  return path + " is no readable FLAC stream" + (s.Reason.empty() ? "" : " (" + s.Reason + ")");
}

// Starts decoding `file` and reads its STREAMINFO; `format` and `signals` are what the
// header says the stream holds, checked against it before a frame is decoded.
support::Result<> StartFlac(const InputFile& file, const std::string& path, int format,
                            size_t signals, FlacStream& s) {
  s.File = &file;
  s.Bits = static_cast<unsigned>(FlacBits(format));
  s.Channels = signals;
  s.Decoder = FLAC__stream_decoder_new();
  if (s.Decoder == nullptr) return support::Refused{"out of memory"};
  if (FLAC__stream_decoder_init_stream(s.Decoder, FlacRead, FlacSeek, FlacTell, FlacLength, FlacEof,
                                       FlacWrite, FlacMetadata, FlacError,
                                       &s) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return support::Refused{"cannot read " + path};
  if (!FLAC__stream_decoder_process_until_end_of_metadata(s.Decoder) || s.Failed ||
      s.StreamChannels == 0)
    return support::Refused{FlacFailure(s, path)};
  if (s.StreamChannels != signals)
    return support::Refused{path + " holds " + std::to_string(s.StreamChannels) + " channels for " +
                            std::to_string(signals) + " signals"};
  if (s.StreamBits != s.Bits)
    return support::Refused{path + " holds " + std::to_string(s.StreamBits) +
                            "-bit samples, format " + std::to_string(format) + " " +
                            std::to_string(s.Bits) + "-bit ones"};
  return {};
}

// The next frame into s.Frame: false at the end of the stream. Refused when the stream
// is damaged.
support::Result<bool> NextFlacFrame(FlacStream& s, const std::string& path) {
  const uint64_t before = s.Next;
  // Where the frame about to be decoded begins, noted when the frames come in order from
  // the start and this one is new.
  FLAC__uint64 where = 0;
  const bool note = !s.Sought && before == s.InOrderTo &&
                    FLAC__stream_decoder_get_decode_position(s.Decoder, &where);
  for (int tries = 0; tries < 2 && s.Next == before; ++tries) {
    if (!FLAC__stream_decoder_process_single(s.Decoder) || s.Failed)
      return support::Refused{FlacFailure(s, path)};
    if (s.Next != before) break;
    if (FLAC__stream_decoder_get_state(s.Decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
      return false;
    // Metadata or a lost sync went by: try again (the decoder ends the stream in time).
  }
  if (s.Next == before) return false;
  if (note && s.FrameAt == before) {
    s.InOrder.push_back({before, where});
    s.InOrderTo = s.Next;
  }
  return true;
}

// Back to a frame read in order before: the decoder resumes at its first byte.
support::Result<> FlacBackTo(FlacStream& s, const std::string& path, uint64_t at) {
  auto frame = std::upper_bound(s.InOrder.begin(), s.InOrder.end(), at,
                                [](uint64_t x, const std::pair<uint64_t, uint64_t>& f) {
                                  return x < f.first;
                                });
  --frame;  // at lies before InOrderTo, so some frame begins at or before it
  s.Position = frame->second;
  if (!FLAC__stream_decoder_flush(s.Decoder)) return support::Refused{FlacFailure(s, path)};
  s.Frame.clear();
  s.FrameAt = s.Next = frame->first;
  s.Sought = false;
  return {};
}

// Back to the stream's first frame, its metadata read again.
support::Result<> FlacRestart(FlacStream& s, const std::string& path) {
  if (!FLAC__stream_decoder_reset(s.Decoder) ||
      !FLAC__stream_decoder_process_until_end_of_metadata(s.Decoder) || s.Failed)
    return support::Refused{FlacFailure(s, path)};
  s.Frame.clear();
  s.FrameAt = s.Next = 0;
  s.Sought = false;
  return {};
}

// Makes the frame in hand the one holding channel sample `at`, or one after it when the
// stream ends before (false then). A frame read in order before is found again where it
// began. A sample ahead of all read in order is decoded up to, in order; one far ahead is
// sought instead (libFLAC's seek) when `seek`, the frames from there on not taken as the
// stream's order.
support::Result<bool> FlacFrameAt(FlacStream& s, const std::string& path, uint64_t at, bool seek) {
  if (at >= s.FrameAt && at < s.FrameAt + s.FrameLength()) return true;
  const bool inOrder = !s.Sought && s.Next == s.InOrderTo;
  if (at < s.InOrderTo) {
    if (support::Result<> back = FlacBackTo(s, path, at); !back) return back.Refusal();
  } else if (s.Sought && at >= s.FrameAt && at < s.Next + 65536) {
    // On from the frame sought.
  } else if (seek && at >= s.InOrderTo + 65536) {
    s.Frame.clear();
    s.Next = at;
    if (FLAC__stream_decoder_seek_absolute(s.Decoder, at) && !s.Failed && s.FrameLength() > 0) {
      s.Sought = true;
      return true;
    }
    // A seek the stream cannot take (no length to search within, or damage): in order.
    s.Failed = false;
    s.Reason.clear();
    if (support::Result<> start = FlacRestart(s, path); !start) return start.Refusal();
    if (!s.InOrder.empty())
      if (support::Result<> back = FlacBackTo(s, path, s.InOrderTo - 1); !back)
        return back.Refusal();
  } else if (!inOrder) {
    // On from the last frame read in order, or from the start.
    if (s.InOrder.empty()) {
      if (support::Result<> start = FlacRestart(s, path); !start) return start.Refusal();
    } else if (support::Result<> back = FlacBackTo(s, path, s.InOrderTo - 1); !back) {
      return back.Refusal();
    }
  }
  while (!(at >= s.FrameAt && at < s.FrameAt + s.FrameLength())) {
    support::Result<bool> more = NextFlacFrame(s, path);
    if (!more) return more.Refusal();
    if (!more.Value()) return false;
  }
  return true;
}

// ---- One ordinary record, open for reading ---------------------------------------------

std::string FormatName(const SignalLine& s) {
  std::string name = std::to_string(s.Format);
  if (s.Spf > 1) name += "x" + std::to_string(s.Spf);
  if (s.Skew > 0) name += ":" + std::to_string(s.Skew);
  if (s.Offset > 0) name += "+" + std::to_string(s.Offset);
  return name;
}

// A signal of the header as the recording lists it, without its samples.
Signal SignalOf(const Header& h, size_t i) {
  const SignalLine& s = h.Signals[i];
  Signal out;
  out.Name = s.Description.empty() ? "signal " + std::to_string(i + 1) : s.Description;
  out.Units = s.Units.empty() ? "mV" : s.Units;
  out.Rate = h.Frequency * s.Spf;
  out.Format = FormatName(s);
  out.Gain = s.Gain;
  out.Uncalibrated = s.Uncalibrated;
  out.Baseline = static_cast<double>(s.Baseline.value_or(s.AdcZero));
  return out;
}

// Where one member's decoded samples go in a read: its stored samples [From, To) into
// Into (the signal's sample k is stored at k + the skew's samples).
struct Destination {
  uint64_t From = 0, To = 0;
  double* Into = nullptr;
};

// One signal file and the signals it holds, and where a read of it stands.
struct Group {
  std::string File;
  std::vector<int> Members;  // indexes into Header::Signals, in the header's order
  int Format = 0;
  uint64_t Offset = 0;
  uint64_t PerFrame = 0;  // samples of a frame, all members together
  int MaxSkew = 0;
  bool Known = false;       // the frames the file holds are known before it is decoded
  uint64_t FileFrames = 0;  // whole frames the file holds, when Known
  bool Absent = false;      // the file is not there (a segment downloaded in part)
  std::string AbsentWhy;
  bool FlacFromStart = false;  // a seek in this FLAC stream led to damage: read it in order

  // Reading.
  std::unique_ptr<InputFile> Held;  // open while the group is read
  std::unique_ptr<FlacStream> Flac;
  // Format 8: each member's running value before stored sample SumAt, and the same at
  // every kSumMarkSamples-th stored sample passed.
  std::vector<int64_t> Sums;
  uint64_t SumAt = 0;
  std::vector<std::vector<int64_t>> SumMarks;
  // The checksums: each member's sum of the stored samples of the record's frames, over
  // the stored samples [0, Checked) in order.
  uint64_t Checked = 0;
  std::vector<uint32_t> Sum16;
};

struct Ordinary {
  Header H;
  std::vector<Group> Groups;
  std::vector<int> GroupOf;   // per signal of the header: its group, or -1 (not stored)
  std::vector<int> MemberOf;  // its place among the group's members
  uint64_t Frames = 0;        // the record's
};

std::string PathOf(const Folder& folder, const Group& g) {
  return PathIn(folder, g.File);
}

support::Result<InputFile> OpenGroup(Folder& folder, const Group& g) {
  const std::string path = PathOf(folder, g);
  return OpenFile(folder, g.File, "the signal file " + path,
                  "the signal file " + path + " is missing");
}

// Checks the group's signals agree, and how many frames the file holds: from its size,
// or from a FLAC stream's STREAMINFO.
support::Result<> PlanFile(const Header& h, Folder& folder, Group& g, bool mayBeAbsent) {
  const SignalLine& first = h.Signals[g.Members[0]];
  g.Format = first.Format;
  g.Offset = static_cast<uint64_t>(first.Offset);
  for (int m : g.Members) {
    const SignalLine& s = h.Signals[m];
    if (s.Format != first.Format)
      return support::Refused{"the signals of " + Shown(first.File) + " have different formats (" +
                              std::to_string(first.Format) + " and " + std::to_string(s.Format) +
                              ")"};
    if (s.Offset != first.Offset)
      return support::Refused{"the signals of " + Shown(first.File) +
                              " give different byte offsets"};
    g.PerFrame += static_cast<uint64_t>(s.Spf);
    g.MaxSkew = std::max(g.MaxSkew, s.Skew);
  }
  support::Result<InputFile> opened = OpenGroup(folder, g);
  if (!opened) {
    if (mayBeAbsent && opened.Kind() == kAbsentFile) {
      g.Absent = true;
      g.AbsentWhy = "no " + g.File;
      return {};
    }
    return opened.Refusal();
  }
  const InputFile& file = opened.Value();
  const std::string path = PathOf(folder, g);
  if (IsFlac(first.Format)) {
    FlacStream s;
    if (support::Result<> started = StartFlac(file, path, first.Format, g.Members.size(), s);
        !started)
      return started;
    g.Known = s.StreamSamples > 0;
    g.FileFrames = std::numeric_limits<uint64_t>::max();
    for (int m : g.Members)
      g.FileFrames = std::min<uint64_t>(g.FileFrames, s.StreamSamples / h.Signals[m].Spf);
    return {};
  }
  if (g.Offset > file.Size)
    return support::Refused{path + " is shorter than its byte offset " + std::to_string(g.Offset)};
  g.FileFrames = SamplesInBytes(first.Format, file.Size - g.Offset) / g.PerFrame;
  g.Known = true;
  return {};
}

// The frames of a FLAC stream that does not say its length, decoded and counted (not
// kept) for it, as long as it stays within the `most` samples a record may hold.
support::Result<uint64_t> CountFrames(const Header& h, Folder& folder, const Group& g,
                                      uint64_t most) {
  support::Result<InputFile> opened = OpenGroup(folder, g);
  if (!opened) return opened.Refusal();
  const std::string path = PathOf(folder, g);
  FlacStream s;
  if (support::Result<> started = StartFlac(opened.Value(), path, g.Format, g.Members.size(), s);
      !started)
    return started.Refusal();
  uint64_t samples = 0;  // of all channels together
  for (;;) {
    support::Result<bool> more = NextFlacFrame(s, path);
    if (!more) return more.Refusal();
    if (!more.Value()) break;
    samples = AddOrMost(samples, TimesOrMost(s.FrameLength(), g.Members.size()));
    if (samples > most) return TooLarge(path);
  }
  uint64_t frames = std::numeric_limits<uint64_t>::max();
  for (int m : g.Members) frames = std::min<uint64_t>(frames, s.Next / h.Signals[m].Spf);
  return frames;
}

// The record's length (the header's, or the shortest file's) and every file's frames,
// found before any sample is decoded; only a FLAC stream that does not say its length is
// decoded for it (within `most` samples). In a segment of a multi-segment record
// (`mayBeAbsent`) a file that is not there is kept as absent.
support::Result<> OpenOrdinary(const Header& h, Folder& folder, bool mayBeAbsent, uint64_t most,
                               Ordinary& o) {
  o.H = h;
  o.GroupOf.assign(h.Signals.size(), -1);
  o.MemberOf.assign(h.Signals.size(), -1);
  std::map<std::string, size_t> groupOf;
  for (int i = 0; i < static_cast<int>(h.Signals.size()); ++i) {
    const SignalLine& s = h.Signals[i];
    // A layout's signals have no file; format 0 is stored nowhere.
    if (s.File == "~" || s.Format == 0) continue;
    const auto [it, fresh] = groupOf.emplace(s.File, o.Groups.size());
    if (fresh) {
      o.Groups.emplace_back();
      o.Groups.back().File = s.File;
    }
    o.GroupOf[i] = static_cast<int>(it->second);
    o.MemberOf[i] = static_cast<int>(o.Groups[it->second].Members.size());
    o.Groups[it->second].Members.push_back(i);
  }
  auto shortFile = [&](const Group& g, uint64_t held) {
    return support::Refused{"the header of " + h.Name + " says " + std::to_string(*h.Frames) +
                            " samples a signal, " + Shown(g.File) + " holds " +
                            std::to_string(held)};
  };
  std::optional<uint64_t> frames;
  if (h.Frames) frames = static_cast<uint64_t>(*h.Frames);
  for (Group& g : o.Groups) {
    if (support::Result<> planned = PlanFile(h, folder, g, mayBeAbsent); !planned) return planned;
    if (g.Absent || !g.Known) continue;
    if (h.Frames && g.FileFrames < *frames) return shortFile(g, g.FileFrames);
    if (!h.Frames) frames = frames ? std::min(*frames, g.FileFrames) : g.FileFrames;
  }
  for (Group& g : o.Groups) {
    if (g.Absent || g.Known) continue;
    support::Result<uint64_t> held = CountFrames(h, folder, g, most);
    if (!held) return held.Refusal();
    if (h.Frames && held.Value() < *frames) return shortFile(g, held.Value());
    g.FileFrames = held.Value();
    g.Known = true;
    if (!h.Frames) frames = frames ? std::min(*frames, held.Value()) : held.Value();
  }
  o.Frames = frames.value_or(0);
  for (Group& g : o.Groups) {
    g.Sum16.assign(g.Members.size(), 0);
    g.Sums.resize(g.Members.size());
    for (size_t k = 0; k < g.Members.size(); ++k)
      g.Sums[k] = h.Signals[g.Members[k]].InitVal.value_or(0);
  }
  return {};
}

// The signal's samples in the ordinary record: its length, and whether they are stored.
uint64_t SamplesOf(const Ordinary& o, size_t i) {
  return TimesOrMost(o.Frames, static_cast<uint64_t>(o.H.Signals[i].Spf));
}

// The group's file, opened for a read and kept open until released.
support::Result<const InputFile*> HoldFile(Folder& folder, Group& g) {
  if (!g.Held) {
    support::Result<InputFile> opened = OpenGroup(folder, g);
    if (!opened) return opened.Refusal();
    g.Held = std::make_unique<InputFile>(std::move(opened.Value()));
  }
  return g.Held.get();
}

void ReleaseFiles(Ordinary& o) {
  for (Group& g : o.Groups) {
    g.Flac.reset();
    g.Held.reset();
  }
}

// The bytes of the group's stored samples [done, done + n) into `bytes`. A last group cut
// short still has the bytes the file holds of it read (a last pair of 310 may have its
// second word whole).
support::Result<> ReadPiece(const InputFile& file, const std::string& path, const Group& g,
                            uint64_t done, uint64_t n, std::vector<uint8_t>& bytes) {
  const size_t least = BytesForSamples(g.Format, n);
  bytes.resize(least + 4);
  const uint64_t at = g.Offset + BytesForSamples(g.Format, done);
  support::Result<size_t> got = ReadAt(file, at, bytes.data(), bytes.size());
  if (!got) return got.Refusal();
  if (got.Value() < least) return support::Refused{path + " grew shorter while it was read"};
  bytes.resize(got.Value());
  return {};
}

// The stored samples [from, to) of a group of fixed-size frames decoded a piece at a time,
// each value (format 8 summed up) handed to take(member, stored sample of the member,
// value) in stored order. `from` lies on a group of the format; format 8 begins where its
// running sums are known.
template <typename Take>
support::Result<> DecodeStored(const Header& h, Folder& folder, Group& g, uint64_t from,
                               uint64_t to, Take&& take) {
  support::Result<const InputFile*> held = HoldFile(folder, g);
  if (!held) return held.Refusal();
  const InputFile& file = *held.Value();
  const std::string path = PathOf(folder, g);
  const bool differences = g.Format == 8;
  // Where `from` lies in its frame: the member and the sample of it.
  uint64_t frame = from / g.PerFrame;
  uint64_t place = from % g.PerFrame;
  size_t member = 0;
  while (place >= static_cast<uint64_t>(h.Signals[g.Members[member]].Spf))
    place -= static_cast<uint64_t>(h.Signals[g.Members[member++]].Spf);
  int within = static_cast<int>(place);
  std::vector<int> spfs;
  for (int m : g.Members) spfs.push_back(h.Signals[m].Spf);
  std::vector<uint8_t> bytes;
  for (uint64_t done = from; done < to;) {
    const uint64_t n = std::min(kPieceSamples, to - done);
    if (support::Result<> read = ReadPiece(file, path, g, done, n, bytes); !read) return read;
    for (int32_t v : DecodeSamples(g.Format, bytes, n)) {
      const int spf = spfs[member];
      if (differences) {
        if (g.SumAt % kSumMarkSamples == 0 && g.SumAt / kSumMarkSamples == g.SumMarks.size())
          g.SumMarks.push_back(g.Sums);
        g.Sums[member] += v;
        v = static_cast<int32_t>(g.Sums[member]);  // a 32-bit sample wraps as one
        ++g.SumAt;
      }
      take(member, frame * static_cast<uint64_t>(spf) + static_cast<uint64_t>(within), v);
      if (++within == spf) {
        within = 0;
        if (++member == g.Members.size()) {
          member = 0;
          ++frame;
        }
      }
    }
    done += n;
  }
  return {};
}

// Frames of up to this many samples have their checksums summed by place in the frame.
constexpr uint64_t kMostSummedPlaces = 4096;

// The stored samples [from, to) of a group of fixed-size frames other than format 8 (whose
// values run on from one sample to the next), decoded a piece at a time, each piece's
// values handed to take(first stored sample of the piece, values).
template <typename TakePiece>
support::Result<> DecodePieces(Folder& folder, Group& g, uint64_t from, uint64_t to,
                               TakePiece&& take) {
  support::Result<const InputFile*> held = HoldFile(folder, g);
  if (!held) return held.Refusal();
  const InputFile& file = *held.Value();
  const std::string path = PathOf(folder, g);
  std::vector<uint8_t> bytes;
  for (uint64_t done = from; done < to;) {
    const uint64_t n = std::min(kPieceSamples, to - done);
    if (support::Result<> read = ReadPiece(file, path, g, done, n, bytes); !read) return read;
    take(done, DecodeSamples(g.Format, bytes, n));
    done += n;
  }
  return {};
}

// A group's members as they lie in its frames.
struct FrameLayout {
  std::vector<uint64_t> Spf, Offset;  // per member: samples a frame, and the first's place
  std::vector<size_t> MemberAt;       // per place of a frame, when there are few places
  explicit FrameLayout(const Header& h, const Group& g) {
    for (int m : g.Members) {
      Offset.push_back(Spf.empty() ? 0 : Offset.back() + Spf.back());
      Spf.push_back(static_cast<uint64_t>(h.Signals[m].Spf));
    }
    if (g.PerFrame <= kMostSummedPlaces)
      for (size_t k = 0; k < Spf.size(); ++k) MemberAt.insert(MemberAt.end(), Spf[k], k);
  }
};

// The checksums along a read of stored samples: a piece's values from Checked on (within
// the record's `most`) added to their members' sums, Checked then standing past them; a
// piece that begins after Checked adds none. The same 32-bit sums as adding the samples
// one by one in order (sums of words wrap alike in any order).
void AddToChecksums(Group& g, const FrameLayout& frame, uint64_t done,
                    const std::vector<int32_t>& values, uint64_t most,
                    std::vector<uint32_t>& placeSums) {
  const uint64_t end = std::min<uint64_t>(done + values.size(), most);
  if (!(done <= g.Checked && g.Checked < end)) return;
  const int32_t* const v = values.data() + (g.Checked - done);
  const uint64_t count = end - g.Checked;
  const uint64_t places = g.PerFrame;
  if (!frame.MemberAt.empty()) {
    placeSums.assign(places, 0);
    uint32_t* const sums = placeSums.data();
    uint64_t place = g.Checked % places;
    for (uint64_t k = 0; k < count; ++k) {
      sums[place] += static_cast<uint32_t>(v[k]);
      if (++place == places) place = 0;
    }
    for (uint64_t p = 0; p < places; ++p) g.Sum16[frame.MemberAt[p]] += sums[p];
  } else {
    // Where Checked lies in its frame: the member and the sample of it.
    uint64_t within = g.Checked % places;
    size_t member = 0;
    while (within >= frame.Spf[member]) within -= frame.Spf[member++];
    for (uint64_t k = 0; k < count; ++k) {
      g.Sum16[member] += static_cast<uint32_t>(v[k]);
      if (++within == frame.Spf[member]) {
        within = 0;
        if (++member == frame.Spf.size()) member = 0;
      }
    }
  }
  g.Checked = end;
}

// Where a read of a fixed-size group begins to reach stored sample `from`: on a group of
// its format, or for format 8 where the running sums are known (set to them).
uint64_t DecodeStart(Group& g, uint64_t from) {
  if (g.Format != 8) return from / GroupSamples(g.Format) * GroupSamples(g.Format);
  // The latest place at or before `from` whose sums are known: where they stand, or a
  // mark passed earlier.
  const size_t mark = static_cast<size_t>(from / kSumMarkSamples);
  const bool marked = mark < g.SumMarks.size();
  if (g.SumAt <= from && !(marked && uint64_t{mark} * kSumMarkSamples > g.SumAt)) return g.SumAt;
  const size_t use = std::min(mark, g.SumMarks.size() - 1);
  g.Sums = g.SumMarks[use];
  g.SumAt = static_cast<uint64_t>(use) * kSumMarkSamples;
  return g.SumAt;
}

// The value a member's stored digital sample reads as.
struct Scale {
  std::optional<int32_t> Invalid;
  double Baseline = 0, Gain = 1;
  double Physical(int32_t v) const {
    if (Invalid && v == *Invalid) return std::nan("");
    return (static_cast<double>(v) - Baseline) / Gain;
  }
};

std::vector<Scale> ScalesOf(const Header& h, const Group& g) {
  std::vector<Scale> out;
  for (int m : g.Members) {
    const SignalLine& s = h.Signals[m];
    Scale sc;
    sc.Invalid = s.Format == 8 ? std::nullopt : InvalidValue(s.Format);
    sc.Baseline = static_cast<double>(s.Baseline.value_or(s.AdcZero));
    sc.Gain = s.Gain;
    out.push_back(sc);
  }
  return out;
}

// A FLAC stream's channel samples a frame of the record (the most of its signals').
uint64_t FlacSpf(const Header& h, const Group& g) {
  uint64_t spf = 1;
  for (int m : g.Members) spf = std::max<uint64_t>(spf, static_cast<uint64_t>(h.Signals[m].Spf));
  return spf;
}

// Where Group::Checked stands once the checksums are whole: the stored samples of the
// record's frames (a FLAC stream's: its channel samples).
uint64_t CheckTarget(const Ordinary& o, const Group& g) {
  const uint64_t frames = std::min(o.Frames, g.FileFrames);
  return TimesOrMost(frames, IsFlac(g.Format) ? FlacSpf(o.H, g) : g.PerFrame);
}

// Reads a group: the stored samples each member's destinations cover, and along the
// way the checksums of what it passes in order.
support::Result<> ReadGroup(Ordinary& o, Folder& folder, Group& g,
                            const std::vector<std::vector<Destination>>& wanted, bool checking) {
  const Header& h = o.H;
  const std::vector<Scale> scales = ScalesOf(h, g);
  // The frames the destinations need, within those the file holds.
  uint64_t first = std::numeric_limits<uint64_t>::max(), last = 0;  // frames [first, last)
  for (size_t k = 0; k < g.Members.size(); ++k) {
    const uint64_t spf = static_cast<uint64_t>(h.Signals[g.Members[k]].Spf);
    for (const Destination& d : wanted[k]) {
      if (d.To <= d.From) continue;
      first = std::min(first, d.From / spf);
      last = std::max(last, AddOrMost(d.To - 1, 0) / spf + 1);
    }
  }
  // A check reads every stored sample of the record's frames from where it stands.
  const uint64_t recordSamples = CheckTarget(o, g);
  if (checking && g.Checked < recordSamples) {
    first = std::min(first, g.Checked / (IsFlac(g.Format) ? FlacSpf(h, g) : g.PerFrame));
    last = std::max(last, std::min(o.Frames, g.FileFrames));
  }
  last = std::min(last, g.FileFrames);
  if (first >= last) return {};
  // Taken for every sample read: indexed unchecked (member < Members.size() always).
  uint32_t* const sums = g.Sum16.data();
  const Scale* const scale = scales.data();
  const std::vector<Destination>* const into = wanted.data();
  auto take = [&](size_t member, uint64_t stored, int32_t v, uint64_t groupSample) {
    if (groupSample == g.Checked && groupSample < recordSamples) {
      sums[member] += static_cast<uint32_t>(v);
      ++g.Checked;
    }
    for (const Destination& d : into[member])
      if (stored >= d.From && stored < d.To) d.Into[stored - d.From] = scale[member].Physical(v);
  };
  if (IsFlac(g.Format)) {
    support::Result<const InputFile*> held = HoldFile(folder, g);
    if (!held) return held.Refusal();
    const std::string path = PathOf(folder, g);
    // A check decodes the stream in order from its start, its sums from nothing.
    const bool restart = checking && g.Checked < CheckTarget(o, g);
    if (restart) {
      g.Flac.reset();
      g.Checked = 0;
      std::fill(g.Sum16.begin(), g.Sum16.end(), 0u);
      first = 0;
    }
    if (!g.Flac) {
      g.Flac = std::make_unique<FlacStream>();
      if (support::Result<> started =
              StartFlac(*held.Value(), path, g.Format, g.Members.size(), *g.Flac);
          !started)
        return started;
    }
    // A channel's sample n is its member's stored sample n; the channels run alike.
    const uint64_t spf = FlacSpf(h, g);
    const uint64_t target = CheckTarget(o, g);
    uint64_t at = first * spf;
    const uint64_t end = TimesOrMost(last, spf);
    while (at < end) {
      support::Result<bool> found = FlacFrameAt(*g.Flac, path, at, !g.FlacFromStart && !restart);
      if (!found && g.Flac->Sought) {
        // A seek may land in damage that reading in order never meets (a false frame
        // beside a true one): the stream is read from its start from now on.
        // What the seek gave is read again.
        g.FlacFromStart = true;
        g.Flac = std::make_unique<FlacStream>();
        if (support::Result<> started =
                StartFlac(*held.Value(), path, g.Format, g.Members.size(), *g.Flac);
            !started)
          return started;
        at = first * spf;
        continue;
      }
      if (!found) return found.Refusal();
      if (!found.Value()) break;
      FlacStream& s = *g.Flac;
      const uint64_t frameEnd = s.FrameAt + s.FrameLength();
      for (size_t c = 0; c < g.Members.size(); ++c)
        for (const Destination& d : wanted[c]) {
          const uint64_t a = std::max(at, d.From), b = std::min(frameEnd, d.To);
          for (uint64_t n = a; n < b; ++n)
            d.Into[n - d.From] = scales[c].Physical(s.Frame[c][n - s.FrameAt]);
        }
      // The checksums take each channel sample once, as the frames pass in order from
      // the start.
      if (!s.Sought && s.FrameAt <= g.Checked && frameEnd > g.Checked && g.Checked < target) {
        for (size_t c = 0; c < g.Members.size(); ++c)
          for (uint64_t n = g.Checked; n < frameEnd && n < target; ++n)
            g.Sum16[c] += static_cast<uint32_t>(s.Frame[c][n - s.FrameAt]);
        g.Checked = std::min(frameEnd, target);
      }
      at = frameEnd;
    }
    return {};
  }
  const uint64_t to = TimesOrMost(last, g.PerFrame);
  const uint64_t from = DecodeStart(g, first * g.PerFrame);
  if (g.Format != 8) {
    // A piece at a time: the checksums along the way, then each destination's samples
    // of each member, frame by frame.
    const FrameLayout frame(h, g);
    std::vector<uint32_t> placeSums;
    return DecodePieces(folder, g, from, to, [&](uint64_t done, const std::vector<int32_t>& v) {
      AddToChecksums(g, frame, done, v, recordSamples, placeSums);
      const uint64_t end = done + v.size();
      const uint64_t firstFrame = done / g.PerFrame, endFrame = (end - 1) / g.PerFrame + 1;
      for (size_t k = 0; k < g.Members.size(); ++k) {
        const uint64_t spf = frame.Spf[k], offset = frame.Offset[k];
        const Scale& scale = scales[k];
        for (const Destination& d : wanted[k]) {
          const uint64_t a = std::max(d.From, firstFrame * spf);
          const uint64_t b = std::min(d.To, endFrame * spf);
          const int32_t* const values = v.data();
          uint64_t inFrame = a / spf, within = a % spf;
          for (uint64_t stored = a; stored < b; ++stored) {
            const uint64_t at = inFrame * g.PerFrame + offset + within;
            if (at >= done && at < end) d.Into[stored - d.From] = scale.Physical(values[at - done]);
            if (++within == spf) within = 0, ++inFrame;
          }
        }
      }
    });
  }
  uint64_t groupSample = from;
  return DecodeStored(h, folder, g, from, to, [&](size_t member, uint64_t stored, int32_t v) {
    take(member, stored, v, groupSample++);
  });
}

// `requests` name signals of the ordinary record by their index in its header; each is
// filled with missing samples first.
support::Result<> ReadOrdinary(Ordinary& o, Folder& folder,
                               const std::vector<SampleRequest>& requests) {
  std::vector<std::vector<std::vector<Destination>>> wanted(o.Groups.size());
  for (size_t gi = 0; gi < o.Groups.size(); ++gi) wanted[gi].resize(o.Groups[gi].Members.size());
  std::vector<bool> any(o.Groups.size(), false);
  for (const SampleRequest& r : requests) {
    std::fill(r.Into, r.Into + r.Count, std::nan(""));
    const int gi = o.GroupOf[r.Signal];
    if (gi < 0 || o.Groups[gi].Absent) continue;
    const uint64_t length = SamplesOf(o, r.Signal);
    if (r.From >= length) continue;
    const uint64_t count = std::min<uint64_t>(r.Count, length - r.From);
    const SignalLine& s = o.H.Signals[r.Signal];
    const uint64_t shift = static_cast<uint64_t>(s.Skew) * static_cast<uint64_t>(s.Spf);
    wanted[gi][o.MemberOf[r.Signal]].push_back({r.From + shift, r.From + shift + count, r.Into});
    any[gi] = true;
  }
  for (size_t gi = 0; gi < o.Groups.size(); ++gi)
    if (any[gi])
      if (support::Result<> done = ReadGroup(o, folder, o.Groups[gi], wanted[gi], false); !done)
        return done;
  return {};
}

// The stored samples a check of the signals still decodes.
uint64_t CheckCostOf(const Ordinary& o, const std::vector<size_t>& signals) {
  std::vector<bool> counted(o.Groups.size(), false);
  uint64_t cost = 0;
  for (size_t i : signals) {
    const int gi = o.GroupOf[i];
    if (gi < 0 || counted[gi] || o.Groups[gi].Absent) continue;
    counted[gi] = true;
    const Group& g = o.Groups[gi];
    const uint64_t all = CheckTarget(o, g);
    const uint64_t left = all > g.Checked ? all - g.Checked : 0;
    cost = AddOrMost(cost, IsFlac(g.Format) ? TimesOrMost(left, g.Members.size()) : left);
  }
  return cost;
}

// Each signal's checksum, once the groups holding them are read through: computed, or
// none (not stored, or its file absent).
support::Result<> CheckOrdinary(Ordinary& o, Folder& folder, const std::vector<size_t>& signals) {
  std::vector<bool> done(o.Groups.size(), false);
  for (size_t i : signals) {
    const int gi = o.GroupOf[i];
    if (gi < 0 || done[gi] || o.Groups[gi].Absent) continue;
    done[gi] = true;
    Group& g = o.Groups[gi];
    const std::vector<std::vector<Destination>> none(g.Members.size());
    if (support::Result<> read = ReadGroup(o, folder, g, none, true); !read) return read;
  }
  return {};
}

// The checksum computed for a signal, when its group was read through.
std::optional<int> ComputedChecksum(const Ordinary& o, size_t i) {
  const int gi = o.GroupOf[i];
  if (gi < 0 || o.Groups[gi].Absent) return std::nullopt;
  const Group& g = o.Groups[gi];
  if (g.Checked < CheckTarget(o, g)) return std::nullopt;
  return static_cast<int16_t>(static_cast<uint16_t>(g.Sum16[o.MemberOf[i]] & 0xFFFF));
}

std::string MismatchOf(int computed, int header) {
  return "its checksum " + std::to_string(computed) + " differs from the header's " +
         std::to_string(header);
}

std::string HeaderFile(const std::string& name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hea") == 0) return name;
  return name + ".hea";
}

// Adds a span to a signal's, joined to the one before when alike.
void AddSpan(Signal& s, uint64_t from, uint64_t to, Span::What is, uint32_t part = 0) {
  if (to <= from) return;
  // Absent segments in a row are one span, named by the first of them.
  if (!s.Spans.empty() && s.Spans.back().Is == is && s.Spans.back().To == from) {
    s.Spans.back().To = to;
    return;
  }
  s.Spans.push_back({from, to, is, part});
}

// ---- The reader of a record --------------------------------------------------------

// One segment of a multi-segment record as it is read.
struct SegmentOpen {
  uint64_t First = 0, Frames = 0;  // the record's frames
  std::unique_ptr<Ordinary> Rec;   // none: a gap, or its header is not there
  std::vector<int> Map;            // per signal of the record: its signal in the segment, or -1
  size_t PartIndex = 0;
};

class WfdbReader : public RecordReader {
 public:
  Folder Where;
  // An ordinary record, or the segments of a multi-segment one.
  std::unique_ptr<Ordinary> Single;
  std::vector<SegmentOpen> Segments;
  std::vector<int> Spf;  // per signal of the record
  size_t LastSegment = std::numeric_limits<size_t>::max();

  support::Result<> Read(const std::vector<SampleRequest>& requests) override {
    if (Single) return ReadOrdinary(*Single, Where, requests);
    for (const SampleRequest& r : requests) std::fill(r.Into, r.Into + r.Count, std::nan(""));
    // Each segment's share of the requests, the segments in order.
    std::map<size_t, std::vector<SampleRequest>> share;
    for (const SampleRequest& r : requests) {
      if (r.Count == 0) continue;
      const uint64_t spf = static_cast<uint64_t>(Spf[r.Signal]);
      const uint64_t end = AddOrMost(r.From, r.Count);
      // The first segment that ends after the first sample.
      size_t s =
          static_cast<size_t>(std::upper_bound(Segments.begin(), Segments.end(), r.From / spf,
                                               [](uint64_t frame, const SegmentOpen& seg) {
                                                 return frame < seg.First + seg.Frames;
                                               }) -
                              Segments.begin());
      for (; s < Segments.size(); ++s) {
        const SegmentOpen& seg = Segments[s];
        const uint64_t a = TimesOrMost(seg.First, spf),
                       b = TimesOrMost(seg.First + seg.Frames, spf);
        if (a >= end) break;
        if (!seg.Rec || seg.Map[r.Signal] < 0) continue;
        const uint64_t from = std::max(a, r.From), to = std::min(b, end);
        if (from >= to) continue;
        share[s].push_back({static_cast<size_t>(seg.Map[r.Signal]), from - a,
                            static_cast<size_t>(to - from), r.Into + (from - r.From)});
      }
    }
    for (auto& [s, part] : share) {
      if (LastSegment != s && LastSegment < Segments.size() && Segments[LastSegment].Rec)
        ReleaseFiles(*Segments[LastSegment].Rec);
      LastSegment = s;
      if (support::Result<> done = ReadOrdinary(*Segments[s].Rec, Where, part); !done) return done;
    }
    return {};
  }

  uint64_t CheckCost(const std::vector<size_t>& signals) const override {
    if (Single) return CheckCostOf(*Single, signals);
    uint64_t cost = 0;
    for (const SegmentOpen& seg : Segments) {
      if (!seg.Rec) continue;
      std::vector<size_t> mine;
      for (size_t i : signals)
        if (seg.Map[i] >= 0) mine.push_back(static_cast<size_t>(seg.Map[i]));
      cost = AddOrMost(cost, CheckCostOf(*seg.Rec, mine));
    }
    return cost;
  }

  support::Result<> Check(Recording& record, const std::vector<size_t>& signals) override {
    if (Single) {
      if (support::Result<> done = CheckOrdinary(*Single, Where, signals); !done) return done;
      for (size_t i : signals) {
        Signal& out = record.Signals[i];
        const std::optional<int> sum = ComputedChecksum(*Single, i);
        if (!sum) continue;
        out.ComputedChecksum = sum;
        out.HeaderChecksum = Single->H.Signals[i].Checksum;
        if (out.HeaderChecksum && *out.HeaderChecksum != *sum && out.Refusal.empty())
          out.Refusal = MismatchOf(*sum, *out.HeaderChecksum);
      }
      ReleaseFiles(*Single);
      return {};
    }
    for (size_t i : signals) record.Signals[i].SegmentsChecked = 0;
    for (SegmentOpen& seg : Segments) {
      if (!seg.Rec) continue;
      std::vector<size_t> mine;
      for (size_t i : signals)
        if (seg.Map[i] >= 0) mine.push_back(static_cast<size_t>(seg.Map[i]));
      if (mine.empty()) continue;
      if (support::Result<> done = CheckOrdinary(*seg.Rec, Where, mine); !done) return done;
      ReleaseFiles(*seg.Rec);
      for (size_t i : signals) {
        if (seg.Map[i] < 0) continue;
        const size_t k = static_cast<size_t>(seg.Map[i]);
        const std::optional<int> sum = ComputedChecksum(*seg.Rec, k);
        const std::optional<int> header = seg.Rec->H.Signals[k].Checksum;
        if (!sum || !header) continue;
        Signal& out = record.Signals[i];
        ++out.SegmentsChecked;
        if (*sum != *header && out.Refusal.empty())
          out.Refusal = "in segment " + seg.Rec->H.Name + " " + MismatchOf(*sum, *header);
      }
    }
    return {};
  }
};

support::Result<> OpenSingle(const Header& h, WfdbReader& reader, Recording& rec) {
  rec.Name = h.Name;
  rec.Kind = "WFDB";
  rec.Start = h.Start;
  rec.Comments = h.Comments;
  rec.FrameRate = h.Frequency;
  reader.Single = std::make_unique<Ordinary>();
  if (support::Result<> opened =
          OpenOrdinary(h, reader.Where, false, kMostRecordSamples, *reader.Single);
      !opened)
    return opened;
  const Ordinary& o = *reader.Single;
  for (size_t i = 0; i < h.Signals.size(); ++i) {
    Signal s = SignalOf(h, i);
    s.Length = SamplesOf(o, i);
    AddSpan(s, 0, s.Length, o.GroupOf[i] < 0 ? Span::Missing : Span::Stored);
    rec.Signals.push_back(std::move(s));
    reader.Spf.push_back(h.Signals[i].Spf);
  }
  return {};
}

// The segments of a multi-segment record: every header there is read, every signal
// file planned, before any sample is decoded; segments whose header or files are not
// there are kept as absent.
support::Result<> OpenMultiSegment(const Header& master, WfdbReader& reader, Recording& rec) {
  Folder& folder = reader.Where;
  rec.Name = master.Name;
  rec.Kind = "WFDB";
  rec.Start = master.Start;
  rec.Comments = master.Comments;
  rec.FrameRate = master.Frequency;
  // A segment header: read (once however often the record names it), not there, or
  // refused.
  std::map<std::string, std::optional<Header>> headers;
  std::map<std::string, std::string> absentWhy;
  auto segmentHeader = [&](const std::string& name) -> support::Result<const Header*> {
    auto found = headers.find(name);
    if (found == headers.end()) {
      if (name == master.Name)
        return support::Refused{"the segment " + Shown(name) + " is the record itself"};
      Header sh;
      support::Result<> done = ParseHeader(folder, HeaderFile(name), sh);
      if (!done && done.Kind() == kAbsentFile) {
        absentWhy[name] = "no " + HeaderFile(name);
        found = headers.emplace(name, std::nullopt).first;
      } else if (!done) {
        return done.Refusal();
      } else {
        if (sh.Segments > 0)
          return support::Refused{"the segment " + Shown(name) +
                                  " is itself a multi-segment record"};
        found = headers.emplace(name, std::move(sh)).first;
      }
    }
    return found->second ? &*found->second : nullptr;
  };
  const std::vector<Segment>& segments = master.SegmentList;
  size_t firstData = 0;
  bool layout = false;
  std::vector<Signal>& signals = rec.Signals;
  std::vector<int>& spf = reader.Spf;
  if (!segments.empty() && segments[0].Frames == 0 && segments[0].Name != "~") {
    layout = true;
    firstData = 1;
    support::Result<const Header*> read = segmentHeader(segments[0].Name);
    if (!read) return read.Refusal();
    if (read.Value() == nullptr)
      return support::Refused{"the layout of " + master.Name + " is not there (" +
                              absentWhy[segments[0].Name] + ")"};
    const Header& lh = *read.Value();
    for (size_t i = 0; i < lh.Signals.size(); ++i) {
      Signal s;
      s.Name = lh.Signals[i].Description.empty() ? "signal " + std::to_string(i + 1)
                                                 : lh.Signals[i].Description;
      s.Units = lh.Signals[i].Units;
      s.Rate = master.Frequency * lh.Signals[i].Spf;
      s.Format = "segments";
      spf.push_back(lh.Signals[i].Spf);
      signals.push_back(s);
    }
    Part p;
    p.Name = segments[0].Name;
    p.Is = Part::Layout;
    for (const Signal& s : signals) p.Signals.push_back(s.Name);
    rec.Parts.push_back(p);
  }
  // Every segment's header before any file: the signals the record will have and how
  // many signals are read for it.
  uint64_t signalsRead = 0;
  bool haveSignals = layout;
  for (size_t g = firstData; g < segments.size(); ++g) {
    const Segment& seg = segments[g];
    if (seg.Name == "~") {
      if (!haveSignals)
        return support::Refused{"the first data segment of " + master.Name +
                                " is a gap and there is no layout segment"};
      continue;
    }
    support::Result<const Header*> read = segmentHeader(seg.Name);
    if (!read) return read.Refusal();
    if (read.Value() == nullptr) {
      if (!haveSignals)
        return support::Refused{"the signals of " + master.Name +
                                " cannot be told: it has no layout and "
                                "the header of its first segment is not there (" +
                                absentWhy[seg.Name] + ")"};
      continue;
    }
    const Header& sh = *read.Value();
    if (std::fabs(sh.Frequency - master.Frequency) > 1e-9 * master.Frequency)
      return support::Refused{"the segment " + Shown(seg.Name) + " runs at " +
                              FormatNumber(sh.Frequency) + " Hz, the record at " +
                              FormatNumber(master.Frequency)};
    if (!haveSignals) {
      for (size_t i = 0; i < sh.Signals.size(); ++i) {
        signals.push_back(SignalOf(sh, i));
        spf.push_back(sh.Signals[i].Spf);
      }
      haveSignals = true;
    } else if (!layout && sh.Signals.size() != signals.size()) {
      return support::Refused{"the segment " + Shown(seg.Name) + " has " +
                              std::to_string(sh.Signals.size()) + " signals, the first one " +
                              std::to_string(signals.size())};
    }
    // Joining the segment visits its signals and the record's.
    signalsRead += std::max(sh.Signals.size(), signals.size());
    if (signalsRead > kMostSegmentSignals)
      return support::Refused{"the segments of " + master.Name + " hold more than " +
                              std::to_string(kMostSegmentSignals) + " signals in all"};
  }
  const support::Refused tooMany{"the segments of " + master.Name + " hold more than " +
                                 std::to_string(kMostSegmentSignals) + " signals in all"};
  // Each segment planned and placed; the spans of every signal.
  uint64_t frame = 0, spans = 0;
  for (size_t g = firstData; g < segments.size(); ++g) {
    const Segment& seg = segments[g];
    const uint64_t frames = static_cast<uint64_t>(seg.Frames);
    Part p;
    p.Name = seg.Name;
    p.First = frame;
    p.Frames = frames;
    SegmentOpen open;
    open.First = frame;
    open.Frames = frames;
    open.PartIndex = rec.Parts.size();
    open.Map.assign(signals.size(), -1);
    const uint32_t partIndex = static_cast<uint32_t>(rec.Parts.size());
    std::vector<Span::What> what(signals.size(), Span::Missing);
    if (seg.Name == "~") {
      p.Is = Part::Gap;
    } else {
      const Header* sh = segmentHeader(seg.Name).Value();
      if (sh == nullptr) {
        p.Is = Part::Absent;
        p.Why = absentWhy[seg.Name];
        what.assign(signals.size(), Span::Absent);
      } else {
        open.Rec = std::make_unique<Ordinary>();
        if (support::Result<> planned =
                OpenOrdinary(*sh, folder, true, kMostRecordSamples, *open.Rec);
            !planned)
          return planned;
        Ordinary& o = *open.Rec;
        // A segment header without a length runs to the end of its files; one whose
        // files are all absent is taken at the record's word.
        const bool known = sh->Frames || std::any_of(o.Groups.begin(), o.Groups.end(),
                                                     [](const Group& gr) { return !gr.Absent; });
        if (!sh->Frames && !known) o.Frames = frames;
        if (known && o.Frames != frames)
          return support::Refused{"the segment " + Shown(seg.Name) + " holds " +
                                  std::to_string(o.Frames) + " samples, the record's header says " +
                                  std::to_string(seg.Frames)};
        std::vector<bool> used(sh->Signals.size(), false);
        for (size_t k = 0; k < sh->Signals.size(); ++k) p.Signals.push_back(SignalOf(*sh, k).Name);
        for (size_t i = 0; i < signals.size(); ++i) {
          int match = -1;
          if (layout) {
            for (size_t k = 0; k < sh->Signals.size() && match < 0; ++k)
              if (!used[k] && SignalOf(*sh, k).Name == signals[i].Name) match = static_cast<int>(k);
          } else {
            match = static_cast<int>(i);
          }
          if (match < 0) continue;
          used[match] = true;
          if (sh->Signals[match].Spf != spf[i])
            return support::Refused{"signal " + Shown(signals[i].Name) + " has " +
                                    std::to_string(sh->Signals[match].Spf) +
                                    " samples a frame in segment " + Shown(seg.Name) + ", " +
                                    std::to_string(spf[i]) + " elsewhere"};
          open.Map[i] = match;
          const int gi = o.GroupOf[match];
          if (gi < 0) continue;  // not stored there
          if (o.Groups[gi].Absent) {
            what[i] = Span::Absent;
            if (p.Why.empty()) p.Why = o.Groups[gi].AbsentWhy;
            continue;
          }
          what[i] = Span::Stored;
          if (layout && signals[i].Gain == 0) {
            const Signal listed = SignalOf(*sh, static_cast<size_t>(match));
            signals[i].Gain = listed.Gain;
            signals[i].Baseline = listed.Baseline;
            signals[i].Format = listed.Format;
          }
        }
        p.Is =
            std::any_of(o.Groups.begin(), o.Groups.end(), [](const Group& gr) { return gr.Absent; })
                ? Part::Absent
                : Part::Data;
      }
    }
    for (size_t i = 0; i < signals.size(); ++i) {
      const uint64_t per = static_cast<uint64_t>(spf[i]);
      const size_t before = signals[i].Spans.size();
      AddSpan(signals[i], TimesOrMost(frame, per), TimesOrMost(AddOrMost(frame, frames), per),
              what[i], partIndex);
      spans += signals[i].Spans.size() - before;
    }
    if (spans > kMostSegmentSignals) return tooMany;
    rec.Parts.push_back(p);
    frame = AddOrMost(frame, frames);
    if (frames > 0) reader.Segments.push_back(std::move(open));
  }
  for (size_t i = 0; i < signals.size(); ++i)
    signals[i].Length = TimesOrMost(frame, static_cast<uint64_t>(spf[i]));
  return {};
}

// The record whose header is `file` in `folder`, open.
support::Result<OpenedRecording> OpenRecord(Folder folder, const std::string& file) {
  auto reader = std::make_unique<WfdbReader>();
  reader->Where = std::move(folder);
  OpenedRecording out;
  Header h;
  support::Result<> done = ParseHeader(reader->Where, file, h, true);
  if (done)
    done = h.Segments > 0 ? OpenMultiSegment(h, *reader, out.Header)
                          : OpenSingle(h, *reader, out.Header);
  if (!done) return support::Refused{done.Why()};
  out.Header.Files = reader->Where.Seen;
  out.Reader = std::move(reader);
  return out;
}

Folder FolderOf(const std::string& header, const ReadOptions& options) {
  Folder folder;
  folder.Path = std::filesystem::path(header).parent_path().string();
  if (folder.Path.empty()) folder.Path = ".";
  folder.Real = RealFolderOf(header);
  folder.FollowLinks = options.FollowLinks;
  return folder;
}

}  // namespace

// The value is the lowest one the format can express, as it stands after decoding. In format 80
// the stored byte 0 decodes to -128, which is the value compared. Format 8 has none, since its
// bytes are differences.
std::optional<int32_t> InvalidValue(int format) {
  switch (format) {
    case 16:
    case 61:
    case 160:
    case 516:
      return -32768;
    case 80:
    case 508:
      return -128;
    case 212:
      return -2048;
    case 310:
    case 311:
      return -512;
    case 24:
    case 524:
      return -8388608;
    case 32:
      return std::numeric_limits<int32_t>::min();
    default:
      return std::nullopt;
  }
}

// Gives the fewest bytes that hold n samples, counting an unfinished last group in its shortest
// form. ReadSignalFile searches with it, so the result must never fall as n grows.
size_t BytesForSamples(int format, size_t n) {
  switch (format) {
    case 8:
    case 80:
      return n;
    case 16:
    case 61:
    case 160:
      return 2 * n;
    case 24:
      return 3 * n;
    case 32:
      return 4 * n;
    case 212:
      // Two samples share three bytes, and a single last one needs two: 5 samples take 3 * 2 + 2 =
      // 8 bytes.
      return 3 * (n / 2) + (n % 2 ? 2 : 0);
    // A last pair of 310 may end after the second word's first byte: its top bits are then 0.
    case 310:
      return 4 * (n / 3) + (n % 3 == 1 ? 2 : n % 3 == 2 ? 3 : 0);
    // Three samples share four bytes. One sample left over needs two bytes and two need three, so
    // 5 samples take 4 + 3 = 7.
    case 311:
      return 4 * (n / 3) + (n % 3 == 1 ? 2 : n % 3 == 2 ? 3 : 0);
    default:
      return 0;
  }
}

namespace {

// The samples [0, count) of a format from bytes `at` gives (0 past the bytes held), the
// format chosen once for the whole run.
template <typename At>
void DecodeRun(int format, At&& at, size_t count, std::vector<int32_t>& out) {
  const size_t first = out.size();
  out.resize(first + count);
  int32_t* const into = out.data() + first;
  auto each = [&](auto&& value) {
    for (size_t k = 0; k < count; ++k) into[k] = value(k);
  };
  switch (format) {
    case 8:
      each([&](size_t k) -> int32_t { return static_cast<int8_t>(at(k)); });
      break;
    case 80:
      each([&](size_t k) -> int32_t { return static_cast<int32_t>(at(k)) - 128; });
      break;
    case 16:
      each([&](size_t k) -> int32_t {
        return static_cast<int16_t>(at(2 * k) | at(2 * k + 1) << 8);
      });
      break;
    case 61:
      each([&](size_t k) -> int32_t {
        return static_cast<int16_t>(at(2 * k) << 8 | at(2 * k + 1));
      });
      break;
    case 160:
      each([&](size_t k) -> int32_t {
        return static_cast<int32_t>(at(2 * k) | at(2 * k + 1) << 8) - 32768;
      });
      break;
    case 24:
      each([&](size_t k) -> int32_t {
        return SignExtend(
            at(3 * k) | at(3 * k + 1) << 8 | static_cast<uint32_t>(at(3 * k + 2)) << 16, 24);
      });
      break;
    case 32:
      each([&](size_t k) -> int32_t {
        return static_cast<int32_t>(at(4 * k) | at(4 * k + 1) << 8 | at(4 * k + 2) << 16 |
                                    static_cast<uint32_t>(at(4 * k + 3)) << 24);
      });
      break;
    case 212:
      each([&](size_t k) -> int32_t {
        const size_t g = 3 * (k / 2);
        const uint32_t b1 = at(g + 1);
        return k % 2 == 0 ? SignExtend(at(g) | (b1 & 0x0F) << 8, 12)
                          : SignExtend(at(g + 2) | (b1 >> 4) << 8, 12);
      });
      break;
    case 310:
      each([&](size_t k) -> int32_t {
        const size_t g = 4 * (k / 3);
        const uint32_t w0 = at(g) | at(g + 1) << 8;
        const uint32_t w1 = at(g + 2) | at(g + 3) << 8;
        const int r = static_cast<int>(k % 3);
        const uint32_t raw = r == 0   ? (w0 >> 1) & 0x3FF
                             : r == 1 ? (w1 >> 1) & 0x3FF
                                      : ((w0 >> 11) & 0x1F) | ((w1 >> 11) & 0x1F) << 5;
        return SignExtend(raw, 10);
      });
      break;
    case 311:
      each([&](size_t k) -> int32_t {
        const size_t g = 4 * (k / 3);
        const uint32_t w =
            at(g) | at(g + 1) << 8 | at(g + 2) << 16 | static_cast<uint32_t>(at(g + 3)) << 24;
        return SignExtend((w >> (10 * (k % 3))) & 0x3FF, 10);
      });
      break;
    default:
      break;  // 0
  }
}

}  // namespace

std::vector<int32_t> DecodeSamples(int format, const std::vector<uint8_t>& b, size_t count) {
  std::vector<int32_t> out;
  out.reserve(count);
  // The bytes of every whole group the samples touch, when they are all there (310 and
  // 311 read a group's four bytes for each of its samples), are read unchecked.
  const size_t groups = format == 212                    ? 3 * ((count + 1) / 2)
                        : format == 310 || format == 311 ? 4 * ((count + 2) / 3)
                                                         : BytesForSamples(format, count);
  if (groups <= b.size() && format == 212) {
    // Two samples a group of three bytes.
    out.resize(count);
    const uint8_t* p = b.data();
    int32_t* into = out.data();
    for (size_t k = 0; k < count; k += 2, p += 3, into += 2) {
      into[0] = SignExtend(p[0] | (p[1] & 0x0Fu) << 8, 12);
      if (k + 1 < count) into[1] = SignExtend(p[2] | (p[1] >> 4u) << 8, 12);
    }
  } else if (groups <= b.size()) {
    const uint8_t* const bytes = b.data();
    DecodeRun(
        format, [bytes](size_t i) -> uint32_t { return bytes[i]; }, count, out);
  } else {
    DecodeRun(
        format, [&b](size_t i) -> uint32_t { return ByteAt(b, i); }, count, out);
  }
  return out;
}

uint64_t SamplesInBytes(int format, uint64_t bytes) {
  switch (format) {
    case 8:
    case 80:
      return bytes;
    case 16:
    case 61:
    case 160:
      return bytes / 2;
    case 24:
      return bytes / 3;
    case 32:
      return bytes / 4;
    // A pair of 212 in 3 bytes; a last sample alone in 2.
    case 212:
      return 2 * (bytes / 3) + (bytes % 3 == 2 ? 1 : 0);
    // Three of 310 or 311 in 4 bytes; a last one alone in 2, a last two in 3.
    case 310:
    case 311:
      return 3 * (bytes / 4) + (bytes % 4 == 3 ? 2 : bytes % 4 == 2 ? 1 : 0);
    default:
      return 0;
  }
}

// Unsigned addition wraps without harm, because only the low 16 bits count. They are read as a
// signed number, the form ParseHeader stores: a sum of 40000 gives -25536.
int Checksum16(const std::vector<int32_t>& digital) {
  uint32_t sum = 0;
  for (int32_t v : digital) sum += static_cast<uint32_t>(v);
  return static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
}

support::Result<OpenedRecording> OpenWfdb(const std::string& path, const ReadOptions& options) {
  const std::string header = HeaderFile(path);
  return OpenRecord(FolderOf(header, options), std::filesystem::path(header).filename().string());
}

support::Result<Recording> ReadWfdb(const std::string& path, const ReadOptions& options) {
  support::Result<OpenedRecording> opened = OpenWfdb(path, options);
  if (!opened) return opened.Refusal();
  if (support::Result<> read = ReadWhole(opened.Value()); !read) return read.Refusal();
  return std::move(opened.Value().Header);
}

support::Result<OpenedRecording> OpenWfdbFromMemory(
    const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files) {
  Folder folder;
  folder.Memory = &files;
  return OpenRecord(std::move(folder), HeaderFile(name));
}

support::Result<Recording> ReadWfdbFromMemory(
    const std::string& name, const std::map<std::string, std::vector<uint8_t>>& files) {
  support::Result<OpenedRecording> opened = OpenWfdbFromMemory(name, files);
  if (!opened) return opened.Refusal();
  if (support::Result<> read = ReadWhole(opened.Value()); !read) return read.Refusal();
  return std::move(opened.Value().Header);
}

// ReadAnnotations does not apply this test, so its list also holds annotations for which this
// returns false.
bool IsBeatCode(int code) {
  return (code >= 1 && code <= 13) || code == 25 || code == 30 || code == 31 || code == 34 ||
         code == 35 || code == 38 || code == 41;
}

std::string AnnotationText(int code) {
  // The labels the field's annotation files use, by code.
  static const char* const kLabels[] = {
      nullptr, "N",     "L", "R",     "a", "V", "F", "J", "A",  "S", "E", "j", "/", "Q",
      "~",     nullptr, "|", nullptr, "s", "T", "*", "D", "\"", "=", "p", "B", "^", "t",
      "+",     "u",     "?", "!",     "[", "]", "e", "n", "@",  "x", "f", "(", ")", "r"};
  if (code > 0 && code < static_cast<int>(std::size(kLabels)) && kLabels[code] != nullptr)
    return kLabels[code];
  return "#" + std::to_string(code);
}

namespace {

// The annotations of bytes read whole.
support::Result<AnnotationFile> ParseAnnotations(const std::vector<uint8_t>& bytes,
                                                 const std::string& path) {
  AnnotationFile file;
  std::vector<Annotation>& out = file.Labels;
  long long t = 0;
  size_t i = 0;
  auto word = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  while (i + 1 < bytes.size()) {
    const uint16_t w = word(i);
    i += 2;
    if (w == 0) return file;
    const int code = w >> 10;
    const int low = w & 0x3FF;
    if (code == 59) {
      if (i + 3 >= bytes.size()) break;
      const uint32_t hi = word(i), lo = word(i + 2);
      t += static_cast<int32_t>(hi << 16 | lo);
      i += 4;
    } else if (code == 63) {
      const size_t end = std::min(bytes.size(), i + static_cast<size_t>(low));
      const std::string aux(bytes.begin() + static_cast<long>(i),
                            bytes.begin() + static_cast<long>(end));
      const std::string tag = "## time resolution: ";
      if (aux.rfind(tag, 0) == 0) {
        const std::optional<double> r = ParseDouble(aux.substr(tag.size()));
        if (r && *r > 0) file.Resolution = *r;
      } else if (!out.empty()) {
        // The text of the label before it, up to its first NUL.
        out.back().Aux = aux.substr(0, aux.find('\0'));
      }
      i += static_cast<size_t>(low + (low & 1));
    } else if (code >= 60) {
      // NUM, SUB, CHN: fields of the annotation before; no time passes.
    } else {
      t += low;
      out.push_back({t, code, ""});
    }
  }
  if (i >= bytes.size()) return file;  // no end word: the file simply stops
  return support::Refused{path + " ends inside an annotation"};
}

support::Result<std::vector<uint8_t>> AnnotationBytes(const InputFile& file,
                                                      const std::string& path) {
  // Two bytes an annotation at the least, as many as a record's samples at the most.
  if (file.Size > 2 * kMostRecordSamples) return TooLarge(path);
  std::vector<uint8_t> bytes(static_cast<size_t>(file.Size));
  support::Result<size_t> got = ReadAt(file, 0, bytes.data(), bytes.size());
  if (!got) return got.Refusal();
  bytes.resize(got.Value());
  return bytes;
}

}  // namespace

support::Result<AnnotationFile> ReadAnnotations(const std::string& path) {
  support::Result<InputFile> opened = OpenInput(path, path);
  if (!opened) return support::Refused{opened.Why()};
  support::Result<std::vector<uint8_t>> bytes = AnnotationBytes(opened.Value(), path);
  if (!bytes) return bytes.Refusal();
  return ParseAnnotations(bytes.Value(), path);
}

support::Result<std::vector<Mark>> ReadWfdbAnnotations(const std::string& record,
                                                       const std::string& extension,
                                                       const ReadOptions& options) {
  if (extension.empty() || extension.find('/') != std::string::npos || extension == "." ||
      extension == "..")
    return support::Refused{"the annotation file's extension " + Shown(extension) +
                            " is no plain name part (atr, qrs, ...)"};
  const std::string header = HeaderFile(record);
  Folder folder = FolderOf(header, options);
  Header h;
  if (support::Result<> done =
          ParseHeader(folder, std::filesystem::path(header).filename().string(), h, true);
      !done)
    return support::Refused{done.Why()};
  const std::string stem = std::filesystem::path(header).filename().string();
  const std::string name = stem.substr(0, stem.size() - 4) + "." + extension;
  const std::string path = PathIn(folder, name);
  support::Result<InputFile> opened = OpenFile(folder, name, "the annotation file " + path,
                                               "the annotation file " + path + " is missing");
  if (!opened) return support::Refused{opened.Why()};
  support::Result<std::vector<uint8_t>> bytes = AnnotationBytes(opened.Value(), path);
  if (!bytes) return bytes.Refusal();
  support::Result<AnnotationFile> read = ParseAnnotations(bytes.Value(), path);
  if (!read) return read.Refusal();
  const double resolution = read.Value().Resolution > 0 ? read.Value().Resolution : h.Frequency;
  std::vector<Mark> marks;
  marks.reserve(read.Value().Labels.size());
  for (const Annotation& a : read.Value().Labels) {
    Mark m;
    m.Seconds = static_cast<double>(a.Sample) / resolution;
    m.Text = AnnotationText(a.Code);
    if (!a.Aux.empty()) m.Text += " " + Shown(a.Aux);
    marks.push_back(std::move(m));
  }
  return marks;
}

}  // namespace formats
