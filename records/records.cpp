#include "records/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/runtime.h"

PatientRecord Patient;
VisitRecord Visit;

const char* const SiteTable[9] = {"ECG",      "RADIAL", "CAROTID",    "FEMORAL",       "BRACHIAL",
                                  "AXILLA",   "SUBCLAVIAN", "DORSALIS PEDIS", "AORTIC"};

std::string SiteName(int index) { return index >= 0 && index <= 8 ? SiteTable[index] : "?"; }

namespace {

constexpr TransferFilter Identity() {
  TransferFilter f{};
  f[16] = 1.0f;  // slot 0, the middle tap
  return f;
}

// Radial to aortic, from slot -16 to slot 16.
constexpr TransferFilter kRadial = {
    0.009862f, -0.000095f, -0.005618f, -0.003233f, 0.006131f, 0.017503f, 0.024616f,
    0.023522f, 0.014987f,  0.004218f,  -0.00201f,  0.000762f, 0.012045f, 0.026615f,
    0.037516f, 0.040147f,  0.034989f,  0.027256f,  0.023525f, 0.027286f, 0.036144f,
    0.042628f, 0.03853f,   0.02053f,   -0.006188f, -0.028806f, -0.032427f, -0.007839f,
    0.042468f, 0.103461f,  0.152893f,  0.170668f,  0.14791f};

// Little-endian field codecs over a byte image. Both offer the same operations on a
// field, the Reader filling it and the Writer storing it, so that one list of the fields
// in their order (the Fields templates below) serves both directions and the two layouts
// cannot drift apart.
struct Reader {
  const uint8_t* p;
  int at = 0;
  void U8(uint8_t& v) { v = p[at++]; }
  void U16(uint16_t& v) {
    v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    at += 2;
  }
  void I16(int16_t& v) {
    uint16_t u;
    U16(u);
    v = static_cast<int16_t>(u);
  }
  void F32(float& v) {
    uint32_t bits = static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
                    static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
    at += 4;
    std::memcpy(&v, &bits, 4);
  }
  template <size_t N>
  void Bytes(std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), p + at, N);
    at += static_cast<int>(N);
  }
  template <int N>
  void Str(ShortString<N>& s) {
    U8(s.Length);
    Bytes(s.Chars);
  }
};

struct Writer {
  uint8_t* p;
  int at = 0;
  void U8(uint8_t v) { p[at++] = v; }
  void U16(uint16_t v) {
    p[at++] = static_cast<uint8_t>(v & 0xFF);
    p[at++] = static_cast<uint8_t>(v >> 8);
  }
  void I16(int16_t v) { U16(static_cast<uint16_t>(v)); }
  void F32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) p[at++] = static_cast<uint8_t>(bits >> (8 * i));
  }
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& a) {
    std::memcpy(p + at, a.data(), N);
    at += static_cast<int>(N);
  }
  template <int N>
  void Str(const ShortString<N>& s) {
    U8(s.Length);
    Bytes(s.Chars);
  }
};

// The fields of each record in their order on disk. `R` is the record itself for the
// Reader and the const record for the Writer.
template <typename Codec, typename R>
void BlockFields(Codec& c, R& w) {
  c.U8(w.SiteIndex);
  for (auto& s : w.Samples) c.I16(s);
  for (auto& v : w.AveragedPulse) c.F32(v);
  c.I16(w.PulseLength);
  c.F32(w.SystolicPressure);
  c.F32(w.DiastolicPressure);
  c.F32(w.MeanPressure);
  c.Bytes(w.Unused3087);
  c.F32(w.EjectionDuration);
  c.F32(w.DpDtMax);
  c.I16(w.OnsetIndex);
  c.I16(w.LowerMarkIndex);
  c.Bytes(w.Unused3103);
  c.I16(w.FirstPeakIndex);
  c.I16(w.SecondPeakIndex);
  c.F32(w.AugmentationIndex);
}

template <typename Codec, typename R>
void PatientFields(Codec& c, R& r) {
  c.Str(r.PatientName);
  c.Str(r.PatientId);
  c.I16(r.PatientAge);
  c.Str(r.PatientSex);
  c.Str(r.PatientAddress);
  for (auto& set : r.TransferFilters)
    for (auto& v : set) c.F32(v);
}

template <typename Codec, typename R>
void VisitFields(Codec& c, R& r) {
  c.Bytes(r.Unused0);
  c.Str(r.VisitStamp);
  c.Str(r.Medication1);
  c.Str(r.Medication2);
  c.Bytes(r.Unused164);
  c.U16(r.OperatorId);
  c.U8(r.TriggerChannel);
  c.U8(r.NewRecording);
  c.F32(r.CalibrationGain);
  c.F32(r.CalibrationZero);
  for (auto& b : r.BeatOnsets) c.I16(b);
  BlockFields(c, r.Waveform1);
  BlockFields(c, r.Waveform2);
  for (auto* f : {&r.HeartRate, &r.AugmentedPressure, &r.ReferenceAge, &r.TensionTimeIndex,
                  &r.DiastolicTimeIndex, &r.SubendocardialViability, &r.MeanSystolicPressure,
                  &r.MeanDiastolicPressure, &r.EndSystolicPressure})
    c.F32(*f);
}

std::string HostReason(int err) { return std::strerror(err); }

// Reads exactly one record of `size` bytes from `name`; halts on any failure.
void LoadOne(const char* name, uint8_t* bytes, int size) {
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    platform::FileError(platform::IoErrorCode(err, platform::IoOp::Open, name), name,
                        HostReason(err));
  }
  int got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, static_cast<size_t>(size - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      platform::FileError(platform::IoErrorCode(err, platform::IoOp::Read, name), name,
                          HostReason(err));
    }
    if (n == 0) {
      ::close(fd);
      platform::FileError(platform::kReadPastEnd, name,
                          "shorter than one record of " + std::to_string(size) + " bytes");
    }
    got += static_cast<int>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    platform::FileError(platform::IoErrorCode(err, platform::IoOp::Close, name), name,
                        HostReason(err));
  }
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const uint8_t* data, size_t size, int& err) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    if (n == 0) {
      err = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// A new file beside `path`, written whole and flushed to disk, with the old file's
// permissions; its name comes back in `temp`. 0 or the run-time error number.
int WriteBeside(const std::string& path, const uint8_t* data, size_t size, std::string& temp,
                std::string& detail) {
  using platform::IoErrorCode;
  using platform::IoOp;
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    detail = HostReason(errno);
    return IoErrorCode(errno, IoOp::Create, path);
  }
  if (exists && S_ISDIR(old.st_mode)) {
    detail = HostReason(EISDIR);
    return platform::kAccessDenied;
  }
  if (exists && (old.st_mode & 0222) == 0) {
    // A file no one may write is read-only by intent, whoever runs the program.
    detail = "the file is read-only";
    return platform::kAccessDenied;
  }
  // Renaming over the file needs only the folder's permission; the file's own must allow
  // this user to write it too, as writing it in place would.
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    detail = HostReason(err);
    return IoErrorCode(err, IoOp::Write, path);
  }
  std::string pattern = path + ".new-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    detail = "no new file can be made in its folder: " + HostReason(err);
    return IoErrorCode(err, IoOp::Create, path);
  }
  temp = name.data();
  mode_t mode;
  if (exists) {
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // The file stays its owner's where this user may give it to them (root may); the mode
  // is set after, since a change of owner can clear bits of it.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Neither is this user's to give: the new file is theirs, with the old mode.
    }
  }
  int err = 0;
  bool ok = ::fchmod(fd, mode) == 0 || (err = errno, false);
  ok = ok && WriteAll(fd, data, size, err);
  ok = ok && (::fsync(fd) == 0 || (err = errno, false));
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    temp.clear();
    detail = HostReason(err);
    int code = IoErrorCode(err, IoOp::Write, path);
    return code == platform::kFileNotFound ? platform::kWriteFailed : code;
  }
  return 0;
}

void SyncFolder(const std::string& path) {
  int dfd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

int RenameOver(const std::string& temp, const std::string& path, std::string& detail) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    detail = HostReason(err);
    return platform::IoErrorCode(err, platform::IoOp::Write, path);
  }
  return 0;
}

}  // namespace

const std::array<TransferFilter, kFilterSets> BuiltInFilters = {
    kRadial, Identity(), Identity(), Identity(), Identity(), Identity(), Identity(), Identity()};

void DecodePatient(const uint8_t* bytes, PatientRecord& r) {
  Reader c{bytes};
  PatientFields(c, r);
}

void EncodePatient(const PatientRecord& r, uint8_t* bytes) {
  Writer c{bytes};
  PatientFields(c, r);
}

void DecodeVisit(const uint8_t* bytes, VisitRecord& r) {
  Reader c{bytes};
  VisitFields(c, r);
}

void EncodeVisit(const VisitRecord& r, uint8_t* bytes) {
  Writer c{bytes};
  VisitFields(c, r);
}

void LoadRecords() {
  std::vector<uint8_t> patient(kPatientRecordSize), visit(kVisitRecordSize);
  LoadOne("Patient", patient.data(), kPatientRecordSize);
  DecodePatient(patient.data(), Patient);
  LoadOne("Visit", visit.data(), kVisitRecordSize);
  DecodeVisit(visit.data(), Visit);
}

void SaveRecords() {
  std::vector<uint8_t> patient(kPatientRecordSize), visit(kVisitRecordSize);
  EncodePatient(Patient, patient.data());
  EncodeVisit(Visit, visit.data());
  // Both new files are complete on disk before either old one is replaced, so a failed
  // write leaves both old files as they were.
  std::string detail, patientTemp, visitTemp;
  int code = WriteBeside("Patient", patient.data(), patient.size(), patientTemp, detail);
  if (code != 0) platform::FileError(code, "Patient", detail);
  code = WriteBeside("Visit", visit.data(), visit.size(), visitTemp, detail);
  if (code != 0) {
    ::unlink(patientTemp.c_str());
    platform::FileError(code, "Visit", detail);
  }
  code = RenameOver(patientTemp, "Patient", detail);
  if (code != 0) {
    ::unlink(visitTemp.c_str());
    platform::FileError(code, "Patient", detail);
  }
  code = RenameOver(visitTemp, "Visit", detail);
  if (code != 0) platform::FileError(code, "Visit", detail);
  SyncFolder("Visit");
}

const TransferFilter& TransferFilterOf(int site) { return Patient.TransferFilters[site - 1]; }
