// A small writer of WFDB records for the tests: headers and signal files in every
// format the reader knows, written from the layouts independently of the reader.
//
//   TestSignal    one signal's digital samples (stored order) and header fields
//   EncodeSamples the bytes of one file's interleaved samples in a format (not FLAC)
//   WriteFlac     a FLAC signal file, one channel a signal
//   WriteRecord   NAME.hea and the signal files in a folder
//   Label, WriteAnnotations   an annotation file of labels (SKIP for long steps, AUX text)
#pragma once

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace wfdbtest {

struct TestSignal {
  std::string File = "rec.dat";
  int Format = 16;
  int Spf = 1;
  int Skew = 0;
  long Offset = 0;
  std::string Gain = "100";  // the gain field as written: "100", "12.5(-30)/mmHg", ...
  int AdcZero = 0;
  std::vector<int32_t> Digital;      // stored order: frame by frame, Spf a frame
  std::optional<int> ChecksumShift;  // added to the true checksum; nullopt: written true
  std::string Name = "sig";
};

inline int TrueChecksum(const std::vector<int32_t>& d, size_t count) {
  long long sum = 0;
  for (size_t k = 0; k < count && k < d.size(); ++k) sum += d[k];
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long long>(sum) & 0xFFFF));
}

inline void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}

// `values` are the digital samples of the file in stored order (format 8: the values,
// turned into differences from `init`).
inline std::vector<uint8_t> EncodeSamples(int format, const std::vector<int32_t>& values) {
  std::vector<uint8_t> b;
  const size_t n = values.size();
  auto u = [&](size_t k, uint32_t mask) {
    return k < n ? static_cast<uint32_t>(values[k]) & mask : 0u;
  };
  switch (format) {
    case 8:
    case 80:
      for (int32_t v : values) b.push_back(static_cast<uint8_t>(format == 80 ? v + 128 : v));
      break;
    case 16:
      for (int32_t v : values) Put16(b, static_cast<uint32_t>(v));
      break;
    case 61:
      for (int32_t v : values) {
        b.push_back((static_cast<uint32_t>(v) >> 8) & 0xFF);
        b.push_back(static_cast<uint32_t>(v) & 0xFF);
      }
      break;
    case 160:
      for (int32_t v : values) Put16(b, static_cast<uint32_t>(v + 32768));
      break;
    case 24:
      for (int32_t v : values)
        for (int s = 0; s < 24; s += 8) b.push_back((static_cast<uint32_t>(v) >> s) & 0xFF);
      break;
    case 32:
      for (int32_t v : values)
        for (int s = 0; s < 32; s += 8) b.push_back((static_cast<uint32_t>(v) >> s) & 0xFF);
      break;
    case 212:
      for (size_t k = 0; k < n; k += 2) {
        const uint32_t a = u(k, 0xFFF), c = u(k + 1, 0xFFF);
        b.push_back(a & 0xFF);
        b.push_back(((a >> 8) & 0x0F) | ((c >> 8) & 0x0F) << 4);
        if (k + 1 < n) b.push_back(c & 0xFF);
      }
      break;
    case 310:
      for (size_t k = 0; k < n; k += 3) {
        const uint32_t a = u(k, 0x3FF), c = u(k + 1, 0x3FF), e = u(k + 2, 0x3FF);
        const uint32_t w0 = (a << 1) | (e & 0x1F) << 11;
        const uint32_t w1 = (c << 1) | ((e >> 5) & 0x1F) << 11;
        Put16(b, w0);
        if (k + 1 < n) Put16(b, w1);
      }
      break;
    case 311:
      for (size_t k = 0; k < n; k += 3) {
        const uint32_t w = u(k, 0x3FF) | u(k + 1, 0x3FF) << 10 | u(k + 2, 0x3FF) << 20;
        const size_t left = n - k;
        const size_t bytes = left >= 3 ? 4 : left == 2 ? 3 : 2;
        for (size_t s = 0; s < bytes; ++s) b.push_back((w >> (8 * s)) & 0xFF);
      }
      break;
  }
  return b;
}

inline bool WriteFlac(const std::filesystem::path& path, int bits,
                      const std::vector<std::vector<int32_t>>& channels) {
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(e, static_cast<unsigned>(channels.size()));
  FLAC__stream_encoder_set_bits_per_sample(e, static_cast<unsigned>(bits));
  FLAC__stream_encoder_set_sample_rate(e, 1000);
  bool ok = FLAC__stream_encoder_init_file(e, path.c_str(), nullptr, nullptr) ==
            FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  const size_t n = channels.empty() ? 0 : channels[0].size();
  std::vector<FLAC__int32> inter;
  for (size_t k = 0; k < n; ++k)
    for (const auto& c : channels) inter.push_back(c[k]);
  if (ok && n > 0)
    ok = FLAC__stream_encoder_process_interleaved(e, inter.data(), static_cast<unsigned>(n));
  ok = FLAC__stream_encoder_finish(e) && ok;
  FLAC__stream_encoder_delete(e);
  return ok;
}

// Writes the header and, per file, the interleaved samples. `frames` is the header's
// sample count (0: left out). Format 8 files store differences from each signal's first
// value, which goes in as INITVAL... less the first difference (0 here).
inline void WriteRecord(const std::filesystem::path& dir, const std::string& name, double fs,
                        long frames, std::vector<TestSignal> signals,
                        const std::string& extraRecordFields = "",
                        const std::vector<std::string>& comments = {}) {
  std::ofstream h(dir / (name + ".hea"));
  for (const std::string& c : comments) h << "#" << c << "\n";
  h << name << " " << signals.size() << " " << fs;
  if (frames > 0) h << " " << frames;
  h << extraRecordFields << "\n";
  // Files in the order first named.
  std::vector<std::string> files;
  for (const auto& s : signals)
    if (std::find(files.begin(), files.end(), s.File) == files.end()) files.push_back(s.File);
  for (const std::string& f : files) {
    std::vector<const TestSignal*> members;
    for (const auto& s : signals)
      if (s.File == f) members.push_back(&s);
    const size_t nframes = members[0]->Digital.size() / members[0]->Spf;
    const int format = members[0]->Format;
    if (format >= 500) {
      std::vector<std::vector<int32_t>> ch;
      for (const auto* m : members) ch.push_back(m->Digital);
      WriteFlac(dir / f, format - 500, ch);
      continue;
    }
    std::vector<int32_t> stream;
    for (size_t t = 0; t < nframes; ++t)
      for (const auto* m : members)
        for (int j = 0; j < m->Spf; ++j) {
          const size_t k = t * m->Spf + j;
          stream.push_back(format == 8
                               ? m->Digital[k] - (k == 0 ? m->Digital[0] : m->Digital[k - 1])
                               : m->Digital[k]);
        }
    std::vector<uint8_t> bytes(static_cast<size_t>(members[0]->Offset), 0xAB);
    const std::vector<uint8_t> data = EncodeSamples(format, stream);
    bytes.insert(bytes.end(), data.begin(), data.end());
    std::ofstream out(dir / f, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  for (const auto& s : signals) {
    h << s.File << " " << s.Format;
    if (s.Spf > 1) h << "x" << s.Spf;
    if (s.Skew > 0) h << ":" << s.Skew;
    if (s.Offset > 0) h << "+" << s.Offset;
    const size_t counted = frames > 0 ? static_cast<size_t>(frames) * s.Spf : s.Digital.size();
    const int init = s.Digital.empty() ? 0 : s.Digital[0];
    h << " " << s.Gain << " 16 " << s.AdcZero << " " << init;
    h << " " << TrueChecksum(s.Digital, counted) + s.ChecksumShift.value_or(0);
    h << " 0 " << s.Name << "\n";
  }
}

struct Label {
  long long Sample = 0;  // at the frame rate, in order
  int Code = 1;
  std::string Aux;  // text after the label, none when empty
};

// The labels as an annotation file: a step past 1023 samples as a SKIP (the 32-bit step,
// high word first), each label's text as an AUX after it (padded to even), a 0 at the end.
inline void WriteAnnotations(const std::filesystem::path& path, const std::vector<Label>& labels) {
  std::vector<uint8_t> b;
  long long at = 0;
  for (const Label& l : labels) {
    long long step = l.Sample - at;
    if (step > 1023) {
      Put16(b, 59u << 10);
      const uint32_t s = static_cast<uint32_t>(step);
      Put16(b, s >> 16);
      Put16(b, s & 0xFFFF);
      step = 0;
    }
    Put16(b, static_cast<uint32_t>(l.Code) << 10 | static_cast<uint32_t>(step));
    at = l.Sample;
    if (!l.Aux.empty()) {
      Put16(b, 63u << 10 | static_cast<uint32_t>(l.Aux.size()));
      b.insert(b.end(), l.Aux.begin(), l.Aux.end());
      if (l.Aux.size() % 2) b.push_back(0);
    }
  }
  Put16(b, 0);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace wfdbtest
