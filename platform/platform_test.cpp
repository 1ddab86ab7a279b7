// What the platform layer does alike on every system.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/file_error.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"
#include "platform/state_files.h"
#include "testing/temp_tree.h"

namespace scriptfix::platform {
namespace {

using testing::TempTree;

// A file is read whole, as one piece or in pieces, at any size; its identity is the same for
// every open; a file that cannot be opened fails with the file named.
TEST(Platform, InputFileReadsTheWholeFile) {
  TempTree t;
  std::string storage = "kept";
  for (std::size_t size : {0, 1, 5, 4095, 4096, 4097, 65537}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    t.Write("a.txt", bytes);
    InputFile whole(t.Path("a.txt"));
    EXPECT_EQ(whole.size(), size);
    EXPECT_TRUE(whole.ReadAll(storage) == bytes) << size << " bytes";
    InputFile pieces(t.Path("a.txt"));
    std::string got;
    char piece[1000];
    for (std::size_t n; (n = pieces.Read(piece, sizeof piece)) > 0;) got.append(piece, n);
    EXPECT_TRUE(got == bytes) << size << " bytes in pieces";
    EXPECT_NE(whole.id(), FileId{});
    EXPECT_EQ(whole.id(), pieces.id());
    EXPECT_EQ(whole.links(), 1u);
  }
  t.Write("b.txt", "b");
  EXPECT_NE(InputFile(t.Path("a.txt")).id(), InputFile(t.Path("b.txt")).id());
  try {
    InputFile missing(t.Path("missing.txt"));
    ADD_FAILURE() << "opened a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + t.Path("missing.txt") + "\"", 0),
              0u)
        << e.what();
  }
}

// The buffer a run reads every file into grows for the largest and is kept for smaller ones.
TEST(Platform, ReadAllKeepsTheBufferForSmallerFiles) {
  TempTree t;
  const std::string small = "abc\r\n", large(10000, 'x');
  t.Write("small.txt", small);
  t.Write("large.txt", large);
  std::string storage;
  EXPECT_EQ(InputFile(t.Path("large.txt")).ReadAll(storage), large);
  const char* grown = storage.data();
  EXPECT_EQ(InputFile(t.Path("small.txt")).ReadAll(storage), small);
  EXPECT_EQ(storage.data(), grown) << "a smaller file allocated again";
}

// A file lock has one holder at a time, another open of it in this process included; whoever
// finds it taken gets the holder's note; once the holder lets go, the next takes it and its own
// note replaces the first. The lock's folders are made.
TEST(Platform, FileLockHasOneHolderAndTellsItsNote) {
  TempTree t;
  const std::string path = t.Path("state/locks/f.lock");
  std::string held_by = "stale";
  std::optional<FileLock> first =
      FileLock::TryTake(path, "a long note of the first holder", held_by);
  ASSERT_TRUE(first);
  EXPECT_EQ(held_by, "stale") << "untouched when taken";
  EXPECT_FALSE(FileLock::TryTake(path, "second", held_by));
  EXPECT_EQ(held_by, "a long note of the first holder");
  first.reset();
  std::optional<FileLock> second = FileLock::TryTake(path, "second", held_by);
  ASSERT_TRUE(second);
  EXPECT_FALSE(FileLock::TryTake(path, "third", held_by));
  EXPECT_EQ(held_by, "second");
  t.Write("not-a-folder", "");
  EXPECT_THROW(FileLock::TryTake(t.Path("not-a-folder/f.lock"), "x", held_by), FileError);
}

// A FileError says what the system met: a file that is not there exactly where the system says
// it is missing, a file another holder has open for writing in use, a read-only file denied. The
// message stays the system's words, the kind comes with it.
TEST(Platform, FileErrorTellsItsKind) {
  TempTree t;
  t.Write("a.txt", "a");
  t.Mkdir("folder");
  t.Symlink("nowhere.txt", "dangling.txt");
  for (const char* rel : {"missing.txt", "gone/a.txt", "a.txt/b.txt", "dangling.txt", "folder"}) {
    const std::string path = t.Path(rel);
    try {
      InputFile file(path);
      ADD_FAILURE() << "opened " << rel;
    } catch (const FileError& e) {
      EXPECT_EQ(e.kind() == FileErrorKind::kNotFound, PathMissing(path)) << rel << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(PathMissing(t.Path("missing.txt")));

  const std::string journal = t.Path("state/1.journal");
  std::optional<JournalFile> writer = JournalFile::CreateNew(journal);
  ASSERT_TRUE(writer);
  try {
    JournalFile::Open(journal, true);
    ADD_FAILURE() << "a second writer opened the journal";
  } catch (const FileError& e) {
    EXPECT_EQ(e.kind(), FileErrorKind::kInUse) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"", 0), 0u) << e.what();
  }
  EXPECT_EQ(JournalFile::Open(journal, false).size(), 0u) << "a reader is let in";

  ASSERT_TRUE(t.SetReadOnly("a.txt", true));
  try {
    ReplaceBatch::Check(InputFile(t.Path("a.txt")));
    ADD_FAILURE() << "a read-only file passed the check";
  } catch (const FileError& e) {
    EXPECT_EQ(e.kind(), FileErrorKind::kDenied) << e.what();
  }
}

}  // namespace
}  // namespace scriptfix::platform
