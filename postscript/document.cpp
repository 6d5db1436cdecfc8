// The report document writer: the header, prolog and trailer of the page, its drawing
// statements, and the report file that collects one document per run.
#include "postscript/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"
#include "support/text.h"

namespace postscript {

const char* const FontTable[kFontCount] = {
    "/Courier ",   "/Courier-Bold ",   "/Courier-Oblique ",   "/Courier-BoldOblique ",
    "/Times ",     "/Times-Bold ",     "/Times-Oblique ",     "/Times-BoldOblique ",
    "/Helvetica ", "/Helvetica-Bold ", "/Helvetica-Oblique ", "/Helvetica-BoldOblique ",
    "/Symbol "};

const int16_t PaperSizes[2][2] = {{612, 792}, {210, 297}};

const char* const HeaderLines[kHeaderLineCount + 1] = {
    "",
    "%!PS-Adobe-1.0 EPSF-1.2",
    "%%Title: Report page",
    "%%Creator: KORVAL",
    "%%CreationDate:",
    "%%For: Quenby",
    "%%Pages: 1",
    "%%BoundingBox: 0 0 612 792",
    "%%DocumentFonts:(atend)",
    "%%Producer: tonoscope report",
    "%%EndComments",
    "/b {bind def} bind def",
    "/l {load def} b",
    "/m2 /moveto l",
    "/l2 /lineto l",
    "/gs /gsave l",
    "/gr /grestore l",
    "/tr /translate l",
    "/np /newpath l",
    "/cl /clip l",
    "/sd /setdash l",
    "/sc /scale l",
    "/sg /setgray l",
    "/cp /closepath l",
    "/slw /setlinewidth l",
    "/dot { gs [] 0 sd currentpoint np 1.5 clw mul 0 360 arc fill gr } def",
    "%%EndProlog",
};

namespace {

constexpr char kCtrlZ = 26;
constexpr int kTailScan = 128;
constexpr size_t kMaxTextLength = 255;
constexpr size_t kPageCapacity = 64 * 1024;  // a report page is about 50 KB

// The page being written.
std::string Document;
int16_t CurrentPageWidth = 612;
int16_t CurrentPageHeight = 792;
bool FontUsed[kFontCount] = {};
int16_t CurrentFontSize = 12;

// The report file.
std::string ReportName;     // as typed; empty for standard output
int ReportFd = -1;
bool IsOpen = false;
bool CreatedByRun = false;  // the file did not exist before this run
bool Committed = false;
struct stat CreatedStat {};
runtime::ExitHandler PreviousExit = nullptr;
bool HandlerInstalled = false;

void Line(const std::string& text) {
  Document += text;
  Document += "\r\n";
}

std::string Num(int value) { return std::to_string(value); }

// The page body is mostly line statements; they are formatted straight into the document.
void AppendNumber(int value) {
  char digits[12];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  Document.append(digits, static_cast<size_t>(end - digits));
}

// Takes away a file this run created and never completed, so that a failed run leaves
// no empty or partial report behind. Only the file we made is removed: if someone has put
// another file under the name meanwhile, it stays.
void RemoveCreatedFile() {
  if (!CreatedByRun || ReportName.empty()) return;
  struct stat now {};
  if (::stat(ReportName.c_str(), &now) == 0 && now.st_dev == CreatedStat.st_dev &&
      now.st_ino == CreatedStat.st_ino) {
    ::unlink(ReportName.c_str());
  }
  CreatedByRun = false;
}

// The report file let go of, as this run found it: a file it created goes again.
void Abandon() {
  if (ReportFd > STDERR_FILENO) ::close(ReportFd);
  ReportFd = -1;
  IsOpen = false;
  RemoveCreatedFile();
}

// Runs at every program end: a run that stops before its document is in the file leaves
// the file as it found it.
void UndoOnExit() {
  runtime::ExitProc = PreviousExit;
  HandlerInstalled = false;
  if (IsOpen && !Committed) Abandon();
}

void InstallExitHandler() {
  if (HandlerInstalled) return;
  PreviousExit = runtime::ExitProc;
  runtime::ExitProc = UndoOnExit;
  HandlerInstalled = true;
}

// The bytes from `from` to the end of the regular report file of `size` bytes, as many as
// can be read. The file may be open for writing only; the read then takes a reading handle
// of its own, and a file that cannot be read gives none.
std::string ReadTail(int fd, off_t from, off_t size) {
  std::string bytes(static_cast<size_t>(size - from), '\0');
  int readFd = fd;
  int ownFd = -1;
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    ownFd = ::open(ReportName.c_str(), O_RDONLY | O_CLOEXEC);
    if (ownFd < 0) return {};
    readFd = ownFd;
  }
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(readFd, bytes.data() + got, bytes.size() - got,
                        from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (ownFd >= 0) ::close(ownFd);
  bytes.resize(got);
  return bytes;
}

// The refusal of a failed write to the report file or standard output, once the file is
// back as it was.
support::Refused FailedWrite(int errnum, const std::string& shownName) {
  Abandon();
  int code = runtime::IoErrorCode(errnum, runtime::IoOp::Write, shownName);
  return runtime::FileRefusal(code, shownName, std::strerror(errnum));
}

support::Result<> CommitToStandardOutput() {
  std::fflush(stdout);
  struct stat st {};
  bool regular = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
  int err = runtime::WriteAll(STDOUT_FILENO, Document.data(), Document.size(), -1);
  if (err != 0) {
    // A page cut short on a full disk goes away again; a pipe cannot take it back.
    if (regular) {
      struct stat after {};
      if (::fstat(STDOUT_FILENO, &after) == 0 && after.st_size > st.st_size)
        (void)::ftruncate(STDOUT_FILENO, st.st_size);
    }
    return FailedWrite(err, "standard output");
  }
  Committed = true;
  IsOpen = false;
  return {};
}

support::Result<> CommitToFile() {
  struct stat st {};
  if (::fstat(ReportFd, &st) != 0) return FailedWrite(errno, ReportName);
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe: the bytes go out as they are; there is nothing to cut or restore.
    int err = runtime::WriteAll(ReportFd, Document.data(), Document.size(), -1);
    if (err == 0 && ::close(ReportFd) != 0) err = errno;
    else if (err != 0) ::close(ReportFd);
    ReportFd = -1;
    if (err != 0) return FailedWrite(err, ReportName);
    Committed = true;
    IsOpen = false;
    return {};
  }

  const off_t oldSize = st.st_size;
  // The new document starts at the first Ctrl-Z of the file's last 128 bytes (the old
  // end-of-text mark), else at its end. The bytes from there on are the ones it replaces,
  // kept to put back if the write fails.
  const off_t from = oldSize > kTailScan ? oldSize - kTailScan : 0;
  std::string saved = ReadTail(ReportFd, from, oldSize);
  const size_t mark = saved.find(kCtrlZ);
  const off_t start = mark == std::string::npos ? oldSize : from + static_cast<off_t>(mark);
  saved.erase(0, mark == std::string::npos ? saved.size() : mark);

  const off_t end = start + static_cast<off_t>(Document.size());
  // Puts the file back as it was: shrunk first, so that the old tail needs no new room on
  // the disk when it is written back; a file of this run goes away.
  auto restore = [&](int fd) {
    if (CreatedByRun) {
      RemoveCreatedFile();
    } else if (fd >= 0) {
      (void)::ftruncate(fd, oldSize);
      if (!saved.empty()) (void)runtime::WriteAll(fd, saved.data(), saved.size(), start);
    }
  };

  int err = runtime::WriteAll(ReportFd, Document.data(), Document.size(), start);
  if (err == 0 && end < oldSize && ::ftruncate(ReportFd, end) != 0) err = errno;
  if (err == 0 && ::fsync(ReportFd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  const int fd = ReportFd;
  ReportFd = -1;
  if (err != 0) {
    restore(fd);
    ::close(fd);
    return FailedWrite(err, ReportName);
  }
  if (::close(fd) != 0) {
    err = errno;
    const int again = CreatedByRun ? -1 : ::open(ReportName.c_str(), O_WRONLY | O_CLOEXEC);
    restore(again);
    if (again >= 0) ::close(again);
    return FailedWrite(err, ReportName);
  }
  Committed = true;
  IsOpen = false;
  CreatedByRun = false;
  return {};
}

}  // namespace

support::Result<> OpenOutput(const std::string& name) {
  ReportName = name;
  IsOpen = false;
  Committed = false;
  CreatedByRun = false;
  if (name.empty()) {
    ReportFd = STDOUT_FILENO;
    IsOpen = true;
    return {};
  }

  // Appending: the file must exist. A file we may write but not read is still appended to.
  int fd = -1;
  int appendErr = 0;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) break;
    appendErr = errno;
    if (appendErr != ENOENT) break;
    // Not there: create it. O_EXCL makes sure no existing file is ever emptied here, even
    // one that appeared since the first look.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      CreatedByRun = true;
      ::fstat(fd, &CreatedStat);
      break;
    }
    appendErr = errno;
    if (appendErr != EEXIST) break;
  }
  if (fd < 0) {
    runtime::IoOp op = appendErr == ENOENT || appendErr == ENOTDIR ? runtime::IoOp::Create
                                                                    : runtime::IoOp::Open;
    return runtime::FileRefusal(runtime::IoErrorCode(appendErr, op, name), name,
                                 std::strerror(appendErr));
  }
  ReportFd = fd;
  IsOpen = true;
  InstallExitHandler();
  return {};
}

bool OutputOpen() { return IsOpen; }

bool OutputIsFile(const std::string& path) {
  if (!IsOpen || ReportFd < 0) return false;
  struct stat mine {}, other {};
  return ::fstat(ReportFd, &mine) == 0 && ::stat(path.c_str(), &other) == 0 &&
         mine.st_dev == other.st_dev && mine.st_ino == other.st_ino;
}

support::Result<> CloseOutput() {
  if (!IsOpen) return {};
  const support::Result<> done = ReportName.empty() ? CommitToStandardOutput() : CommitToFile();
  DiscardDocument();
  return done;
}

void BeginDocument(int paper, int orientation) {
  if (paper < 0 || paper > 1) paper = 0;
  const int16_t w = PaperSizes[paper][0];
  const int16_t h = PaperSizes[paper][1];
  if (orientation == 1) {
    CurrentPageWidth = w;
    CurrentPageHeight = h;
  } else {
    CurrentPageWidth = h;
    CurrentPageHeight = w;
  }
  for (bool& used : FontUsed) used = false;
  Document.reserve(Document.size() + kPageCapacity);
  for (int i = 1; i <= 3; ++i) Line(HeaderLines[i]);
  const std::string stamp = support::CurrentStamp();
  Line(std::string(HeaderLines[4]) + support::FormatStamp(stamp, 2) + " " +
       support::FormatStamp(stamp, 3));
  for (int i = 5; i <= kHeaderLineCount; ++i) Line(HeaderLines[i]);
  Line("%%BeginSetup");
  Line("gs 0 0 tr 612 " + Num(CurrentPageWidth) + " div 792 " + Num(CurrentPageHeight) +
       " div sc 0 0 m2");
  Line("%%EndSetup");
  Line("%%Page 1 1");
  SetFont(0, 12);
}

void EndDocument() {
  Line("showpage");
  Line("gr");
  Line("%%Trailer");
  for (int i = 0; i < kFontCount; ++i) {
    if (FontUsed[i]) Line(std::string("%%DocumentFonts: ") + (FontTable[i] + 1));
  }
  Line("%%Eof");
}

void SetFont(int font, int size) {
  if (font < 0 || font >= kFontCount) return;  // no such font: the page keeps the current one
  Line(std::string(FontTable[font]) + "findfont " + Num(size) + " scalefont setfont");
  FontUsed[font] = true;
  CurrentFontSize = static_cast<int16_t>(size);
}

void SetLineWidth(float width) {
  Line(support::FixedText(width, 8, 4) + " slw");
}

void DrawLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
  AppendNumber(x1);
  Document += ' ';
  AppendNumber(y1);
  Document += " m2 ";
  AppendNumber(x2);
  Document += ' ';
  AppendNumber(y2);
  Document += " l2 stroke\r\n";
}

void DrawText(int16_t x, int16_t y, const std::string& text) {
  std::string shown;
  const size_t length = text.size() < kMaxTextLength ? text.size() : kMaxTextLength;
  shown.reserve(length + 8);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '(' || c == ')' || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c < 32 || c == 127) {
      // A control byte from a record would break the line; PostScript's octal escape
      // prints the same character.
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      shown += octal;
    } else {
      shown += static_cast<char>(c);
    }
  }
  Line("gs " + Num(x) + " " + Num(y) + " m2 ( " + shown + " ) show gr");
}

void DrawDot(int16_t x, int16_t y) { Line(Num(x) + " " + Num(y) + " m2 dot"); }

int16_t PageTextWidth(const std::string& text) {
  const int length = static_cast<int>(text.size() < kMaxTextLength ? text.size() : kMaxTextLength);
  return static_cast<int16_t>(length * 3 * CurrentFontSize / 4);
}

int16_t PageTextHeight(const std::string& /*text*/) { return CurrentFontSize; }
int16_t PageWidth() { return CurrentPageWidth; }
int16_t PageHeight() { return CurrentPageHeight; }

const std::string& DocumentText() { return Document; }
void DiscardDocument() {
  Document.clear();
  Document.reserve(kPageCapacity);
}

}  // namespace postscript
