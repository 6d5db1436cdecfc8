// WFDB records.
#include "formats/wfdb.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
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
// of 212, 3 of 310 and 311), so that each piece begins on a group of its own.
constexpr uint64_t kPieceSamples = 6 * 65536;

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
Result<InputFile> OpenFile(Folder& folder, const std::string& name, const std::string& what,
                           const std::string& missing, bool mayLeave = false) {
  const std::string path = PathIn(folder, name);
  InputFile file;
  bool outside = false;
  if (folder.Memory != nullptr) {
    const auto found = folder.Memory->find(name);
    if (found == folder.Memory->end()) return Refused{missing};
    file = MemoryInput(found->second.data(), found->second.size(), name);
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Refused{missing};
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) return Refused{"cannot read " + what + " (" + ec.message() + ")"};
    outside = !LiesWithin(real.string(), folder.Real);
    if (outside && !mayLeave && !folder.FollowLinks)
      return Refused{what + " leads out of the record's folder, to " + real.string() +
                     "; give --follow-links to read it there"};
    Result<InputFile> opened = OpenInput(real.string(), what);
    if (!opened) return Refused{opened.Why()};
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

// HH:MM:SS[.fff], MM:SS or SS; DD/MM/YYYY.
bool ParseTime(const std::string& text, StartClock& clock) {
  std::vector<std::string> parts = Split(text, ':');
  if (parts.empty() || parts.size() > 3) return false;
  double second = 0;
  if (!ParseDouble(parts.back(), second) || second < 0 || second >= 61) return false;
  long long hour = 0, minute = 0;
  if (parts.size() >= 2 && !ParseInteger(parts[parts.size() - 2], minute)) return false;
  if (parts.size() == 3 && !ParseInteger(parts[0], hour)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return false;
  clock.Hour = static_cast<int>(hour);
  clock.Minute = static_cast<int>(minute);
  clock.Second = second;
  return true;
}

bool ParseDate(const std::string& text, StartClock& clock) {
  std::vector<std::string> parts = Split(text, '/');
  long long d = 0, m = 0, y = 0;
  if (parts.size() != 3 || !ParseInteger(parts[0], d) || !ParseInteger(parts[1], m) ||
      !ParseInteger(parts[2], y) || d < 1 || d > 31 || m < 1 || m > 12 || y < 1 || y > 9999)
    return false;
  clock.Day = static_cast<int>(d);
  clock.Month = static_cast<int>(m);
  clock.Year = static_cast<int>(y);
  return true;
}

// FORMAT[xSPF][:SKEW][+OFFSET]
bool ParseFormatField(const std::string& text, SignalLine& line) {
  size_t i = 0;
  auto number = [&](long long& out) {
    size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return ParseInteger(text.substr(start, i - start), out);
  };
  long long v = 0;
  if (!number(v) || v < 0 || v > 100000) return false;
  line.Format = static_cast<int>(v);
  while (i < text.size()) {
    const char c = text[i++];
    if (!number(v)) return false;
    if (c == 'x') {
      if (v < 1 || v > 100000) return false;
      line.Spf = static_cast<int>(v);
    } else if (c == ':') {
      if (v < 0 || v > 1000000) return false;
      line.Skew = static_cast<int>(v);
    } else if (c == '+') {
      if (v < 0) return false;
      line.Offset = v;
    } else {
      return false;
    }
  }
  return true;
}

// GAIN[(BASELINE)][/UNITS]
bool ParseGainField(const std::string& text, SignalLine& line) {
  std::string rest = text;
  const size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    line.Units = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  const size_t open = rest.find('(');
  if (open != std::string::npos) {
    if (rest.back() != ')') return false;
    long long base = 0;
    if (!ParseInteger(rest.substr(open + 1, rest.size() - open - 2), base)) return false;
    line.Baseline = base;
    rest = rest.substr(0, open);
  }
  double gain = 0;
  if (!ParseDouble(rest, gain) || !std::isfinite(gain)) return false;
  if (gain == 0) {
    line.Uncalibrated = true;
    gain = 200;
  }
  line.Gain = gain;
  return true;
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
  rest = Trim(line.substr(std::min(i, line.size())));
  return out;
}

// The header NAME.hea of the folder, read whole (it may be no larger than a header is).
Result<std::string> ReadHeaderText(Folder& folder, const std::string& file, bool mayLeave) {
  const std::string path = PathIn(folder, file);
  Result<InputFile> opened =
      OpenFile(folder, file, path, "cannot read " + path + ": no such file", mayLeave);
  if (!opened) return Refused{opened.Why()};
  const InputFile& f = opened.Value();
  if (f.Size > kMostHeaderBytes)
    return Refused{path + " is no WFDB header (larger than " + SizeText(kMostHeaderBytes) + ")"};
  std::string text(static_cast<size_t>(f.Size), '\0');
  Result<size_t> got = ReadAt(f, 0, reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (!got) return Refused{got.Why()};
  text.resize(got.Value());
  return text;
}

// A file a header names must lie in the header's folder or below it: a header is
// outside input and may not send the reader elsewhere on the machine.
bool SafeFileName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (const std::string& part : Split(name, '/'))
    if (part == ".." || part.empty()) return false;
  return true;
}

// `file` is the header's name in the folder ("rec.hea").
Result<> ParseHeader(Folder& folder, const std::string& file, Header& h, bool mayLeave = false) {
  Result<std::string> read = ReadHeaderText(folder, file, mayLeave);
  if (!read) return Refused{read.Why()};
  const std::string& text = read.Value();
  const std::string path = PathIn(folder, file);
  if (text.find('\0') != std::string::npos)
    return Refused{path + " is no WFDB header (it holds binary data)"};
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
        return Refused{at + "no record line (NAME NSIG [FS [NSAMP [TIME [DATE]]]])"};
      std::string name = f[0];
      const size_t slash = name.find('/');
      if (slash != std::string::npos) {
        long long n = 0;
        if (!ParseInteger(name.substr(slash + 1), n) || n < 1 || n > 100000)
          return Refused{at + "the number of segments is no positive number"};
        h.Segments = static_cast<int>(n);
        name = name.substr(0, slash);
      }
      h.Name = name;
      long long nsig = 0;
      if (!ParseInteger(f[1], nsig) || nsig < 0 || nsig > kMostSignals)
        return Refused{at + "the number of signals is no number from 0 to " +
                       std::to_string(kMostSignals)};
      h.SignalCount = static_cast<int>(nsig);
      if (f.size() > 2) {
        std::string fs = f[2];
        const size_t cut = fs.find('/');
        if (cut != std::string::npos) fs = fs.substr(0, cut);  // the counter frequency is not used
        if (!ParseDouble(fs, h.Frequency) || !(h.Frequency > 0) || h.Frequency > 1e7)
          return Refused{at + "the sampling frequency is no positive number"};
      }
      if (f.size() > 3) {
        long long n = 0;
        if (!ParseInteger(f[3], n) || n < 0)
          return Refused{at + "the number of samples is no number"};
        if (n > 0) h.Frames = n;
      }
      if (f.size() > 4) {
        StartClock clock;
        if (!ParseTime(f[4], clock)) return Refused{at + "the base time is not HH:MM:SS"};
        if (f.size() > 5 && !ParseDate(f[5], clock))
          return Refused{at + "the base date is not DD/MM/YYYY"};
        h.Start = clock;
      }
      haveRecord = true;
      continue;
    }
    if (h.Segments > 0 && static_cast<int>(h.SegmentList.size()) < h.Segments) {
      std::vector<std::string> f = Fields(line, 2, rest);
      long long n = 0;
      if (f.size() != 2 || !ParseInteger(f[1], n) || n < 0)
        return Refused{at + "a segment line is NAME LENGTH"};
      if (f[0] != "~" && (!SafeFileName(f[0]) || f[0].find('/') != std::string::npos))
        return Refused{at + "the segment name " + Shown(f[0]) +
                       " is not a record beside the header"};
      h.SegmentList.push_back({f[0], n});
      continue;
    }
    if (h.Segments == 0 && static_cast<int>(h.Signals.size()) < h.SignalCount) {
      std::vector<std::string> f = Fields(line, 8, rest);
      SignalLine s;
      if (f.size() < 2) return Refused{at + "a signal line needs at least a file and a format"};
      s.File = f[0];
      if (!ParseFormatField(f[1], s))
        return Refused{at + "the format field " + Shown(f[1]) + " cannot be read"};
      if (!KnownFormat(s.Format))
        return Refused{at + "signal format " + std::to_string(s.Format) +
                       " is not one this reader knows"};
      if (s.File != "~" && !SafeFileName(s.File))
        return Refused{at + "the signal file " + Shown(s.File) +
                       " is not a file beside the header"};
      if (f.size() > 2 && !ParseGainField(f[2], s))
        return Refused{at + "the gain field " + Shown(f[2]) + " cannot be read"};
      long long v = 0;
      // ADC resolution (f[3]) is not used: the format fixes the range.
      if (f.size() > 4) {
        if (!ParseInteger(f[4], v)) return Refused{at + "the ADC zero is no whole number"};
        s.AdcZero = v;
      }
      if (f.size() > 5) {
        // The first sample's value: a sample is held in 32 bits.
        if (!ParseInteger(f[5], v) || v < std::numeric_limits<int32_t>::min() ||
            v > std::numeric_limits<int32_t>::max())
          return Refused{at + "the initial value is no whole number of 32 bits"};
        s.InitVal = static_cast<int32_t>(v);
      }
      if (f.size() > 6) {
        if (!ParseInteger(f[6], v) || v < -32768 || v > 65535)
          return Refused{at + "the checksum is no 16-bit number"};
        s.Checksum = static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)));
      }
      if (f.size() > 7 && !ParseInteger(f[7], v))
        return Refused{at + "the block size is no whole number"};
      s.Description = rest;
      h.Signals.push_back(s);
      continue;
    }
    // Lines after the last signal line that are not comments: the header says more
    // than it declared.
    return Refused{at + "more lines than the record line declares"};
  }
  if (!haveRecord) return Refused{path + " is no WFDB header (no record line)"};
  if (h.Segments > 0 && static_cast<int>(h.SegmentList.size()) != h.Segments)
    return Refused{where + ": the record line declares " + std::to_string(h.Segments) +
                   " segments, the header lists " + std::to_string(h.SegmentList.size())};
  if (h.Segments == 0 && static_cast<int>(h.Signals.size()) != h.SignalCount)
    return Refused{where + ": the record line declares " + std::to_string(h.SignalCount) +
                   " signals, the header lists " + std::to_string(h.Signals.size())};
  return {};
}

// ---- Sample formats --------------------------------------------------------------

int32_t SignExtend(uint32_t value, int bits) {
  const uint32_t sign = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ sign)) - static_cast<int32_t>(sign);
}

uint8_t ByteAt(const std::vector<uint8_t>& b, size_t i) {
  return i < b.size() ? b[i] : 0;
}

int FlacBits(int format) {
  return format == 508 ? 8 : format == 516 ? 16 : 24;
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

// ---- Where decoded samples go ----------------------------------------------------

// One signal's digital samples, handed over in stored order as they are decoded: into
// its physical samples at once (the skew applied, the invalid value missing, the
// checksum kept over the record's frames), so that no second copy of a record is held;
// or only counted, for a stream whose length shows only as it decodes.
struct SignalSink {
  std::vector<double>* Physical = nullptr;  // Count samples, missing until given; none: counted
  uint64_t Shift = 0;                       // the skew's samples: stored k is sample k - Shift
  uint64_t Count = 0;                       // the signal's samples in the record
  std::optional<int32_t> Invalid;
  double Baseline = 0, Gain = 1;
  bool Differences = false;  // format 8: the bytes are differences from InitVal
  int64_t Sum = 0;
  uint64_t Stored = 0;    // samples given so far
  uint32_t Checksum = 0;  // of the first Count stored samples

  void Put(int32_t v) {
    if (Physical == nullptr) {
      ++Stored;
      return;
    }
    if (Differences) {
      Sum += v;
      v = static_cast<int32_t>(Sum);  // a 32-bit sample wraps as one
    }
    if (Stored < Count) Checksum += static_cast<uint32_t>(v);
    if (Stored >= Shift && Stored - Shift < Count && !(Invalid && v == *Invalid))
      (*Physical)[Stored - Shift] = (static_cast<double>(v) - Baseline) / Gain;
    ++Stored;
  }
};

// ---- FLAC ------------------------------------------------------------------------

struct FlacState {
  const InputFile* File = nullptr;
  uint64_t Position = 0;
  unsigned Bits = 0;                         // the bits a sample the format stores
  std::vector<SignalSink>* Sinks = nullptr;  // one a channel
  std::vector<uint64_t> Need;                // per channel: the samples wanted
  std::vector<uint64_t> Have;                // per channel: the samples given
  uint64_t Left = 0;                         // the samples all channels may still give
  // STREAMINFO.
  unsigned StreamChannels = 0, StreamBits = 0;
  uint64_t StreamSamples = 0;  // a channel's, 0 when the stream does not say
  bool Failed = false;
  bool Exceeded = false;  // more samples than state.Left
  bool Enough = false;    // every channel holds what is wanted: the rest is not decoded
  std::string Reason;
};

FLAC__StreamDecoderReadStatus FlacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* data) {
  auto* s = static_cast<FlacState*>(data);
  Result<size_t> got = ReadAt(*s->File, s->Position, buffer, *bytes);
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

void FlacMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  auto* s = static_cast<FlacState*>(data);
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  s->StreamChannels = m->data.stream_info.channels;
  s->StreamBits = m->data.stream_info.bits_per_sample;
  s->StreamSamples = m->data.stream_info.total_samples;
}

FLAC__StreamDecoderWriteStatus FlacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* data) {
  auto* s = static_cast<FlacState*>(data);
  if (s->Failed) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  if (frame->header.channels != s->Sinks->size()) {
    s->Failed = true;
    s->Reason = "the number of channels changes within the stream";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (frame->header.bits_per_sample != s->Bits) {
    s->Failed = true;
    s->Reason = "the size of a sample changes within the stream";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Each frame is held against what the header asks for and what a record may hold
  // before it is taken: a small stream of a constant signal decodes to any length.
  bool enough = true;
  for (size_t c = 0; c < s->Sinks->size(); ++c) {
    const uint64_t take = std::min<uint64_t>(frame->header.blocksize, s->Need[c] - s->Have[c]);
    if (take > s->Left) {
      s->Failed = s->Exceeded = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    s->Left -= take;
    SignalSink& sink = (*s->Sinks)[c];
    for (uint64_t k = 0; k < take; ++k) sink.Put(buffer[c][k]);
    s->Have[c] += take;
    enough = enough && s->Have[c] >= s->Need[c];
  }
  if (enough) {
    s->Enough = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* s = static_cast<FlacState*>(data);
  s->Failed = true;
  s->Reason = FLAC__StreamDecoderErrorStatusString[status];
}

// The stream of `file` into state.Sinks, as many samples a channel as state.Need says and
// no more than state.Left in all; with `metadataOnly`, only its STREAMINFO. `format` and
// `signals` are what the header says the stream holds, checked against the STREAMINFO
// before a frame is decoded.
Result<> DecodeFlac(const InputFile& file, const std::string& path, int format, size_t signals,
                    FlacState& state, bool metadataOnly = false) {
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (decoder == nullptr) return Refused{"out of memory"};
  state.File = &file;
  state.Bits = static_cast<unsigned>(FlacBits(format));
  state.Have.assign(signals, 0);
  std::string reason;
  if (FLAC__stream_decoder_init_stream(decoder, FlacRead, nullptr, nullptr, nullptr, nullptr,
                                       FlacWrite, FlacMetadata, FlacError,
                                       &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    reason = "cannot read " + path;
  } else if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder) || state.Failed ||
             state.StreamChannels == 0) {
    reason = path + " is no readable FLAC stream" +
             (state.Reason.empty() ? "" : " (" + state.Reason + ")");
  } else if (state.StreamChannels != signals) {
    reason = path + " holds " + std::to_string(state.StreamChannels) + " channels for " +
             std::to_string(signals) + " signals";
  } else if (state.StreamBits != state.Bits) {
    reason = path + " holds " + std::to_string(state.StreamBits) + "-bit samples, format " +
             std::to_string(format) + " " + std::to_string(state.Bits) + "-bit ones";
  } else if (!metadataOnly) {
    // A stream that says its length is held to what it may give before any of it is
    // decoded; one that does not, as it decodes.
    uint64_t wanted = 0;
    for (uint64_t need : state.Need)
      wanted = AddOrMost(wanted, state.StreamSamples > 0 ? std::min(need, state.StreamSamples) : 0);
    if (wanted > state.Left) {
      state.Exceeded = true;
    } else if ((!FLAC__stream_decoder_process_until_end_of_stream(decoder) || state.Failed) &&
               !state.Enough && !state.Exceeded) {
      reason = path + " is no readable FLAC stream" +
               (state.Reason.empty() ? "" : " (" + state.Reason + ")");
    }
  }
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  if (state.Exceeded) return TooLarge(path);
  if (!reason.empty()) return Refused{reason};
  return {};
}

// ---- Reading one ordinary record ---------------------------------------------------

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

// One signal file and the signals it holds.
struct FileGroup {
  std::string File;
  std::vector<int> Members;  // indexes into Header::Signals, in the header's order
  uint64_t PerFrame = 0;     // samples of a frame, all members together
  int MaxSkew = 0;
  bool Known = false;       // the frames the file holds are known before it is decoded
  uint64_t FileFrames = 0;  // whole frames the file holds, when Known
};

std::string PathOf(const Header& h, Folder& folder, const FileGroup& g) {
  return PathIn(folder, h.Signals[g.Members[0]].File);
}

Result<InputFile> OpenGroup(const Header& h, Folder& folder, const FileGroup& g) {
  const std::string path = PathOf(h, folder, g);
  return OpenFile(folder, h.Signals[g.Members[0]].File, "the signal file " + path,
                  "the signal file " + path + " is missing");
}

// Checks the group's signals agree, and how many frames the file holds: from its size,
// or from a FLAC stream's STREAMINFO.
Result<> PlanFile(const Header& h, Folder& folder, FileGroup& g) {
  const SignalLine& first = h.Signals[g.Members[0]];
  for (int m : g.Members) {
    const SignalLine& s = h.Signals[m];
    if (s.Format != first.Format)
      return Refused{"the signals of " + Shown(first.File) + " have different formats (" +
                     std::to_string(first.Format) + " and " + std::to_string(s.Format) + ")"};
    if (s.Offset != first.Offset)
      return Refused{"the signals of " + Shown(first.File) + " give different byte offsets"};
    g.PerFrame += static_cast<uint64_t>(s.Spf);
    g.MaxSkew = std::max(g.MaxSkew, s.Skew);
  }
  Result<InputFile> opened = OpenGroup(h, folder, g);
  if (!opened) return Refused{opened.Why()};
  const InputFile& file = opened.Value();
  const std::string path = PathOf(h, folder, g);
  if (IsFlac(first.Format)) {
    std::vector<SignalSink> none(g.Members.size());
    FlacState state;
    state.Sinks = &none;
    if (Result<> done = DecodeFlac(file, path, first.Format, g.Members.size(), state, true); !done)
      return done;
    g.Known = state.StreamSamples > 0;
    g.FileFrames = std::numeric_limits<uint64_t>::max();
    for (int m : g.Members)
      g.FileFrames = std::min<uint64_t>(g.FileFrames, state.StreamSamples / h.Signals[m].Spf);
    return {};
  }
  const uint64_t offset = static_cast<uint64_t>(first.Offset);
  if (offset > file.Size)
    return Refused{path + " is shorter than its byte offset " + std::to_string(offset)};
  g.FileFrames = SamplesInBytes(first.Format, file.Size - offset) / g.PerFrame;
  g.Known = true;
  return {};
}

// The frames of a FLAC stream that does not say its length, decoded and counted (not
// kept) for it, as long as it stays within the `most` samples a record may hold.
Result<uint64_t> CountFrames(const Header& h, Folder& folder, FileGroup& g, uint64_t most) {
  Result<InputFile> opened = OpenGroup(h, folder, g);
  if (!opened) return Refused{opened.Why()};
  std::vector<SignalSink> sinks(g.Members.size());
  FlacState state;
  state.Sinks = &sinks;
  state.Need.assign(g.Members.size(), std::numeric_limits<uint64_t>::max());
  state.Left = most;
  if (Result<> done = DecodeFlac(opened.Value(), PathOf(h, folder, g),
                                 h.Signals[g.Members[0]].Format, g.Members.size(), state);
      !done)
    return Refused{done.Why()};
  uint64_t frames = std::numeric_limits<uint64_t>::max();
  for (size_t k = 0; k < g.Members.size(); ++k)
    frames = std::min<uint64_t>(frames, state.Have[k] / h.Signals[g.Members[k]].Spf);
  return frames;
}

// The group's samples into its signals' sinks: `frames` of them (the record's and the
// skew's), or as many as the file holds. The frames given.
Result<uint64_t> DecodeFile(const Header& h, Folder& folder, const FileGroup& g, uint64_t frames,
                            std::vector<SignalSink>& sinks) {
  const SignalLine& first = h.Signals[g.Members[0]];
  Result<InputFile> opened = OpenGroup(h, folder, g);
  if (!opened) return Refused{opened.Why()};
  const InputFile& file = opened.Value();
  const std::string path = PathOf(h, folder, g);
  if (IsFlac(first.Format)) {
    FlacState state;
    state.Sinks = &sinks;
    for (int m : g.Members)
      state.Need.push_back(TimesOrMost(frames, static_cast<uint64_t>(h.Signals[m].Spf)));
    state.Left = std::numeric_limits<uint64_t>::max();  // Need is within the record
    if (Result<> done = DecodeFlac(file, path, first.Format, g.Members.size(), state); !done)
      return Refused{done.Why()};
    uint64_t given = std::numeric_limits<uint64_t>::max();
    for (size_t k = 0; k < g.Members.size(); ++k)
      given = std::min<uint64_t>(given, state.Have[k] / h.Signals[g.Members[k]].Spf);
    return given;
  }
  frames = std::min(frames, g.FileFrames);
  const uint64_t samples = frames * g.PerFrame;
  // Decoded a piece at a time, each sample handed to its signal in frame order.
  size_t member = 0;
  int within = 0;
  std::vector<uint8_t> bytes;
  for (uint64_t done = 0; done < samples;) {
    const uint64_t n = std::min(kPieceSamples, samples - done);
    // A last group cut short still has the bytes the file holds of it read (a last pair
    // of 310 may have its second word whole).
    const size_t least = BytesForSamples(first.Format, n);
    bytes.resize(least + 4);
    const uint64_t at = static_cast<uint64_t>(first.Offset) + BytesForSamples(first.Format, done);
    Result<size_t> got = ReadAt(file, at, bytes.data(), bytes.size());
    if (!got) return Refused{got.Why()};
    if (got.Value() < least) return Refused{path + " grew shorter while it was read"};
    bytes.resize(got.Value());
    for (int32_t v : DecodeSamples(first.Format, bytes, n)) {
      sinks[member].Put(v);
      if (++within == h.Signals[g.Members[member]].Spf) {
        within = 0;
        if (++member == g.Members.size()) member = 0;
      }
    }
    done += n;
  }
  return frames;
}

// An ordinary record (one segment): every signal, with no more than `most` samples in all.
// Its length (the header's, or the shortest file's) and so every sample it will hold are
// counted before any file is decoded; only a FLAC stream that does not say its length is
// decoded twice, once to count it (within what the record may hold), once to keep it.
Result<> ReadOrdinary(const Header& h, Folder& folder, Recording& rec, uint64_t most) {
  rec.Name = h.Name;
  rec.Kind = "WFDB";
  rec.Start = h.Start;
  rec.Comments = h.Comments;
  // Group the signals by file, in header order.
  std::vector<FileGroup> groups;
  std::map<std::string, size_t> groupOf;
  for (int i = 0; i < static_cast<int>(h.Signals.size()); ++i) {
    const std::string& f = h.Signals[i].File;
    if (f == "~") continue;  // a layout's signals have no file
    const auto [it, fresh] = groupOf.emplace(f, groups.size());
    if (fresh) {
      groups.emplace_back();
      groups.back().File = f;
    }
    groups[it->second].Members.push_back(i);
  }
  const std::string name = "the record " + h.Name;
  auto shortFile = [&](const FileGroup& g, uint64_t held) {
    return Refused{"the header of " + h.Name + " says " + std::to_string(*h.Frames) +
                   " samples a signal, " + Shown(g.File) + " holds " + std::to_string(held)};
  };
  std::optional<uint64_t> frames;
  if (h.Frames) frames = static_cast<uint64_t>(*h.Frames);
  for (FileGroup& g : groups) {
    if (Result<> planned = PlanFile(h, folder, g); !planned) return planned;
    if (!g.Known) continue;
    if (h.Frames && g.FileFrames < *frames) return shortFile(g, g.FileFrames);
    if (!h.Frames) frames = frames ? std::min(*frames, g.FileFrames) : g.FileFrames;
  }
  for (FileGroup& g : groups) {
    if (g.Known || h.Frames) continue;
    Result<uint64_t> held = CountFrames(h, folder, g, most);
    if (!held) return Refused{held.Why()};
    frames = frames ? std::min(*frames, held.Value()) : held.Value();
  }
  const uint64_t n = frames.value_or(0);
  SampleCount count(most);
  for (const SignalLine& s : h.Signals)
    if (!count.Add(n, s.Spf)) return TooLarge(name);

  rec.Signals.reserve(h.Signals.size());
  for (size_t i = 0; i < h.Signals.size(); ++i) {
    rec.Signals.push_back(SignalOf(h, i));
    rec.Signals.back().Samples.assign(static_cast<size_t>(n) * h.Signals[i].Spf, std::nan(""));
  }
  for (const FileGroup& g : groups) {
    std::vector<SignalSink> sinks(g.Members.size());
    for (size_t k = 0; k < g.Members.size(); ++k) {
      const SignalLine& s = h.Signals[g.Members[k]];
      SignalSink& sink = sinks[k];
      sink.Physical = &rec.Signals[g.Members[k]].Samples;
      sink.Count = sink.Physical->size();
      sink.Shift = static_cast<uint64_t>(s.Skew) * s.Spf;
      sink.Invalid = s.Format == 8 ? std::nullopt : InvalidValue(s.Format);
      sink.Baseline = rec.Signals[g.Members[k]].Baseline;
      sink.Gain = s.Gain;
      sink.Differences = s.Format == 8;
      sink.Sum = s.InitVal.value_or(0);
    }
    Result<uint64_t> given = DecodeFile(h, folder, g, n + g.MaxSkew, sinks);
    if (!given) return Refused{given.Why()};
    if (h.Frames && given.Value() < n) return shortFile(g, given.Value());
    for (size_t k = 0; k < g.Members.size(); ++k) {
      const SignalLine& s = h.Signals[g.Members[k]];
      Signal& out = rec.Signals[g.Members[k]];
      // The checksum covers the samples as stored, the first n frames.
      out.ComputedChecksum =
          static_cast<int16_t>(static_cast<uint16_t>(sinks[k].Checksum & 0xFFFF));
      out.HeaderChecksum = s.Checksum;
      if (s.Checksum && *s.Checksum != *out.ComputedChecksum)
        out.Refusal = "its checksum " + std::to_string(*out.ComputedChecksum) +
                      " differs from the header's " + std::to_string(*s.Checksum);
    }
  }
  return {};
}

std::string HeaderFile(const std::string& name) {
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hea") == 0) return name;
  return name + ".hea";
}

Result<> ReadMultiSegment(const Header& master, Folder& folder, Recording& rec, uint64_t most) {
  rec.Name = master.Name;
  rec.Kind = "WFDB";
  rec.Start = master.Start;
  rec.Comments = master.Comments;
  // Every segment's header, each read once however often the record names it.
  std::map<std::string, Header> headers;
  auto segmentHeader = [&](const std::string& name) -> Result<const Header*> {
    auto found = headers.find(name);
    if (found == headers.end()) {
      Header sh;
      if (Result<> done = ParseHeader(folder, HeaderFile(name), sh); !done)
        return Refused{done.Why()};
      if (sh.Segments > 0)
        return Refused{"the segment " + Shown(name) + " is itself a multi-segment record"};
      found = headers.emplace(name, std::move(sh)).first;
    }
    return &found->second;
  };
  const std::vector<Segment>& segments = master.SegmentList;
  size_t firstData = 0;
  bool layout = false;
  std::vector<Signal> signals;
  std::vector<int> spf;
  if (!segments.empty() && segments[0].Frames == 0 && segments[0].Name != "~") {
    layout = true;
    firstData = 1;
    Result<const Header*> read = segmentHeader(segments[0].Name);
    if (!read) return Refused{read.Why()};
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
  }
  // Every segment's header before any samples: the signals the record will have, how
  // many samples it will hold and how many signals are read for it.
  uint64_t signalsRead = 0;
  bool haveSignals = layout;
  for (size_t g = firstData; g < segments.size(); ++g) {
    const Segment& seg = segments[g];
    if (seg.Name == "~") {
      if (!haveSignals)
        return Refused{"the first data segment of " + master.Name +
                       " is a gap and there is no layout segment"};
      continue;
    }
    Result<const Header*> read = segmentHeader(seg.Name);
    if (!read) return Refused{read.Why()};
    const Header& sh = *read.Value();
    if (std::fabs(sh.Frequency - master.Frequency) > 1e-9 * master.Frequency)
      return Refused{"the segment " + Shown(seg.Name) + " runs at " + FormatNumber(sh.Frequency) +
                     " Hz, the record at " + FormatNumber(master.Frequency)};
    if (!haveSignals) {
      for (size_t i = 0; i < sh.Signals.size(); ++i) {
        signals.push_back(SignalOf(sh, i));
        spf.push_back(sh.Signals[i].Spf);
      }
      haveSignals = true;
    } else if (!layout && sh.Signals.size() != signals.size()) {
      return Refused{"the segment " + Shown(seg.Name) + " has " +
                     std::to_string(sh.Signals.size()) + " signals, the first one " +
                     std::to_string(signals.size())};
    }
    // Joining the segment visits its signals and the record's.
    signalsRead += std::max(sh.Signals.size(), signals.size());
    if (signalsRead > kMostSegmentSignals)
      return Refused{"the segments of " + master.Name + " hold more than " +
                     std::to_string(kMostSegmentSignals) + " signals in all"};
  }
  // The record's frames, and so every signal's length, before any of it is read.
  uint64_t recordFrames = 0;
  for (size_t g = firstData; g < segments.size(); ++g)
    recordFrames = AddOrMost(recordFrames, static_cast<uint64_t>(segments[g].Frames));
  SampleCount total(most);
  for (size_t i = 0; i < signals.size(); ++i)
    if (!total.Add(recordFrames, spf[i])) return TooLarge("the record " + master.Name);
  for (size_t i = 0; i < signals.size(); ++i)
    signals[i].Samples.reserve(static_cast<size_t>(recordFrames) * spf[i]);

  uint64_t filled = 0;  // samples joined so far, all signals together
  for (size_t g = firstData; g < segments.size(); ++g) {
    const Segment& seg = segments[g];
    if (seg.Frames == 0 && seg.Name == "~") continue;
    if (seg.Name == "~") {
      for (size_t i = 0; i < signals.size(); ++i) {
        const size_t count = static_cast<size_t>(seg.Frames) * spf[i];
        signals[i].Samples.insert(signals[i].Samples.end(), count, std::nan(""));
        filled += count;
      }
      continue;
    }
    const Header& sh = *segmentHeader(seg.Name).Value();
    Recording part;
    // The segment's samples and those already joined together stay within the limit.
    if (Result<> done = ReadOrdinary(sh, folder, part, most - filled); !done) return done;
    // A segment header without a length runs to the end of its files.
    long long frames = sh.Frames.value_or(0);
    if (!sh.Frames && !part.Signals.empty() && !sh.Signals.empty())
      frames = static_cast<long long>(part.Signals[0].Samples.size() / sh.Signals[0].Spf);
    if (frames != seg.Frames)
      return Refused{"the segment " + Shown(seg.Name) + " holds " + std::to_string(frames) +
                     " samples, the record's header says " + std::to_string(seg.Frames)};
    std::vector<bool> used(part.Signals.size(), false);
    for (size_t i = 0; i < signals.size(); ++i) {
      int match = -1;
      if (layout) {
        for (size_t k = 0; k < part.Signals.size() && match < 0; ++k)
          if (!used[k] && part.Signals[k].Name == signals[i].Name) match = static_cast<int>(k);
      } else {
        match = static_cast<int>(i);
      }
      const size_t count = static_cast<size_t>(seg.Frames) * spf[i];
      filled += count;
      if (match < 0) {
        signals[i].Samples.insert(signals[i].Samples.end(), count, std::nan(""));
        continue;
      }
      used[match] = true;
      Signal& src = part.Signals[match];
      if (sh.Signals[match].Spf != spf[i])
        return Refused{"signal " + Shown(signals[i].Name) + " has " +
                       std::to_string(sh.Signals[match].Spf) + " samples a frame in segment " +
                       Shown(seg.Name) + ", " + std::to_string(spf[i]) + " elsewhere"};
      if (layout && signals[i].Gain == 0) {
        signals[i].Gain = src.Gain;
        signals[i].Baseline = src.Baseline;
        signals[i].Format = src.Format;
      }
      if (src.HeaderChecksum) ++signals[i].SegmentsChecked;
      if (!src.Refusal.empty() && signals[i].Refusal.empty())
        signals[i].Refusal = "in segment " + seg.Name + " " + src.Refusal;
      signals[i].Samples.insert(signals[i].Samples.end(), src.Samples.begin(), src.Samples.end());
    }
  }
  rec.Signals = std::move(signals);
  return {};
}

// The record whose header is `file` in `folder`.
Result<Recording> ReadRecord(Folder& folder, const std::string& file) {
  Recording rec;
  Header h;
  Result<> done = ParseHeader(folder, file, h, true);
  if (done)
    done = h.Segments > 0 ? ReadMultiSegment(h, folder, rec, kMostRecordSamples)
                          : ReadOrdinary(h, folder, rec, kMostRecordSamples);
  if (!done) return Refused{done.Why()};
  rec.Files = std::move(folder.Seen);
  return rec;
}

}  // namespace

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
      return 3 * (n / 2) + (n % 2 ? 2 : 0);
    // A last pair of 310 may end after the second word's first byte: its top bits are then 0.
    case 310:
      return 4 * (n / 3) + (n % 3 == 1 ? 2 : n % 3 == 2 ? 3 : 0);
    case 311:
      return 4 * (n / 3) + (n % 3 == 1 ? 2 : n % 3 == 2 ? 3 : 0);
    default:
      return 0;
  }
}

std::vector<int32_t> DecodeSamples(int format, const std::vector<uint8_t>& b, size_t count) {
  std::vector<int32_t> out;
  out.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    int32_t v = 0;
    switch (format) {
      case 8:
        v = static_cast<int8_t>(ByteAt(b, k));
        break;
      case 80:
        v = static_cast<int32_t>(ByteAt(b, k)) - 128;
        break;
      case 16:
        v = static_cast<int16_t>(ByteAt(b, 2 * k) | ByteAt(b, 2 * k + 1) << 8);
        break;
      case 61:
        v = static_cast<int16_t>(ByteAt(b, 2 * k) << 8 | ByteAt(b, 2 * k + 1));
        break;
      case 160:
        v = static_cast<int32_t>(ByteAt(b, 2 * k) | ByteAt(b, 2 * k + 1) << 8) - 32768;
        break;
      case 24:
        v = SignExtend(ByteAt(b, 3 * k) | ByteAt(b, 3 * k + 1) << 8 |
                           static_cast<uint32_t>(ByteAt(b, 3 * k + 2)) << 16,
                       24);
        break;
      case 32:
        v = static_cast<int32_t>(ByteAt(b, 4 * k) | ByteAt(b, 4 * k + 1) << 8 |
                                 ByteAt(b, 4 * k + 2) << 16 |
                                 static_cast<uint32_t>(ByteAt(b, 4 * k + 3)) << 24);
        break;
      case 212: {
        const size_t g = 3 * (k / 2);
        const uint32_t b1 = ByteAt(b, g + 1);
        v = k % 2 == 0 ? SignExtend(ByteAt(b, g) | (b1 & 0x0F) << 8, 12)
                       : SignExtend(ByteAt(b, g + 2) | (b1 >> 4) << 8, 12);
        break;
      }
      case 310: {
        const size_t g = 4 * (k / 3);
        const uint32_t w0 = ByteAt(b, g) | ByteAt(b, g + 1) << 8;
        const uint32_t w1 = ByteAt(b, g + 2) | ByteAt(b, g + 3) << 8;
        const int r = static_cast<int>(k % 3);
        const uint32_t raw = r == 0   ? (w0 >> 1) & 0x3FF
                             : r == 1 ? (w1 >> 1) & 0x3FF
                                      : ((w0 >> 11) & 0x1F) | ((w1 >> 11) & 0x1F) << 5;
        v = SignExtend(raw, 10);
        break;
      }
      case 311: {
        const size_t g = 4 * (k / 3);
        const uint32_t w = ByteAt(b, g) | ByteAt(b, g + 1) << 8 | ByteAt(b, g + 2) << 16 |
                           static_cast<uint32_t>(ByteAt(b, g + 3)) << 24;
        v = SignExtend((w >> (10 * (k % 3))) & 0x3FF, 10);
        break;
      }
      default:
        break;
    }
    out.push_back(v);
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

int Checksum16(const std::vector<int32_t>& digital) {
  uint32_t sum = 0;
  for (int32_t v : digital) sum += static_cast<uint32_t>(v);
  return static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
}

Result<Recording> ReadWfdb(const std::string& path, const ReadOptions& options) {
  const std::string header = HeaderFile(path);
  Folder folder;
  folder.Path = std::filesystem::path(header).parent_path().string();
  if (folder.Path.empty()) folder.Path = ".";
  folder.Real = RealFolderOf(header);
  folder.FollowLinks = options.FollowLinks;
  return ReadRecord(folder, std::filesystem::path(header).filename().string());
}

Result<Recording> ReadWfdbFromMemory(const std::string& name,
                                     const std::map<std::string, std::vector<uint8_t>>& files) {
  Folder folder;
  folder.Memory = &files;
  return ReadRecord(folder, HeaderFile(name));
}

bool IsBeatCode(int code) {
  return (code >= 1 && code <= 13) || code == 25 || code == 30 || code == 31 || code == 34 ||
         code == 35 || code == 38 || code == 41;
}

Result<std::vector<Annotation>> ReadAnnotations(const std::string& path, double* resolution) {
  Result<InputFile> opened = OpenInput(path, path);
  if (!opened) return Refused{opened.Why()};
  const InputFile& file = opened.Value();
  // Two bytes an annotation at the least, as many as a record's samples at the most.
  if (file.Size > 2 * kMostRecordSamples) return TooLarge(path);
  std::vector<uint8_t> bytes(static_cast<size_t>(file.Size));
  Result<size_t> got = ReadAt(file, 0, bytes.data(), bytes.size());
  if (!got) return Refused{got.Why()};
  bytes.resize(got.Value());
  std::vector<Annotation> out;
  long long t = 0;
  size_t i = 0;
  auto word = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  while (i + 1 < bytes.size()) {
    const uint16_t w = word(i);
    i += 2;
    if (w == 0) return out;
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
      double r = 0;
      if (resolution && aux.rfind(tag, 0) == 0 && ParseDouble(aux.substr(tag.size()), r) && r > 0)
        *resolution = r;
      i += static_cast<size_t>(low + (low & 1));
    } else if (code >= 60) {
      // NUM, SUB, CHN: fields of the annotation before; no time passes.
    } else {
      t += low;
      out.push_back({t, code});
    }
  }
  if (i >= bytes.size()) return out;  // no end word: the file simply stops
  return Refused{path + " ends inside an annotation"};
}

}  // namespace formats
