/*
 * Exercises the life of an output file that appears under its final name only on Commit. Each test
 * gets its own new folder, works on real files there and compares the folder's full listing with
 * what should remain, so a leftover temporary file fails the test as surely as wrong content.
 * Between them the tests cover commit, abandonment, symbolic links, refused paths, long names and
 * the cleanup for an ending process.
 */
#include "platform/atomic_output_file.h"
#include "platform/temporary_file.h"
#include "platform/tests/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class AtomicOutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tabulon-atomic-XXXXXX";
    // mkdtemp replaces the X characters in `pattern` itself, which is why it is a writable array
    // and is copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static void Put(const std::string& path, const std::string& bytes) { test_support::WriteFile(path, bytes); }
  static std::string Read(const std::string& path) { return test_support::ReadFile(path); }
  // Sorted, because directory iteration has no defined order and the tests compare whole lists.
  // Subfolders and hidden files are listed too.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static void Write(platform::AtomicOutputFile& out, const std::string& bytes) {
    out.file().Write(bytes.data(), bytes.size());
  }

  std::string dir_;
};

TEST_F(AtomicOutputFileTest, CommitReplacesTheEarlierFileOnlyAtTheEnd) {
  const std::string target = Path("book.xml");
  Put(target, "earlier");
  platform::AtomicOutputFile out;
  out.Create(target);
  Write(out, "new ");
  // While it is written, the earlier file is whole and the new one has no name in the folder; a
  // writer that takes only a path reaches it through temp_path().
  EXPECT_EQ(Read(target), "earlier");
  EXPECT_EQ(Names(), std::vector<std::string>{"book.xml"});
  // Expects a descriptor path, so this test needs a /tmp that supports unnamed files and a mounted
  // /proc.
  EXPECT_EQ(out.temp_path().rfind("/proc/self/fd/", 0), 0u) << out.temp_path();
  EXPECT_EQ(out.folder(), dir_);
  EXPECT_EQ(platform::FolderOfFile(out.temp_path()), dir_);
  {
    // Opening the path again gives the stream a position of its own, and the closing brace flushes
    // it before `out` goes on.
    std::ofstream byPath(out.temp_path(), std::ios::binary | std::ios::app);
    byPath << "work";
  }
  // The position of `out` is still 4, just after "new ". Without the seek, "book" would overwrite
  // "work" and the result would be "new book".
  out.file().Seek(0, platform::File::kEnd);
  Write(out, "book");
  out.Commit();
  EXPECT_EQ(Read(target), "new workbook");
  EXPECT_EQ(Names(), std::vector<std::string>{"book.xml"});
  EXPECT_FALSE(out.IsCreated());
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // Tests that no permission bit outside 0644 is set, whatever the umask: 0600 passes, while 0664
  // leaves 020 and fails.
  EXPECT_EQ(info.st_mode & 0777 & ~0644, 0u);  // 0644 less the umask, as a newly created output
}

// Covers both ways to abandon a file: the destructor at the end of the inner block, and an
// explicit Discard while the object lives on.
TEST_F(AtomicOutputFileTest, WithoutCommitNothingIsLeftAndTheEarlierFileStays) {
  const std::string target = Path("book.xml");
  Put(target, "earlier");
  {
    platform::AtomicOutputFile out;
    out.Create(target);
    Write(out, "half a workbook");
  }
  EXPECT_EQ(Read(target), "earlier");
  EXPECT_EQ(Names(), std::vector<std::string>{"book.xml"});

  platform::AtomicOutputFile out;
  out.Create(Path("new.xml"));
  Write(out, "x");
  out.Discard();
  EXPECT_EQ(Names(), std::vector<std::string>{"book.xml"});
}

TEST_F(AtomicOutputFileTest, LinkAtTheFinalNameIsNeitherFollowedNorReplaced) {
  const std::string victim = Path("victim.txt");
  Put(victim, "victim");
  const std::string link = Path("r.xml");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // A dangling link is refused too: following it would create the file it names.
  const std::string dangling = Path("d.xml");
  ASSERT_EQ(::symlink(Path("elsewhere.txt").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {link, dangling}) {
    platform::AtomicOutputFile out;
    // Caught by hand rather than with EXPECT_THROW, since the cause and the message text are
    // checked as well.
    try {
      out.Create(path);
      ADD_FAILURE() << "created " << path;
    } catch (const platform::FileException& e) {
      EXPECT_EQ(e.cause(), platform::FileException::kSymbolicLink);
      EXPECT_EQ(e.Message(), "Cannot write file " + path + ": it is a symbolic link, which is neither followed nor "
                                                           "replaced.");
    }
  }

  // Planted after Create: Commit refuses and removes its temporary file.
  const std::string later = Path("later.xml");
  platform::AtomicOutputFile out;
  out.Create(later);
  Write(out, "workbook");
  // Create has already accepted this name while it was free, so only a second check in Commit can
  // notice the link.
  ASSERT_EQ(::symlink(victim.c_str(), later.c_str()), 0);
  EXPECT_THROW(out.Commit(), platform::FileException);
  EXPECT_EQ(Read(victim), "victim");
  EXPECT_TRUE(std::filesystem::is_symlink(later));
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere.txt")));
  // `out` is still alive here, so the list shows that the failed Commit itself left no extra name,
  // without help from the destructor.
  EXPECT_EQ(Names(), (std::vector<std::string>{"d.xml", "later.xml", "r.xml", "victim.txt"}));
}

TEST_F(AtomicOutputFileTest, RefusalsNameTheFinalPath) {
  std::filesystem::create_directory(Path("folder"));
  // Each row pairs a path that Create must refuse with the expected cause. The 300-byte name
  // exceeds the 255 bytes that Linux file systems commonly allow for one component.
  struct Case {
    std::string path;
    platform::FileException::Cause cause;
  } cases[] = {
      {Path("folder"), platform::FileException::kAccessDenied},        // a folder is no output
      {Path("folder/"), platform::FileException::kAccessDenied},       // no file name
      {Path("missing/x.xml"), platform::FileException::kFileNotFound},  // no such folder
      {Path(std::string(300, 'n')), platform::FileException::kBadPath},  // a name too long for the folder
  };
  for (const Case& c : cases) {
    platform::AtomicOutputFile out;
    try {
      out.Create(c.path);
      ADD_FAILURE() << "created " << c.path;
    } catch (const platform::FileException& e) {
      EXPECT_EQ(e.cause(), c.cause) << c.path;
      // The exception must carry the path the caller gave, not that of a temporary file.
      EXPECT_EQ(e.path(), c.path);
    }
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"folder"});
}

TEST_F(AtomicOutputFileTest, LongNamesKeepTheirTemporaryNameWithinTheLimit) {
  // The name is 254 bytes long, one below the usual limit of 255, so a temporary name made by
  // appending two or more bytes to it would not fit.
  const std::string target = Path(std::string(250, 'n') + ".xml");
  platform::AtomicOutputFile out;
  out.Create(target);
  Write(out, "x");
  out.Commit();
  EXPECT_EQ(Read(target), "x");
}

TEST_F(AtomicOutputFileTest, UncommittedFilesAreRemovedForAnEndingProcess) {
  platform::AtomicOutputFile first, second, done;
  first.Create(Path("a.xml"));
  second.Create(Path("b.xml"));
  done.Create(Path("c.xml"));
  done.Commit();
  // Takes no argument, so it has to find the pending files by itself. All three objects are still
  // alive, which rules out their destructors as the reason that a.xml and b.xml are absent; c.xml
  // stays because it was committed, though empty.
  platform::RemoveUncommittedOutputFiles();
  EXPECT_EQ(Names(), std::vector<std::string>{"c.xml"});
}

}  // namespace
