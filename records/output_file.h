// Files the programs write when asked to (screenshots, tables, plots, exports): never
// over a record file, and an existing file replaced only by a whole new one.
//
//   CheckNotRecordFile   refuses a path that is "Patient" or "Visit" of the current
//                        folder, by whatever name (a link, a hard link)
//   OutputFile           the new content goes to a file beside its place ("PATH.part-PID-N",
//                        made for this write alone) and takes the place only when whole:
//                        flushed, with the mode and, where this user may, the owner of the
//                        file it replaces, and the folder flushed after the rename
//   ReplaceFile          the same for a writer that writes a file by its name, or for bytes
//
// A path that leads through a link to a regular file is written where the link leads;
// the link stays. One that is no regular file and no folder (a FIFO, a terminal,
// /dev/null) is written to as it is: there is nothing to replace.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "support/result.h"

namespace records {

// Refused with "cannot write PATH: it is the record file Visit" (run-time error 5) when
// `path` is the same file as one of the record files of the current folder.
support::Result<> CheckNotRecordFile(const std::string& path);

class OutputFile {
 public:
  // Refuses a record file, a folder, and a place where no new file can be made, each as
  // "cannot write PATH: <why>" with the run-time error number.
  static support::Result<OutputFile> Open(const std::string& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // a write neither put in place nor kept is removed

  // The file to write the content to, by its name (the file beside, or the path itself
  // when it is written as it is).
  const std::string& Name() const { return Writing; }
  // The same opened for writing, once.
  std::FILE* Stream();
  // Whether a file is there that the new one replaces.
  bool Replaces() const { return Existed; }

  // The new content in its place; refused, with the old file left as it was, when it
  // could not be written whole.
  support::Result<> Commit();
  // The new content left beside the old file instead, under the name it was written to,
  // which this gives.
  std::string KeepAside();

 private:
  void Discard();

  std::string Path;     // as asked for
  std::string Place;    // where the file is put: Path, or where its link leads
  std::string Writing;  // the file written
  bool Direct = false;  // written as it is, no file beside
  bool Existed = false;
  bool Done = true;                      // nothing left to remove
  int Mode = 0, Owner = -1, Group = -1;  // of the file replaced
  std::FILE* Out = nullptr;
};

// `write` writes the whole content to the file it is given by name; when it is done and
// on the disk, that file takes the place of `path`. On any refusal the partial file is
// removed and `path` is untouched.
support::Result<> ReplaceFile(
    const std::string& path,
    const std::function<support::Result<>(const std::string& file)>& write);

// The same with `bytes` as the content.
support::Result<> ReplaceFile(const std::string& path, const std::string& bytes);

}  // namespace records
