// The one routine every program writes a requested file through: a whole new file in
// place of the old, with the old one's mode and owner, through a link to where it leads,
// as it is where there is nothing to replace, and never over a record file.
#include "records/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/tempdir.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they lie on disk. A path that cannot be opened gives an empty
// string instead of a failure, and on a FIFO the call waits for a writer and reads until that
// writer closes.
std::string Text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because a directory is listed in no promised order. Comparing the whole list also shows
// that no temporary file stayed beside the target.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The current folder changed for one test, and back.
struct InFolder {
  // Set before the constructor's body changes the folder, so it holds the folder to go back to.
  fs::path Before = fs::current_path();
  explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(Before); }
};

TEST(OutputFile, KeepsTheModeAndOwnerOfTheFileItReplaces) {
  TempDir dir;
  const fs::path path = dir / "table.csv";
  std::ofstream(path) << "old\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Giving a file to another user needs root, so the owner is checked only then; the mode is
  // checked for everyone.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(records::ReplaceFile(path.string(), std::string("new\n")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode carries along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(Text(path), "new\n");
  EXPECT_EQ(Names(dir.Path), std::vector<std::string>{"table.csv"});
}

TEST(OutputFile, ALinkStaysAndTheFileItLeadsToIsReplaced) {
  TempDir dir;
  fs::create_directory(dir / "data");
  std::ofstream(dir / "data" / "t.csv") << "old\n";
  // The link's text is relative to the folder the link lies in, so the target has to be found from
  // there and not from the current folder.
  fs::create_symlink("data/t.csv", dir / "t.csv");
  ASSERT_TRUE(records::ReplaceFile((dir / "t.csv").string(), std::string("new\n")));
  EXPECT_TRUE(fs::is_symlink(dir / "t.csv"));
  EXPECT_EQ(Text(dir / "data" / "t.csv"), "new\n");
  EXPECT_EQ(Names(dir / "data"), std::vector<std::string>{"t.csv"});
}

TEST(OutputFile, AFifoIsWrittenToAsItIs) {
  TempDir dir;
  const fs::path fifo = dir / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a FIFO for writing waits until somebody reads it, so the reader has to run in a thread
  // of its own before the write starts. Joining it makes `got` ready to be looked at.
  std::thread reader([&] { got = Text(fifo); });
  const support::Result<> written = records::ReplaceFile(fifo.string(), std::string("rows\n"));
  reader.join();
  EXPECT_TRUE(written) << written.Why();
  EXPECT_EQ(got, "rows\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(Names(dir.Path), std::vector<std::string>{"out.fifo"});
}

// A streamed output: nothing in place until it is whole; kept aside instead, the old file
// stays as it was.
TEST(OutputFile, AStreamTakesThePlaceOnlyWhenPutThere) {
  TempDir dir;
  const fs::path path = dir / "t.csv";
  std::ofstream(path) << "old\n";
  {
    support::Result<records::OutputFile> opened = records::OutputFile::Open(path.string());
    ASSERT_TRUE(opened) << opened.Why();
    records::OutputFile& out = opened.Value();
    EXPECT_TRUE(out.Replaces());
    std::fputs("new\n", out.Stream());
    // The flush pushes the bytes out of the stream's buffer. The old text on the next line then
    // shows that they went to another file, not that they were merely still buffered.
    std::fflush(out.Stream());
    EXPECT_EQ(Text(path), "old\n");
    ASSERT_TRUE(out.Commit());
  }
  EXPECT_EQ(Text(path), "new\n");
  std::string aside;
  {
    support::Result<records::OutputFile> opened = records::OutputFile::Open(path.string());
    ASSERT_TRUE(opened);
    std::fputs("half\n", opened.Value().Stream());
    // Gives the path where the unfinished bytes stay after the object is gone. The test removes
    // that file itself, or the last listing would show it.
    aside = opened.Value().KeepAside();
  }
  EXPECT_EQ(Text(path), "new\n");
  EXPECT_EQ(Text(aside), "half\n");
  fs::remove(aside);
  {
    support::Result<records::OutputFile> opened = records::OutputFile::Open(path.string());
    ASSERT_TRUE(opened);
    std::fputs("dropped\n", opened.Value().Stream());
  }  // neither put in place nor kept: gone
  EXPECT_EQ(Text(path), "new\n");
  EXPECT_EQ(Names(dir.Path), std::vector<std::string>{"t.csv"});
}

TEST(OutputFile, RefusesARecordFileByAnyNameAndAFolder) {
  TempDir dir;
  std::ofstream(dir / "Patient") << "patient";
  std::ofstream(dir / "Visit") << "visit";
  fs::create_symlink("Visit", dir / "v.csv");
  // A hard link has nothing in its name or path that leads to Patient, so the refusal has to come
  // from its being the same file.
  fs::create_hard_link(dir / "Patient", dir / "p.png");
  fs::create_directory(dir / "folder");
  // The cases use bare names and the messages quote them as given, so the test has to stand in the
  // folder itself.
  InFolder here(dir.Path);
  const struct {
    const char* Path;
    const char* Why;
    int Code;
  } cases[] = {
      {"Visit", "cannot write Visit: it is the record file Visit", 5},
      {"v.csv", "cannot write v.csv: it is the record file Visit", 5},
      {"p.png", "cannot write p.png: it is the record file Patient", 5},
      {"folder", "cannot write folder: it is a folder", 104},
      {"no-such-folder/t.csv", "cannot write no-such-folder/t.csv: No such file or directory", 3},
  };
  for (const auto& c : cases) {
    const support::Result<> written = records::ReplaceFile(c.Path, std::string("x"));
    EXPECT_FALSE(written) << c.Path;
    EXPECT_EQ(written.Why(), c.Why);
    EXPECT_EQ(written.Code(), c.Code) << c.Path;
  }
  // A refusal must come before anything is opened for writing: a truncated record would show here.
  EXPECT_EQ(Text(dir / "Patient"), "patient");
  EXPECT_EQ(Text(dir / "Visit"), "visit");
  EXPECT_EQ(Names(dir.Path),
            (std::vector<std::string>{"Patient", "Visit", "folder", "p.png", "v.csv"}));
}

}  // namespace
