// WFDB records.
#include "formats/wfdb.h"

#include <FLAC/stream_decoder.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "formats/text.h"

namespace formats {

namespace {

// A record larger than this many samples in all is refused rather than allocated.
constexpr size_t kMostSamples = size_t{1} << 27;
// The most signals a header may declare.
constexpr int kMostSignals = 4096;

// Turns a WFDB header and the signal files it names into a Recording of physical values, and an
// annotation file into times and codes. ReadWfdb parses the header first and then takes one of two
// paths: an ordinary record is read file by file, while a multi-segment one sends its segments
// through that same path and joins the results. Stored samples are unpacked to integers, summed
// for the checksum, shifted by the skew and then scaled, with NaN wherever a sample is missing.
// The first refusal ends the read and is handed up to the caller.
struct SignalLine {
  std::string File;
  int Format = 0;
  // Samples of this signal in one frame. ParseFormatField keeps it from 1 to 100000, so the
  // divisions by it further down never meet a zero.
  int Spf = 1;
  // Counted in frames, not samples: ReadOrdinary multiplies it by Spf before it shifts the signal.
  int Skew = 0;
  long long Offset = 0;
  double Gain = 200;
  bool Uncalibrated = false;
  // Unset when the header gives none; ReadOrdinary then takes AdcZero as the count that stands for
  // zero.
  std::optional<long long> Baseline;
  std::string Units = "mV";
  long long AdcZero = 0;
  std::optional<long long> InitVal;
  std::optional<int> Checksum;
  std::string Description;
};

// One line of a multi-segment header. The name ~ marks a gap of Frames frames; a first segment of
// 0 frames with another name is the layout, which describes signals and holds no samples.
struct Segment {
  std::string Name;
  long long Frames = 0;
};

// What ParseHeader gathers from one header. Either Signals or SegmentList is filled, depending on
// whether Segments is 0, and its length then equals the declared count.
struct Header {
  std::string Name;
  // The folder of the header itself, against which signal files and segment names are resolved. It
  // is set last, once the header has been accepted.
  std::string Folder;
  int Segments = 0;  // 0: an ordinary record
  int SignalCount = 0;
  double Frequency = 250;
  std::optional<long long> Frames;  // nullopt: to the end of the files
  std::optional<StartClock> Start;
  std::vector<SignalLine> Signals;
  std::vector<Segment> SegmentList;
  std::vector<std::string> Comments;
};

bool IsFlac(int format) {
  return format == 508 || format == 516 || format == 524;
}

// ParseHeader refuses any format not listed here, so the later steps can rely on the list. A
// format added here also needs its case in BytesForSamples, DecodeSamples and InvalidValue, or, if
// it is a FLAC one, in IsFlac and FlacBits.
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
  // The parts are read from the right, so 10:30 is minute 10, second 30, and a lone 45 is second
  // 45. The clock is written only after every part has passed.
  std::vector<std::string> parts = Split(text, ':');
  if (parts.empty() || parts.size() > 3) return false;
  double second = 0;
  // The bound of 61 leaves room for a leap second such as 60.5.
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
  // A field 212x4:2+512 gives Format 212, Spf 4, Skew 2 and Offset 512. The modifiers may come in
  // any order, and those left out keep the defaults of SignalLine.
  size_t i = 0;
  // Reads an optional sign and the digits after it, and moves i past them. Without digits the
  // piece is empty or a bare sign, which ParseInteger refuses, so a modifier with no number fails
  // the whole field.
  auto number = [&](long long& out) {
    size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return ParseInteger(text.substr(start, i - start), out);
  };
  long long v = 0;
  if (!number(v)) return false;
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
  // The units are cut off first and the baseline next, so that only the gain is left to parse. For
  // 200(1024)/mmHg the units are mmHg, the baseline 1024 and the gain 200.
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
  // A gain of 0 means that the signal is not calibrated. The default of 200 takes its place
  // because ReadOrdinary divides by the gain; the flag keeps the fact for the caller.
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
  // When fewer than `most` fields are found, i stands at the end of the line and the rest is
  // empty. ParseHeader uses this to refuse a record line with more than six fields.
  rest = Trim(line.substr(std::min(i, line.size())));
  return out;
}

// The size is checked before anything is read. When it cannot be told, file_size returns the
// largest value of its type, so that case is refused too.
Result<std::string> ReadText(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Refused{"cannot read " + path + ": no such file"};
  }
  // A header is a few lines; anything far larger is not one.
  if (std::filesystem::file_size(path, ec) > (1u << 20)) {
    return Refused{path + " is no WFDB header (larger than 1 MiB)"};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) return Refused{"cannot read " + path};
  return s.str();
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

// Goes through the header once, line by line. The first line that is neither blank nor a comment
// must be the record line, because it tells how many segment or signal lines follow and which of
// the two kinds they are. Comments may stand anywhere and are collected in order.
Result<> ParseHeader(const std::string& path, Header& h) {
  Result<std::string> read = ReadText(path);
  if (!read) return Refused{read.Why()};
  const std::string& text = read.Value();
  if (text.find('\0') != std::string::npos)
    return Refused{path + " is no WFDB header (it holds binary data)"};
  const std::string where = std::filesystem::path(path).filename().string();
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
      // A number after the slash makes this a multi-segment record: rec/3 is the record rec with
      // three segments.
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
        // A length of 0 is treated like an absent one: Frames stays unset and the length comes
        // from the files.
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
    // Segment lines are taken until the declared number is reached. A further line falls through
    // to the refusal at the end of the loop, since the signal branch asks for Segments to be 0.
    if (h.Segments > 0 && static_cast<int>(h.SegmentList.size()) < h.Segments) {
      std::vector<std::string> f = Fields(line, 2, rest);
      long long n = 0;
      if (f.size() != 2 || !ParseInteger(f[1], n) || n < 0)
        return Refused{at + "a segment line is NAME LENGTH"};
      // A segment name is stricter than a signal file's: it may hold no slash at all, so a
      // segment's header lies in the same folder as the master's. The gap mark ~ is let through
      // unchecked.
      if (f[0] != "~" && (!SafeFileName(f[0]) || f[0].find('/') != std::string::npos))
        return Refused{at + "the segment name " + f[0] + " is not a record beside the header"};
      h.SegmentList.push_back({f[0], n});
      continue;
    }
    if (h.Segments == 0 && static_cast<int>(h.Signals.size()) < h.SignalCount) {
      std::vector<std::string> f = Fields(line, 8, rest);
      SignalLine s;
      if (f.size() < 2) return Refused{at + "a signal line needs at least a file and a format"};
      s.File = f[0];
      if (!ParseFormatField(f[1], s))
        return Refused{at + "the format field " + f[1] + " cannot be read"};
      if (!KnownFormat(s.Format))
        return Refused{at + "signal format " + std::to_string(s.Format) +
                       " is not one this reader knows"};
      // The name ~ stands for a signal without a file, as a layout has; ReadOrdinary leaves its
      // samples missing.
      if (s.File != "~" && !SafeFileName(s.File))
        return Refused{at + "the signal file " + s.File + " is not a file beside the header"};
      if (f.size() > 2 && !ParseGainField(f[2], s))
        return Refused{at + "the gain field " + f[2] + " cannot be read"};
      long long v = 0;
      // ADC resolution (f[3]) is not used: the format fixes the range.
      if (f.size() > 4) {
        if (!ParseInteger(f[4], v)) return Refused{at + "the ADC zero is no whole number"};
        s.AdcZero = v;
      }
      if (f.size() > 5) {
        if (!ParseInteger(f[5], v)) return Refused{at + "the initial value is no whole number"};
        s.InitVal = v;
      }
      if (f.size() > 6) {
        // Headers may write the checksum signed or unsigned, so both ranges are accepted. The
        // value is then folded to the signed form that Checksum16 returns: 65535 becomes -1, and
        // the two can be compared directly.
        if (!ParseInteger(f[6], v) || v < -32768 || v > 65535)
          return Refused{at + "the checksum is no 16-bit number"};
        s.Checksum = static_cast<int>(static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)));
      }
      // The block size has to be a number for the line to count as well formed, but its value is
      // not kept.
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
  // Too many lines are refused inside the loop, so a difference here means that the header ended
  // early.
  if (h.Segments > 0 && static_cast<int>(h.SegmentList.size()) != h.Segments)
    return Refused{where + ": the record line declares " + std::to_string(h.Segments) +
                   " segments, the header lists " + std::to_string(h.SegmentList.size())};
  if (h.Segments == 0 && static_cast<int>(h.Signals.size()) != h.SignalCount)
    return Refused{where + ": the record line declares " + std::to_string(h.SignalCount) +
                   " signals, the header lists " + std::to_string(h.Signals.size())};
  h.Folder = std::filesystem::path(path).parent_path().string();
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

// ---- FLAC ------------------------------------------------------------------------

struct FlacState {
  std::vector<std::vector<int32_t>> Channels;
  unsigned Bits = 0;
  // The most samples one channel may reach, not the sum over the channels.
  size_t Limit = 0;
  bool Failed = false;
  std::string Reason;
};

// libFLAC calls this once for each decoded frame, with one buffer per channel. The samples are
// appended channel by channel, so after the last frame each entry of Channels holds one whole
// signal.
FLAC__StreamDecoderWriteStatus FlacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* data) {
  auto* s = static_cast<FlacState*>(data);
  const unsigned channels = frame->header.channels;
  if (s->Channels.empty()) s->Channels.resize(channels);
  // The first frame fixes the number of channels. Without this check a later frame with more of
  // them would index past the end of Channels.
  if (s->Channels.size() != channels) {
    s->Failed = true;
    s->Reason = "the number of channels changes within the stream";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  s->Bits = frame->header.bits_per_sample;
  for (unsigned c = 0; c < channels; ++c) {
    // Checked before the insert, so a long stream is stopped before the memory is taken. The
    // reason is stored because the abort status alone carries no text.
    if (s->Channels[c].size() + frame->header.blocksize > s->Limit) {
      s->Failed = true;
      s->Reason = "the stream is longer than a record can be";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    s->Channels[c].insert(s->Channels[c].end(), buffer[c], buffer[c] + frame->header.blocksize);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// After an error the decoder may find the next frame and carry on to a normal end. The flag makes
// DecodeFlac refuse the stream even then, since samples would be missing from the middle.
void FlacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* s = static_cast<FlacState*>(data);
  s->Failed = true;
  s->Reason = FLAC__StreamDecoderErrorStatusString[status];
}

// Runs the whole stream through FlacWrite and FlacError, which share `state` through the client
// pointer. `state` must therefore outlive the decoding, and its channels are of use only when the
// result is not a refusal.
Result<> DecodeFlac(const std::string& path, FlacState& state) {
  FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
  if (decoder == nullptr) return Refused{"out of memory"};
  state.Limit = kMostSamples;
  std::string reason;
  if (FLAC__stream_decoder_init_file(decoder, path.c_str(), FlacWrite, nullptr, FlacError,
                                     &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    reason = "cannot read " + path;
  } else if (!FLAC__stream_decoder_process_until_end_of_stream(decoder) || state.Failed) {
    reason = path + " is no readable FLAC stream" +
             (state.Reason.empty() ? "" : " (" + state.Reason + ")");
  }
  // Success and failure both pass through here, so the decoder is released exactly once; that is
  // why the reason is kept in a string rather than returned at once.
  FLAC__stream_decoder_finish(decoder);
  FLAC__stream_decoder_delete(decoder);
  if (!reason.empty()) return Refused{reason};
  return {};
}

// Meaningful only for a format that IsFlac accepts: anything other than 508 and 516 is answered
// with 24.
int FlacBits(int format) {
  return format == 508 ? 8 : format == 516 ? 16 : 24;
}

// ---- Reading one ordinary record ---------------------------------------------------

Result<std::vector<uint8_t>> ReadBytes(const std::string& path, long long offset) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Refused{"the signal file " + path + " is missing"};
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Refused{"cannot read " + path};
  // This has to come before the subtraction below, which is unsigned and would wrap to a huge size
  // if the offset lay beyond the end. An offset equal to the size is allowed and gives an empty
  // result.
  if (static_cast<unsigned long long>(offset) > size) {
    return Refused{path + " is shorter than its byte offset " + std::to_string(offset)};
  }
  // The widest format takes four bytes a sample, so the limit of 2^27 samples becomes 512 MiB.
  if (size - offset > kMostSamples * 4) return Refused{path + " is larger than a record can be"};
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::vector<uint8_t> bytes(size - offset);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return Refused{"cannot read " + path};
  return bytes;
}

// Writes the format back as a header would, leaving out the modifiers that have no effect: Spf 4
// and Skew 2 in format 212 give 212x4:2.
std::string FormatName(const SignalLine& s) {
  std::string name = std::to_string(s.Format);
  if (s.Spf > 1) name += "x" + std::to_string(s.Spf);
  if (s.Skew > 0) name += ":" + std::to_string(s.Skew);
  if (s.Offset > 0) name += "+" + std::to_string(s.Offset);
  return name;
}

// The stored digital samples of every signal of one file, in stored order, and how many
// whole frames the file holds.
Result<> ReadSignalFile(const Header& h, const std::vector<int>& members,
                        std::vector<std::vector<int32_t>>& stored, long long& frames) {
  // `members` holds at least one index into Signals, and `stored` has one entry for each member.
  // Signals that share a file are interleaved in it, so they must agree on format and byte offset
  // before any of it is decoded.
  const SignalLine& first = h.Signals[members[0]];
  const std::string path = (std::filesystem::path(h.Folder) / first.File).string();
  for (int m : members) {
    const SignalLine& s = h.Signals[m];
    if (s.Format != first.Format)
      return Refused{"the signals of " + first.File + " have different formats (" +
                     std::to_string(first.Format) + " and " + std::to_string(s.Format) + ")"};
    if (s.Offset != first.Offset)
      return Refused{"the signals of " + first.File + " give different byte offsets"};
  }
  // One frame holds Spf samples of each signal in the file. Two signals with 1 and 4 samples a
  // frame make 5.
  size_t perFrame = 0;
  for (int m : members) perFrame += h.Signals[m].Spf;

  if (IsFlac(first.Format)) {
    FlacState state;
    if (Result<> done = DecodeFlac(path, state); !done) return done;
    // A FLAC file carries one channel per signal, in header order, so nothing needs to be taken
    // apart as it does for the packed formats below.
    if (state.Channels.size() != members.size())
      return Refused{path + " holds " + std::to_string(state.Channels.size()) + " channels for " +
                     std::to_string(members.size()) + " signals"};
    if (static_cast<int>(state.Bits) != FlacBits(first.Format))
      return Refused{path + " holds " + std::to_string(state.Bits) + "-bit samples, format " +
                     std::to_string(first.Format) + " " + std::to_string(FlacBits(first.Format)) +
                     "-bit ones"};
    // Starts at the largest value so that the channel with the fewest whole frames decides.
    frames = std::numeric_limits<long long>::max();
    for (size_t k = 0; k < members.size(); ++k) {
      const int spf = h.Signals[members[k]].Spf;
      frames = std::min<long long>(frames, static_cast<long long>(state.Channels[k].size() / spf));
      stored[k] = std::move(state.Channels[k]);
    }
    return {};
  }

  Result<std::vector<uint8_t>> read = ReadBytes(path, first.Offset);
  if (!read) return Refused{read.Why()};
  const std::vector<uint8_t>& bytes = read.Value();
  // Whole frames the bytes hold; a partial last group counts when its shortest form is there.
  size_t samples = 0;
  {
    // A binary search for the largest sample count whose bytes fit, as BytesForSamples has no
    // inverse here. Its result never falls as the count grows, and lo always fits. Even the
    // densest format needs more than one byte for two samples, so hi starts beyond the answer.
    // Five bytes of format 212 give 3 samples.
    size_t lo = 0, hi = bytes.size() * 2 + 2;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (BytesForSamples(first.Format, mid) <= bytes.size())
        lo = mid;
      else
        hi = mid - 1;
    }
    samples = lo;
  }
  // Samples of an unfinished last frame are dropped: 14 samples at 5 a frame make 2 frames.
  frames = static_cast<long long>(samples / perFrame);
  int maxSkew = 0;
  for (int m : members) maxSkew = std::max(maxSkew, h.Signals[m].Skew);
  long long decodeFrames = frames;
  // Skewed signals need frames past the declared length, as sample t is stored at t + skew. With
  // 1000 frames declared and a largest skew of 2, 1002 are decoded if the file has them. `frames`
  // still reports what the file holds.
  if (h.Frames) decodeFrames = std::min<long long>(frames, *h.Frames + maxSkew);
  if (static_cast<size_t>(decodeFrames) * perFrame > kMostSamples)
    return Refused{path + " is larger than a record can be"};
  const std::vector<int32_t> all = DecodeSamples(first.Format, bytes, decodeFrames * perFrame);
  size_t at = 0;
  for (size_t k = 0; k < members.size(); ++k)
    stored[k].reserve(decodeFrames * h.Signals[members[k]].Spf);
  // Deals the samples out in the order of the file: in each frame all the samples of the first
  // member, then all those of the next. `at` runs through the unpacked samples once and must
  // advance in exactly this nesting.
  for (long long f = 0; f < decodeFrames; ++f)
    for (size_t k = 0; k < members.size(); ++k)
      for (int j = 0; j < h.Signals[members[k]].Spf; ++j) stored[k].push_back(all[at++]);
  if (first.Format == 8) {
    // The stored bytes are differences: each signal's running sum starts at its initial value.
    for (size_t k = 0; k < members.size(); ++k) {
      // A missing initial value counts as 0. From 100, the differences 1 and -2 give 101 and 99.
      // This must happen before ReadOrdinary uses the samples, because its checksum and scaling
      // work on the sums.
      int64_t v = h.Signals[members[k]].InitVal.value_or(0);
      for (int32_t& d : stored[k]) {
        v += d;
        d = static_cast<int32_t>(v);
      }
    }
  }
  return {};
}

// Works in two passes: first each file is read once for all of its signals, then each signal is
// checked and scaled. The common length is known only after the first pass, when the header does
// not give it.
Result<> ReadOrdinary(const Header& h, Recording& rec) {
  rec.Name = h.Name;
  rec.Kind = "WFDB";
  rec.Start = h.Start;
  rec.Comments = h.Comments;
  // Group the signals by file, in header order.
  std::map<std::string, std::vector<int>> files;
  // The map sorts by file name, so this list keeps the order in which the header first names each
  // file, and with it the order of reading and of refusals.
  std::vector<std::string> order;
  for (int i = 0; i < static_cast<int>(h.Signals.size()); ++i) {
    const std::string& f = h.Signals[i].File;
    if (!files.count(f)) order.push_back(f);
    files[f].push_back(i);
  }
  std::vector<std::vector<int32_t>> stored(h.Signals.size());
  std::optional<long long> frames = h.Frames;
  std::map<std::string, long long> held;
  for (const std::string& f : order) {
    const std::vector<int>& members = files[f];
    if (f == "~") continue;  // a layout's signals have no file
    std::vector<std::vector<int32_t>> part(members.size());
    long long fileFrames = 0;
    if (Result<> done = ReadSignalFile(h, members, part, fileFrames); !done) return done;
    held[f] = fileFrames;
    // A file may hold more than the header declares, and the surplus is ignored, but a shorter one
    // is refused.
    if (h.Frames && fileFrames < *h.Frames)
      return Refused{"the header of " + h.Name + " says " + std::to_string(*h.Frames) +
                     " samples a signal, " + f + " holds " + std::to_string(fileFrames)};
    // Without a declared length the shortest file decides, so that all signals cover the same
    // time.
    if (!h.Frames) frames = frames ? std::min(*frames, fileFrames) : fileFrames;
    for (size_t k = 0; k < members.size(); ++k) stored[members[k]] = std::move(part[k]);
  }
  // No declared length and no file to take it from leaves 0 frames, and the signals are then
  // empty.
  const long long n = frames.value_or(0);
  size_t total = 0;
  for (const SignalLine& s : h.Signals) total += static_cast<size_t>(n) * s.Spf;
  if (total > kMostSamples)
    return Refused{"the record " + h.Name + " is larger than a record can be"};

  for (size_t i = 0; i < h.Signals.size(); ++i) {
    const SignalLine& s = h.Signals[i];
    Signal out;
    out.Name = s.Description.empty() ? "signal " + std::to_string(i + 1) : s.Description;
    out.Units = s.Units.empty() ? "mV" : s.Units;
    out.Rate = h.Frequency * s.Spf;
    out.Format = FormatName(s);
    out.Gain = s.Gain;
    out.Uncalibrated = s.Uncalibrated;
    out.Baseline = static_cast<double>(s.Baseline.value_or(s.AdcZero));
    const size_t count = static_cast<size_t>(n) * s.Spf;
    // Every sample starts out as NaN. The loop below fills in only those that exist and are valid,
    // so whatever it skips stays missing while the length and the timing are kept.
    out.Samples.assign(count, std::nan(""));
    if (s.File == "~") {
      rec.Signals.push_back(std::move(out));
      continue;
    }
    const std::vector<int32_t>& d = stored[i];
    // The checksum covers the samples as stored, the first n frames.
    std::vector<int32_t> counted(d.begin(), d.begin() + std::min(count, d.size()));
    out.ComputedChecksum = Checksum16(counted);
    out.HeaderChecksum = s.Checksum;
    // A mismatch marks this signal alone. The record is still read and the samples are still
    // converted, so the other signals stay usable.
    if (s.Checksum && *s.Checksum != *out.ComputedChecksum)
      out.Refusal = "its checksum " + std::to_string(*out.ComputedChecksum) +
                    " differs from the header's " + std::to_string(*s.Checksum);
    const std::optional<int32_t> invalid = s.Format == 8 ? std::nullopt : InvalidValue(s.Format);
    // The sample of frame t is stored at frame t + skew; past the file it is missing.
    const size_t shift = static_cast<size_t>(s.Skew) * s.Spf;
    for (size_t k = 0; k < count; ++k) {
      // With a skew of 2 frames and 4 samples a frame the shift is 8, and the last 8 samples of a
      // file without spare frames stay missing.
      if (k + shift >= d.size()) break;
      const int32_t v = d[k + shift];
      if (invalid && v == *invalid) continue;
      // With baseline 1024 and gain 200, a stored 1224 becomes 1.0 in the signal's units. The gain
      // cannot be 0 here, as ParseGainField replaces it.
      out.Samples[k] = (static_cast<double>(v) - out.Baseline) / s.Gain;
    }
    rec.Signals.push_back(std::move(out));
  }
  return {};
}

// Callers may name a record with or without the extension; both lead to the same header file.
std::string HeaderPath(const std::string& path) {
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".hea") == 0) return path;
  return path + ".hea";
}

// Builds each signal by appending one piece for every segment, with NaN for gaps and for signals a
// segment lacks. Every piece has exactly the segment's frames times the signal's Spf samples,
// which keeps all signals aligned in time. `signals` and `spf` run in parallel and must grow
// together.
Result<> ReadMultiSegment(const Header& master, Recording& rec) {
  rec.Name = master.Name;
  rec.Kind = "WFDB";
  rec.Start = master.Start;
  rec.Comments = master.Comments;
  size_t firstData = 0;
  bool layout = false;
  std::vector<Signal> signals;
  std::vector<int> spf;
  // With a layout, the full list of signals is known in advance and segments are matched to it by
  // name. Without one, the first data segment sets the list and later segments are matched by
  // position.
  if (!master.SegmentList.empty() && master.SegmentList[0].Frames == 0 &&
      master.SegmentList[0].Name != "~") {
    layout = true;
    firstData = 1;
    Header lh;
    if (Result<> done = ParseHeader(
            HeaderPath(
                (std::filesystem::path(master.Folder) / master.SegmentList[0].Name).string()),
            lh);
        !done)
      return done;
    if (lh.Segments > 0)
      return Refused{"the layout segment " + lh.Name + " is itself a multi-segment record"};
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
  size_t total = 0;
  for (size_t g = firstData; g < master.SegmentList.size(); ++g)
    total += master.SegmentList[g].Frames;
  // Without a layout the number of signals is not known yet, so only the frames are counted here;
  // ReadOrdinary checks the size of each segment as it comes.
  if (total * std::max<size_t>(1, signals.size()) > kMostSamples)
    return Refused{"the record " + master.Name + " is larger than a record can be"};

  bool haveSignals = layout;
  for (size_t g = firstData; g < master.SegmentList.size(); ++g) {
    const Segment& seg = master.SegmentList[g];
    // A gap needs the signal list to know how many samples to add, so it can come first only when
    // there is a layout.
    if (seg.Name == "~") {
      if (!haveSignals)
        return Refused{"the first data segment of " + master.Name +
                       " is a gap and there is no layout segment"};
      for (size_t i = 0; i < signals.size(); ++i)
        signals[i].Samples.insert(signals[i].Samples.end(),
                                  static_cast<size_t>(seg.Frames) * spf[i], std::nan(""));
      continue;
    }
    Header sh;
    if (Result<> done =
            ParseHeader(HeaderPath((std::filesystem::path(master.Folder) / seg.Name).string()), sh);
        !done)
      return done;
    if (sh.Segments > 0)
      return Refused{"the segment " + seg.Name + " is itself a multi-segment record"};
    // The tolerance is relative, so that a rate rounded in its last digits still counts as equal.
    // Another rate would stretch the segment's part of the time axis.
    if (std::fabs(sh.Frequency - master.Frequency) > 1e-9 * master.Frequency)
      return Refused{"the segment " + seg.Name + " runs at " + FormatNumber(sh.Frequency) +
                     " Hz, the record at " + FormatNumber(master.Frequency)};
    Recording part;
    if (Result<> done = ReadOrdinary(sh, part); !done) return done;
    // A segment header without a length runs to the end of its files.
    long long frames = sh.Frames.value_or(0);
    // The first signal's sample count divided by its Spf gives the frames ReadOrdinary found in
    // the files.
    if (!sh.Frames && !part.Signals.empty() && !sh.Signals.empty())
      frames = static_cast<long long>(part.Signals[0].Samples.size() / sh.Signals[0].Spf);
    // A segment of another length would move everything after it in time, so it is refused rather
    // than cut or padded.
    if (frames != seg.Frames)
      return Refused{"the segment " + seg.Name + " holds " + std::to_string(frames) +
                     " samples, the record's header says " + std::to_string(seg.Frames)};
    // The copies keep name, units and scaling but lose samples, checksums and refusal. These
    // belong to one segment and are gathered again below, where this same segment is appended as
    // the first piece.
    if (!haveSignals) {
      for (size_t i = 0; i < part.Signals.size(); ++i) {
        Signal s = part.Signals[i];
        s.Samples.clear();
        s.HeaderChecksum.reset();
        s.ComputedChecksum.reset();
        s.Refusal.clear();
        spf.push_back(sh.Signals[i].Spf);
        signals.push_back(s);
      }
      haveSignals = true;
    } else if (!layout && part.Signals.size() != signals.size()) {
      return Refused{"the segment " + seg.Name + " has " + std::to_string(part.Signals.size()) +
                     " signals, the first one " + std::to_string(signals.size())};
    }
    // Each signal of the segment can be taken once, so two signals with the same name are paired
    // in order instead of both matching the first.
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
      // The layout names a signal that this segment does not have. Its time is filled with missing
      // samples so that later pieces land in the right place.
      if (match < 0) {
        signals[i].Samples.insert(signals[i].Samples.end(), count, std::nan(""));
        continue;
      }
      used[match] = true;
      Signal& src = part.Signals[match];
      // `count` and the rate assume the same Spf throughout, so a segment with another one cannot
      // be appended.
      if (sh.Signals[match].Spf != spf[i])
        return Refused{"signal " + signals[i].Name + " has " +
                       std::to_string(sh.Signals[match].Spf) + " samples a frame in segment " +
                       seg.Name + ", " + std::to_string(spf[i]) + " elsewhere"};
      // A layout signal takes its scaling from a segment that carries it, while its own gain is
      // still 0. This only describes the signal: the samples were already converted with their own
      // segment's gain.
      if (layout && signals[i].Gain == 0) {
        signals[i].Gain = src.Gain;
        signals[i].Baseline = src.Baseline;
        signals[i].Format = src.Format;
      }
      if (src.HeaderChecksum) ++signals[i].SegmentsChecked;
      // The first refusal is kept and names its segment; later ones do not replace it. One bad
      // segment thus marks the whole joined signal.
      if (!src.Refusal.empty() && signals[i].Refusal.empty())
        signals[i].Refusal = "in segment " + seg.Name + " " + src.Refusal;
      signals[i].Samples.insert(signals[i].Samples.end(), src.Samples.begin(), src.Samples.end());
    }
  }
  rec.Signals = std::move(signals);
  return {};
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

// Each sample is found from its index alone, so no state passes from one to the next. Exactly
// `count` values come back: bytes beyond the end read as 0, and a format without a case here gives
// zeros. The caller limits `count` to what the bytes hold.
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
        // Formats 80 and 160 store an offset instead of a sign: here the byte 128 stands for 0,
        // there the word 32768 does.
        v = static_cast<int32_t>(ByteAt(b, k)) - 128;
        break;
      case 16:
        v = static_cast<int16_t>(ByteAt(b, 2 * k) | ByteAt(b, 2 * k + 1) << 8);
        break;
      case 61:
        // The same 16-bit value as format 16 with the bytes in the other order, high byte first.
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
        // The middle byte is shared: its low half tops the even sample, its high half the odd one.
        // The bytes 0x34, 0x12, 0x56 give 0x234 = 564 and 0x156 = 342.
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
        // The first two samples sit in bits 1 to 10 of their own words. The third is split over
        // the top five bits of both, with its low half in the first word.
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
        // The three samples lie one after another from the lowest bit up, at bits 0, 10 and 20,
        // and the top two bits are left over.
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

// Unsigned addition wraps without harm, because only the low 16 bits count. They are read as a
// signed number, the form ParseHeader stores: a sum of 40000 gives -25536.
int Checksum16(const std::vector<int32_t>& digital) {
  uint32_t sum = 0;
  for (int32_t v : digital) sum += static_cast<uint32_t>(v);
  return static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
}

Result<Recording> ReadWfdb(const std::string& path) {
  Recording rec;
  Header h;
  Result<> done = ParseHeader(HeaderPath(path), h);
  // The header alone decides which path is taken. If parsing failed, neither runs and its reason
  // is passed on.
  if (done) done = h.Segments > 0 ? ReadMultiSegment(h, rec) : ReadOrdinary(h, rec);
  if (!done) return Refused{done.Why()};
  return rec;
}

// ReadAnnotations does not apply this test, so its list also holds annotations for which this
// returns false.
bool IsBeatCode(int code) {
  return (code >= 1 && code <= 13) || code == 25 || code == 30 || code == 31 || code == 34 ||
         code == 35 || code == 38 || code == 41;
}

// Times are running sums of intervals, counted in ticks from 0, so every word must be walked in
// order even when only some annotations are wanted. `resolution` may be null, and it is left as it
// was when the file states none.
Result<std::vector<Annotation>> ReadAnnotations(const std::string& path, double* resolution) {
  Result<std::vector<uint8_t>> read = ReadBytes(path, 0);
  if (!read) return Refused{read.Why()};
  const std::vector<uint8_t>& bytes = read.Value();
  std::vector<Annotation> out;
  long long t = 0;
  size_t i = 0;
  // Low byte first. The caller must have made sure that at + 1 lies within the bytes.
  auto word = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  while (i + 1 < bytes.size()) {
    const uint16_t w = word(i);
    i += 2;
    if (w == 0) return out;
    // The top six bits are the code and the low ten the interval: the word 1044 is code 1, 20
    // ticks after the one before.
    const int code = w >> 10;
    const int low = w & 0x3FF;
    if (code == 59) {
      if (i + 3 >= bytes.size()) break;
      const uint32_t hi = word(i), lo = word(i + 2);
      // A long interval follows in two words, the high one first, so 1 and 0 add 65536 ticks. It
      // is signed and may go back in time. No annotation is added here; the next one starts from
      // the moved time.
      t += static_cast<int32_t>(hi << 16 | lo);
      i += 4;
    } else if (code == 63) {
      // For this code the low bits are a length in bytes, not an interval. The end is clamped to
      // the file, so a text that is cut short is read as far as it goes.
      const size_t end = std::min(bytes.size(), i + static_cast<size_t>(low));
      const std::string aux(bytes.begin() + static_cast<long>(i),
                            bytes.begin() + static_cast<long>(end));
      const std::string tag = "## time resolution: ";
      double r = 0;
      if (resolution && aux.rfind(tag, 0) == 0 && ParseDouble(aux.substr(tag.size()), r) && r > 0)
        *resolution = r;
      // Texts are padded to an even length to keep the words aligned: a length of 5 moves on by 6
      // bytes.
      i += static_cast<size_t>(low + (low & 1));
    } else if (code >= 60) {
      // NUM, SUB, CHN: fields of the annotation before; no time passes.
    } else {
      t += low;
      out.push_back({t, code});
    }
  }
  // A single byte left over is half a word and leads to the refusal below.
  if (i >= bytes.size()) return out;  // no end word: the file simply stops
  return Refused{path + " ends inside an annotation"};
}

}  // namespace formats
