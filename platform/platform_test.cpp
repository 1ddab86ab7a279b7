// What the platform layer does alike on every system.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/temp_tree.h"

namespace scriptfix::platform {
namespace {

using testing::TempTree;

// A file of up to limit bytes is read whole, a larger one is left unread with the buffer as it
// was; a file that cannot be opened fails as ReadWholeFile does.
TEST(Platform, ReadFileUpToLeavesLargerFilesUnread) {
  const struct {
    std::size_t size, limit;
    bool read;
  } cases[] = {{0, 0, true},         {5, 5, true},          {6, 5, false},
               {65536, 65536, true}, {65537, 65536, false}, {3, 1u << 20, true}};
  TempTree t;
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    t.Write("a.txt", bytes);
    std::string storage = "kept";
    FileFacts facts;
    std::size_t seen = SIZE_MAX;
    const std::optional<std::string_view> got =
        ReadFileUpTo(t.Path("a.txt"), c.limit, storage, facts, [&](std::string_view bytes) {
          seen = bytes.size();
          return true;
        });
    ASSERT_EQ(got.has_value(), c.read) << c.size << " bytes, limit " << c.limit;
    if (got) {
      EXPECT_TRUE(*got == bytes) << c.size << " bytes";
      EXPECT_EQ(seen, c.size) << "wanted sees the bytes";
    } else {
      EXPECT_EQ(storage, "kept") << c.size << " bytes";
      EXPECT_EQ(seen, SIZE_MAX) << "nothing to see";
    }
  }
  // A file wanted gets the identity a whole read gives.
  std::string storage;
  FileFacts facts, whole;
  ReadWholeFile(t.Path("a.txt"), storage, whole);
  ASSERT_TRUE(ReadFileUpTo(t.Path("a.txt"), 1u << 20, storage, facts,
                           [](std::string_view) { return true; }));
  EXPECT_NE(facts.id, FileId{});
  EXPECT_EQ(facts.id, whole.id);
  try {
    ReadFileUpTo(t.Path("missing.txt"), 10, storage, facts, nullptr);
    ADD_FAILURE() << "read a missing file";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + t.Path("missing.txt") + "\"", 0),
              0u)
        << e.what();
  }
}

// Room reserved in the buffer is read into as it is: a run reserves its buffers' first room in
// one allocation, and a read that allocated anew would leave that room unused.
TEST(Platform, ReadsIntoTheRoomReservedBeforehand) {
  TempTree t;
  const std::string small = "abc\r\n", large(10000, 'x');
  t.Write("small.txt", small);
  t.Write("large.txt", large);
  std::string storage;
  storage.reserve(4096);
  const char* room = storage.data();
  FileFacts facts;
  EXPECT_EQ(ReadWholeFile(t.Path("small.txt"), storage, facts), small);
  EXPECT_EQ(storage.data(), room) << "the reserved room was not used";
  EXPECT_EQ(ReadWholeFile(t.Path("large.txt"), storage, facts), large);
  const char* grown = storage.data();
  EXPECT_EQ(ReadWholeFile(t.Path("small.txt"), storage, facts), small);
  EXPECT_EQ(storage.data(), grown) << "a smaller file allocated again";
}

}  // namespace
}  // namespace scriptfix::platform
