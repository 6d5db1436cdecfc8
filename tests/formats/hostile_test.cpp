// The readers against files made to hang them or to take the machine's memory: FIFOs,
// sockets and devices in place of files, links out of a record's folder, headers that announce
// far more samples than a record may hold, streams that decode to far more than their
// size, lines without end. Each read runs in a child process of its own, so that a read
// that hangs is ended (and fails) and the memory a read took is measured: the files are
// made here, small on disk (sparse where they must be large).
#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/csv.h"
#include "formats/edf.h"
#include "formats/input.h"
#include "formats/recording.h"
#include "formats/stretch.h"
#include "formats/text.h"
#include "formats/wfdb.h"
#include "tests/common/tempdir.h"
#include "tests/formats/grid_signal.h"
#include "tests/formats/wfdb_writer.h"

namespace fs = std::filesystem;

namespace {

// What a read in a child gave: its refusal ("" when it read the record), the samples of
// its first signal, and the most memory the child held.
struct ChildRead {
  bool Ended = false;
  std::string Why;
  long long FirstSignalSamples = -1;
  long long PeakKiB = 0;
};

// Runs `read` in a child process; one that has not ended within a minute is killed.
ChildRead ReadInChild(const std::function<support::Result<formats::Recording>()>& read) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const support::Result<formats::Recording> r = read();
    std::string report = r ? "" : r.Why();
    const long long n = r && !r.Value().Signals.empty()
                            ? static_cast<long long>(r.Value().Signals[0].Samples.size())
                            : -1;
    report = std::to_string(n) + "\n" + report;
    if (::write(pipeFds[1], report.data(), report.size()) < 0) std::_Exit(3);
    std::_Exit(0);
  }
  ::close(pipeFds[1]);
  ChildRead out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      ::close(pipeFds[0]);
      return out;  // not Ended
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipeFds[0]);
  out.Ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const size_t line = text.find('\n');
  if (line != std::string::npos) {
    out.FirstSignalSamples = std::atoll(text.substr(0, line).c_str());
    out.Why = text.substr(line + 1);
  }
  out.PeakKiB = usage.ru_maxrss;
  return out;
}

// A file of `size` bytes that holds `head` at its start and nothing on disk after it.
void WriteSparse(const fs::path& p, uint64_t size, const std::string& head = "") {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::close(fd);
}

FLAC__StreamEncoderWriteStatus AppendBytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                           size_t bytes, uint32_t, uint32_t, void* data) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), bytes);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// `samples` 16-bit samples in one channel (sample k: k % 1000, or all 7 when `constant`),
// a frame of 65535 a time: a few tens of kilobytes of a constant however long. Written
// as a stream that cannot go back to its start, its STREAMINFO does not say its length
// unless `sayLength`.
void WriteFlac(const fs::path& p, uint64_t samples, bool constant, bool sayLength) {
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(e, 1);
  FLAC__stream_encoder_set_bits_per_sample(e, 16);
  FLAC__stream_encoder_set_sample_rate(e, 1000);
  FLAC__stream_encoder_set_streamable_subset(e, false);
  FLAC__stream_encoder_set_compression_level(e, 0);
  FLAC__stream_encoder_set_blocksize(e, 65535);
  if (sayLength) FLAC__stream_encoder_set_total_samples_estimate(e, samples);
  std::string bytes;
  ASSERT_EQ(FLAC__stream_encoder_init_stream(e, AppendBytes, nullptr, nullptr, nullptr, &bytes),
            FLAC__STREAM_ENCODER_INIT_STATUS_OK);
  std::vector<FLAC__int32> block(65535, 7);
  const FLAC__int32* channels[1] = {block.data()};
  for (uint64_t done = 0; done < samples; done += block.size()) {
    if (!constant)
      for (size_t k = 0; k < block.size(); ++k)
        block[k] = static_cast<FLAC__int32>((done + k) % 1000);
    ASSERT_TRUE(FLAC__stream_encoder_process(
        e, channels, static_cast<unsigned>(std::min<uint64_t>(block.size(), samples - done))));
  }
  ASSERT_TRUE(FLAC__stream_encoder_finish(e));
  FLAC__stream_encoder_delete(e);
  WriteText(p, bytes);
}

// An EDF header of `signals` signals of `perRecord` samples, `records` data records of a
// second; EDF+ with its last signal the annotations when `plus`.
std::string EdfHeader(int signals, long perRecord, long records, bool plus = false,
                      long annotationSamples = 0) {
  auto field = [](std::string s, size_t width) {
    s.resize(width, ' ');
    return s;
  };
  std::string h = field("0", 8) + field(plus ? "X X X X" : "patient", 80) +
                  field(plus ? "Startdate X X X X" : "recording", 80) + "01.01.01" + "00.00.00" +
                  field(std::to_string(256 * (signals + 1)), 8) + field(plus ? "EDF+C" : "", 44) +
                  field(std::to_string(records), 8) + field("1", 8) +
                  field(std::to_string(signals), 4);
  const auto each = [&](const std::function<std::string(int)>& f) {
    for (int i = 0; i < signals; ++i) h += f(i);
  };
  const auto annotation = [&](int i) { return plus && i == signals - 1; };
  each([&](int i) {
    return field(annotation(i) ? "EDF Annotations" : "ABP" + std::to_string(i), 16);
  });
  each([&](int) { return field("", 80); });
  each([&](int i) { return field(annotation(i) ? "" : "mmHg", 8); });
  each([&](int) { return field("-300", 8); });
  each([&](int) { return field("300", 8); });
  each([&](int) { return field("-32768", 8); });
  each([&](int) { return field("32767", 8); });
  each([&](int) { return field("", 80); });
  each([&](int i) {
    return field(std::to_string(annotation(i) ? annotationSamples : perRecord), 8);
  });
  each([&](int) { return field("", 32); });
  return h;
}

// A refusal far below the memory the files announce: a read may take a few tens of
// megabytes of its own (the test process it is forked from included), never the
// gigabytes they would fill.
constexpr long long kMostKiB = 256 * 1024;

class Hostile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path At(const std::string& name) const { return dir / name; }
  ChildRead Read(const std::string& name, bool followLinks = false) {
    const std::string path = At(name).string();
    return ReadInChild([path, followLinks] {
      formats::ReadOptions o;
      o.FollowLinks = followLinks;
      return formats::ReadRecording(path, o);
    });
  }
};

#define EXPECT_REFUSED(read, said)                                            \
  do {                                                                        \
    const ChildRead& r_ = (read);                                             \
    EXPECT_TRUE(r_.Ended) << "the read did not end within a minute";          \
    EXPECT_NE(r_.Why.find(said), std::string::npos) << "refusal: " << r_.Why; \
    EXPECT_LT(r_.PeakKiB, kMostKiB);                                          \
  } while (0)

// A FIFO or a device where a signal file, header or recording should be is refused
// before it is read, whatever the format; through a link out of the folder it is refused
// for that first, and with --follow-links for what it is.
TEST_F(Hostile, NoFifoOrDeviceIsRead) {
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0);
  const int keep = ::open(At("fifo").c_str(), O_RDWR);  // a writer that never writes
  ASSERT_GE(keep, 0);
  struct Case {
    const char* What;
    std::string Header;  // "" : the file itself is read
    std::string Link;    // where the signal file leads
    std::string Read;
    bool Follow;
    const char* Said;
  };
  const Case cases[] = {
      {"a FLAC signal file that is a FIFO", "f 1 1000\nfifo 516 200/mmHg 16 0 0 0 0 ABP\n", "", "f",
       false, "is not a regular file (it is a FIFO)"},
      {"a format-16 signal file that is a FIFO", "f 1 1000\nfifo 16 200/mmHg 16 0 0 0 0 ABP\n", "",
       "f", false, "is not a regular file (it is a FIFO)"},
      {"a FLAC signal file leading to /dev/zero", "z 1 1000\nz.flac 516 200 16 0 0 0 0 ABP\n",
       "/dev/zero", "z", false, "leads out of the record's folder, to /dev/zero"},
      {"the same, links followed", "z 1 1000\nz.flac 516 200 16 0 0 0 0 ABP\n", "/dev/zero", "z",
       true, "is not a regular file (it is a character device)"},
      {"a signal file leading to /dev/urandom, links followed",
       "u 1 1000\nz.flac 16 200 16 0 0 0 0 ABP\n", "/dev/urandom", "u", true,
       "is not a regular file (it is a character device)"},
      {"a CSV that is a FIFO", "", "", "fifo", false, "is not a regular file (it is a FIFO)"},
      {"an EDF that is a socket", "", "", "socket.edf", false,
       "is not a regular file (it is a socket)"},
      {"a header that is a FIFO", "", "", "fifo.hea", false,
       "is not a regular file (it is a FIFO)"},
  };
  ASSERT_EQ(::mkfifo(At("fifo.hea").c_str(), 0644), 0);
  const int keepHeader = ::open(At("fifo.hea").c_str(), O_RDWR);
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = At("socket.edf").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (!c.Header.empty()) WriteText(At(c.Read + ".hea"), c.Header);
    fs::remove(At("z.flac"));
    if (!c.Link.empty()) fs::create_symlink(c.Link, At("z.flac"));
    EXPECT_REFUSED(Read(c.Read, c.Follow), c.Said);
  }
  ::close(keep);
  ::close(keepHeader);
  ::close(listening);
}

// A signal file or segment reached through a link: inside the folder it is read, out of
// it only with --follow-links, and the listing says where each file really is.
TEST_F(Hostile, LinksOutOfTheFolderAreTheUsersToAllow) {
  fs::create_directory(At("rec"));
  fs::create_directory(At("elsewhere"));
  wfdbtest::TestSignal s;
  s.File = "real.dat";
  s.Name = "ABP";
  s.Digital = {1, 2, 3, 4, 5, 6};
  wfdbtest::WriteRecord(At("elsewhere"), "o", 100, 6, {s});
  wfdbtest::WriteRecord(At("rec"), "i", 100, 6, {s});
  fs::create_directory(At("rec") / "sub");
  fs::rename(At("rec") / "real.dat", At("rec") / "sub" / "real.dat");
  fs::create_symlink("sub/real.dat", At("rec") / "real.dat");  // stays inside
  fs::copy_file(At("rec") / "i.hea", At("rec") / "out.hea");
  fs::rename(At("rec") / "real.dat", At("rec") / "inside.dat");
  // out.hea names real.dat, a link to the other folder's file.
  fs::create_symlink("../elsewhere/real.dat", At("rec") / "real.dat");
  {
    std::ifstream in(At("rec") / "i.hea");
    std::stringstream text;
    text << in.rdbuf();
    std::string h = text.str();
    h.replace(h.find("real.dat"), 8, "inside.dat");
    WriteText(At("rec") / "i.hea", h);
  }
  // A multi-segment record whose segment header is a link out of the folder.
  WriteText(At("rec") / "m.hea", "m/1 1 100 6\nseg 6\n");
  fs::create_symlink("../elsewhere/o.hea", At("rec") / "seg.hea");

  const support::Result<formats::Recording> inside =
      formats::ReadRecording((At("rec") / "i").string());
  ASSERT_TRUE(inside) << inside.Why();
  ASSERT_EQ(inside.Value().Files.size(), 2u);
  EXPECT_EQ(inside.Value().Files[1].Name, "inside.dat");
  EXPECT_EQ(inside.Value().Files[1].Where, fs::canonical(At("rec") / "sub" / "real.dat").string());
  EXPECT_FALSE(inside.Value().Files[1].Outside);

  for (const char* name : {"out", "m"}) {
    SCOPED_TRACE(name);
    const std::string path = (At("rec") / name).string();
    const support::Result<formats::Recording> refused = formats::ReadRecording(path);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.Why().find("leads out of the record's folder, to " +
                                 fs::canonical(At("elsewhere")).string()),
              std::string::npos)
        << refused.Why();
    formats::ReadOptions follow;
    follow.FollowLinks = true;
    const support::Result<formats::Recording> read = formats::ReadRecording(path, follow);
    ASSERT_TRUE(read) << read.Why();
    ASSERT_EQ(read.Value().Signals.size(), 1u);
    EXPECT_EQ(read.Value().Signals[0].Samples.size(), 6u);
    bool outside = false;
    for (const formats::RecordFile& f : read.Value().Files)
      if (f.Outside) {
        outside = true;
        EXPECT_EQ(f.Where.rfind(fs::canonical(At("elsewhere")).string(), 0), 0u) << f.Where;
      }
    EXPECT_TRUE(outside);
  }
}

// Streams and files far larger than what they take on disk: each refused before it is
// decoded, or read no further than its header asks.
TEST_F(Hostile, WhatAFileAnnouncesIsCountedBeforeItIsRead) {
  // 2^27 + 100000 samples of one value, some 30 KB of FLAC: its STREAMINFO says so, or
  // says nothing of its length.
  WriteFlac(At("big.flac"), formats::kMostRecordSamples + 100000, true, true);
  WriteFlac(At("quiet.flac"), formats::kMostRecordSamples + 100000, true, false);
  WriteText(At("flac.hea"), "flac 1 1000\nbig.flac 516 200/mmHg 16 0 0 0 0 ABP\n");
  WriteText(At("quiet.hea"), "quiet 1 1000\nquiet.flac 516 200/mmHg 16 0 0 0 0 ABP\n");
  WriteText(At("short.hea"), "short 1 1000 20000\nbig.flac 516 200/mmHg 16 0 0 0 0 ABP\n");
  // Eight or sixteen names for one sparse file of 2^26 format-16 samples.
  WriteSparse(At("sparse.dat"), uint64_t{1} << 27);
  for (int links : {8, 16}) {
    std::string h = "links" + std::to_string(links) + " " + std::to_string(links) + " 100\n";
    for (int i = 0; i < links; ++i) {
      const std::string name = "l" + std::to_string(i) + ".dat";
      if (!fs::exists(At(name))) fs::create_hard_link(At("sparse.dat"), At(name));
      h += name + " 16 200/mmHg 16 0 0 0 0 ABP" + std::to_string(i) + "\n";
    }
    WriteText(At("links" + std::to_string(links) + ".hea"), h);
  }
  // Signals without files announcing 2^62 samples each.
  WriteText(
      At("tilde.hea"),
      "tilde 2 100 4611686018427387904\n~ 16 200/mmHg 16 0 0 0 0 ABP\n~ 16 200 16 0 0 0 0 II\n");
  // A length past what any count holds, with skew.
  WriteSparse(At("d.dat"), 2000);
  WriteText(At("skew.hea"), "skew 1 100 9223372036854775807\nd.dat 16:5 200/mmHg 16 0 0 0 0 ABP\n");
  // A multi-segment record naming one 4096-signal segment 100,000 times, without a layout.
  {
    std::string seg = "s 4096 100 1000\n";
    for (int i = 0; i < 4096; ++i) seg += "~ 16 200 16 0 0 0 0 S" + std::to_string(i) + "\n";
    WriteText(At("s.hea"), seg);
    std::string master = "many/100000 4096 100\n";
    for (int i = 0; i < 100000; ++i) master += "s 1000\n";
    WriteText(At("many.hea"), master);
    // Two segments of a million frames of a segment whose header agrees.
    std::string big = "big 4096 100 1000000\n";
    for (int i = 0; i < 4096; ++i) big += "~ 16 200 16 0 0 0 0 S" + std::to_string(i) + "\n";
    WriteText(At("big.hea"), big);
    WriteText(At("two.hea"), "two/2 4096 100\nbig 1000000\nbig 1000000\n");
  }
  // An EDF of eight signals of 2^27 samples (2 GiB, sparse).
  const long perRecord = 131072, records = 1024;
  WriteSparse(At("eight.edf"), 256 * 9 + uint64_t{8} * perRecord * records * 2,
              EdfHeader(8, perRecord, records));
  // An EDF+ whose annotations signal is full of annotation ends.
  {
    const long annotation = 4096;  // samples: 8 KiB a record
    std::string data;
    for (int r = 0; r < 160; ++r) {
      std::string record(2 * 100, '\0');
      std::string notes = "+" + std::to_string(r) + "\x14\x14";
      notes.resize(2 * annotation, '\x14');
      data += record + notes;
    }
    WriteText(At("notes.edf"), EdfHeader(2, 100, 160, true, annotation) + data);
  }
  // A CSV of 2 GiB without a line end, and one with a cell of a gigabyte.
  WriteSparse(At("noend.csv"), uint64_t{1} << 31);
  WriteSparse(At("cell.csv"), uint64_t{1} << 30, "time,ABP\n0,1\n0.01,");
  // A header of more than a megabyte.
  WriteSparse(At("huge.hea"), (1 << 20) + 1, "huge 1 100\n");

  struct Case {
    const char* Name;
    const char* Said;
  };
  const std::string tooLarge = "is larger than a record can be (more than 134217728 samples";
  for (const Case& c : {
           Case{"flac", tooLarge.c_str()},
           Case{"quiet", tooLarge.c_str()},
           Case{"links8", tooLarge.c_str()},
           Case{"links16", tooLarge.c_str()},
           Case{"tilde", tooLarge.c_str()},
           Case{"skew", "says 9223372036854775807 samples a signal, d.dat holds 1000"},
           Case{"many", "hold more than 1048576 signals in all"},
           Case{"two", tooLarge.c_str()},
           Case{"eight.edf", tooLarge.c_str()},
           Case{"notes.edf", "holds more annotations than a record can (at most 1048576)"},
           Case{"noend.csv", "line 1 is longer than 1 MiB"},
           Case{"cell.csv", "line 3 is longer than 1 MiB"},
           Case{"huge", "is no WFDB header (larger than 1 MiB)"},
       }) {
    SCOPED_TRACE(c.Name);
    EXPECT_REFUSED(Read(c.Name), c.Said);
  }
  // Read as far as the header's length, no further.
  const ChildRead cut = Read("short");
  EXPECT_TRUE(cut.Ended);
  EXPECT_EQ(cut.Why, "");
  EXPECT_EQ(cut.FirstSignalSamples, 20000);
  EXPECT_LT(cut.PeakKiB, kMostKiB);
}

// A pair of signals that at 128 a second would hold more than a record may is refused
// before it is resampled whole into memory (a record of 60 million samples at 50 Hz would
// become 154 million); read a block at a time it takes no more memory than any other.
TEST_F(Hostile, APairTooLongAt128ASecondIsRefused) {
  WriteText(At("slow.hea"), "slow 1 50 60000000\n~ 16 200/mmHg 16 0 0 0 0 ABP\n");
  const std::string path = At("slow").string();
  const ChildRead r = ReadInChild([path]() -> support::Result<formats::Recording> {
    support::Result<formats::OpenedRecording> opened = formats::OpenRecording(path);
    if (!opened) return opened.Refusal();
    const formats::Recording& header = opened.Value().Header;
    const support::Result<formats::ChannelChoice> chosen = formats::ChooseChannels(header, "", "");
    if (!chosen) return support::Refused{chosen.Why()};
    const support::Result<formats::Channels> whole =
        formats::ResampleChannels(header, chosen.Value());
    if (!whole) return whole.Refusal();
    return header;
  });
  EXPECT_TRUE(r.Ended);
  EXPECT_NE(r.Why.find("the pressure and trigger would hold 153599998 samples at 128 a second, "
                       "more than the 134217728 a record may hold"),
            std::string::npos)
      << r.Why;
}

// A FLAC stream that does not say its length is read to its end, with the values it
// holds, whether or not the header gives the record's length.
TEST_F(Hostile, AFlacStreamThatDoesNotSayItsLengthReadsToItsEnd) {
  WriteFlac(At("q.flac"), 70000, false, false);
  for (const char* header : {"q 1 1000\nq.flac 516 1/mmHg 16 0 0 0 0 ABP\n",
                             "q 1 1000 69999\nq.flac 516 1/mmHg 16 0 0 0 0 ABP\n"}) {
    SCOPED_TRACE(header);
    WriteText(At("q.hea"), header);
    const support::Result<formats::Recording> r = formats::ReadRecording(At("q").string());
    ASSERT_TRUE(r) << r.Why();
    const std::vector<double>& x = r.Value().Signals[0].Samples;
    ASSERT_EQ(x.size(), std::string(header).find("69999") != std::string::npos ? 69999u : 70000u);
    for (size_t k = 0; k < x.size(); k += 997) EXPECT_EQ(x[k], static_cast<double>(k % 1000)) << k;
  }
}

// A refusal quotes at most kMostShown characters of what the file holds, with no
// control characters.
TEST_F(Hostile, RefusalsQuoteLittleOfTheFile) {
  const std::string cell(200000, 'x');
  WriteText(At("c.csv"), "time,ABP\n0,1\n0.01," + cell + "\x1b[2J\n");
  WriteText(At("n.csv"), "time," + std::string(5000, 'N') + "\n0,1\n0.01,x\n");
  WriteText(At("h.hea"), "h 1 100\nd.dat " + std::string(5000, '9') + "x\n");
  for (const char* name : {"c.csv", "n.csv", "h"}) {
    SCOPED_TRACE(name);
    const support::Result<formats::Recording> r = formats::ReadRecording(At(name).string());
    ASSERT_FALSE(r);
    EXPECT_LT(r.Why().size(), At(name).string().size() + 2 * formats::kMostShown + 100) << r.Why();
    EXPECT_NE(r.Why().find("..."), std::string::npos) << r.Why();
    EXPECT_EQ(r.Why().find('\x1b'), std::string::npos);
  }
}

// Numbers in headers and tables are decimal: no hexadecimal, no infinities.
TEST_F(Hostile, NumbersAreDecimalOnly) {
  std::vector<uint8_t> bytes(40, 0);
  WriteBytes(At("d.dat"), bytes);
  struct Case {
    const char* File;
    std::string Text;
    const char* Said;
  };
  for (const Case& c : {
           Case{"x.hea", "x 1 0x10 20\nd.dat 16 200 16 0 0 0 0 ABP\n", "sampling frequency"},
           Case{"x.hea", "x 1 inf 20\nd.dat 16 200 16 0 0 0 0 ABP\n", "sampling frequency"},
           Case{"x.hea", "x 1 100 20\nd.dat 16 0x10 16 0 0 0 0 ABP\n", "gain field 0x10"},
           Case{"x.csv", "time,ABP\n0,0x10\n0.01,1\n", "\"0x10\" in column ABP is no number"},
           Case{"x.csv", "time,ABP\n0,1\n0.01,inf\n", "\"inf\" in column ABP is no number"},
           Case{"x.csv", "time,ABP\n0x0,1\n0.01,1\n", "\"0x0\" in column time is no number"},
       }) {
    SCOPED_TRACE(c.Text);
    WriteText(At(c.File), c.Text);
    const support::Result<formats::Recording> r = formats::ReadRecording(At(c.File).string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.Why().find(c.Said), std::string::npos) << r.Why();
  }
  const struct {
    const char* Text;
    double Value;
  } goodReals[] = {{"16", 16}, {"-1.5", -1.5}, {"+.5", 0.5}, {"2.", 2}, {"1e3", 1000}, {" 7 ", 7}};
  for (const auto& good : goodReals) {
    const std::optional<double> v = formats::ParseDouble(good.Text);
    ASSERT_TRUE(v) << good.Text;
    EXPECT_EQ(*v, good.Value) << good.Text;
  }
  for (const char* bad : {"0x10", "inf", "nan", "1e", ".", "-", "1,5", "1e999"})
    EXPECT_FALSE(formats::ParseDouble(bad)) << bad;
  // Whole numbers: decimal digits with a sign at most, within 64 bits.
  const struct {
    const char* Text;
    long long Value;
  } goodWholes[] = {{"16", 16},
                    {"-1", -1},
                    {"+5", 5},
                    {" 7 ", 7},
                    {"007", 7},
                    {"9223372036854775807", std::numeric_limits<long long>::max()},
                    {"-9223372036854775808", std::numeric_limits<long long>::min()}};
  for (const auto& good : goodWholes) {
    const std::optional<long long> v = formats::ParseInteger(good.Text);
    ASSERT_TRUE(v) << good.Text;
    EXPECT_EQ(*v, good.Value) << good.Text;
  }
  for (const char* bad : {"", " ", "0x10", "1.5", "1e3", "-", "+", "+-1", "1 2", "12a", "inf",
                          "9223372036854775808", "-9223372036854775809"})
    EXPECT_FALSE(formats::ParseInteger(bad)) << bad;
}

// Values at the edge of their integers: refused or read, never overflowed (the sanitizer
// build says so).
TEST_F(Hostile, ValuesAtTheEdgeOfTheirIntegers) {
  std::vector<uint8_t> bytes = {1, 2, 0xFF, 0x80};
  WriteBytes(At("e.dat"), bytes);
  WriteText(At("i.hea"), "i 1 100 4\ne.dat 8 200 16 0 9223372036854775807 0 0 ABP\n");
  const support::Result<formats::Recording> huge = formats::ReadRecording(At("i").string());
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.Why().find("initial value is no whole number of 32 bits"), std::string::npos)
      << huge.Why();
  // The largest initial value a sample holds, and differences past it: the sum wraps as
  // a 32-bit sample does.
  WriteText(At("w.hea"), "w 1 100 4\ne.dat 8 1 16 0 2147483647 0 0 ABP\n");
  const support::Result<formats::Recording> wrapped = formats::ReadRecording(At("w").string());
  ASSERT_TRUE(wrapped) << wrapped.Why();
  EXPECT_DOUBLE_EQ(wrapped.Value().Signals[0].Samples[0], -2147483648.0);

  // A start far past any record, either way, and none at all.
  std::vector<double> p(30 * 128, 100.0);
  for (double start : {1e300, -1e300, 1e18, std::nan("")}) {
    SCOPED_TRACE(start);
    const support::Result<formats::Stretch> s =
        formats::CutStretch(gridtest::Grid(p, "mmHg"), gridtest::Grid({}), start, {400, 20});
    ASSERT_FALSE(s);
    EXPECT_NE(s.Why().find(start < 0 ? "before the record" : "ends before"), std::string::npos)
        << s.Why();
    EXPECT_FALSE(formats::StretchWhole(gridtest::Grid(p, "mmHg"), gridtest::Grid({}), start));
    EXPECT_FALSE(formats::FindStart(gridtest::Grid(p, "mmHg"), gridtest::Grid({}), start));
  }
  EXPECT_EQ(formats::StretchStart(1e300), 1e300);
}

// The lines of an input as LineReader gives them, however they fall across its reads:
// each without its LF (a CR before it stays), a last one without an LF too, then nothing;
// a line longer than the limit refused, by its number, after the lines before it. Read
// from a line's start, the lines from there on, numbered from 1.
TEST(LineReader, GivesEachLineThenNothingAndRefusesOneTooLong) {
  struct Line {
    std::string Text;
    bool Ended;
  };
  struct Case {
    const char* What;
    std::string Bytes;
    size_t Most;
    uint64_t From;
    std::vector<Line> Lines;
    const char* Refused;  // after the lines; nullptr: the end of the input follows them
  };
  const std::string wide(70000, 'y');  // more than a first read takes in
  const Case cases[] = {
      {"nothing", "", 10, 0, {}, nullptr},
      {"one empty line", "\n", 10, 0, {{"", true}}, nullptr},
      {"a CR stays, a last line without LF",
       "a\r\n\nb",
       10,
       0,
       {{"a\r", true}, {"", true}, {"b", false}},
       nullptr},
      {"lines of the limit's length", "abcd\nef\n", 4, 0, {{"abcd", true}, {"ef", true}}, nullptr},
      {"a line one past the limit",
       "ab\nabcde\nx\n",
       4,
       0,
       {{"ab", true}},
       "line 2 is longer than 4 bytes"},
      {"a last line past the limit",
       "ab\nabcde",
       4,
       0,
       {{"ab", true}},
       "line 2 is longer than 4 bytes"},
      {"no line end at all",
       std::string(200000, 'x'),
       100000,
       0,
       {},
       "line 1 is longer than 100000 bytes"},
      {"a line longer than a read", wide + "\nz", 80000, 0, {{wide, true}, {"z", false}}, nullptr},
      {"from a line's start", "ab\ncd\ne", 10, 3, {{"cd", true}, {"e", false}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const formats::InputFile file = formats::MemoryInput(
        reinterpret_cast<const uint8_t*>(c.Bytes.data()), c.Bytes.size(), "lines");
    formats::LineReader in =
        c.From != 0 ? formats::LineReader(file, c.Most, c.From) : formats::LineReader(file, c.Most);
    uint64_t start = c.From;
    for (const Line& expected : c.Lines) {
      const support::Result<std::optional<std::string>> got = in.Next();
      ASSERT_TRUE(got) << got.Why();
      ASSERT_TRUE(got.Value()) << "the input ended before line " << in.Number() + 1;
      EXPECT_EQ(*got.Value(), expected.Text);
      EXPECT_EQ(in.LastEnded(), expected.Ended);
      EXPECT_EQ(in.LastStart(), start);
      start += expected.Text.size() + 1;
    }
    const support::Result<std::optional<std::string>> after = in.Next();
    if (c.Refused) {
      ASSERT_FALSE(after) << "a line past the limit was given";
      EXPECT_EQ(after.Why(), c.Refused);
    } else {
      ASSERT_TRUE(after) << after.Why();
      EXPECT_FALSE(after.Value()) << "a line after the end: " << *after.Value();
      EXPECT_FALSE(in.Next().Value()) << "the end is the end";
    }
    EXPECT_EQ(in.Number(), static_cast<long long>(c.Lines.size()));
  }
}

}  // namespace
