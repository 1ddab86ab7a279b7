#include "ui/drop_files.h"

#include <gtest/gtest.h>

#include "testing/temp_tree.h"
#include "testing/ui/ui_test_support.h"
#include "ui/ansi.h"

namespace scriptfix::ui {
namespace {

TEST(DroppedFiles, EveryPathInOrder) {
  const std::vector<std::wstring> paths = {L"C:\\a\\b.txt", L"D:\\\u6570\u636E", L"\\\\srv\\share"};
  HGLOBAL drop = testing::MakeDrop(paths);
  EXPECT_EQ(DroppedFiles(static_cast<HDROP>(drop)), paths);
  DragFinish(static_cast<HDROP>(drop));
}

TEST(FolderOfDropped, FolderItselfOrTheFolderHoldingIt) {
  scriptfix::testing::TempTree tree;
  tree.Write("Envir/a.txt", "x");
  const std::wstring root = AnsiToWide(tree.root());
  const struct {
    std::wstring dropped;
    std::wstring folder;
  } cases[] = {
      {root + L"\\Envir", root + L"\\Envir"},            // a folder
      {root + L"\\Envir\\a.txt", root + L"\\Envir"},     // a file
      {root + L"\\Envir\\gone.txt", root + L"\\Envir"},  // no longer there
      {L"C:\\", L"C:\\"},                                // a drive
      {L"C:\\no such file.txt", L"C:\\"},                // a file at a drive's root
      {L"\\\\server\\share\\x.ini", L"\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderOfDropped(c.dropped), c.folder) << c.dropped;
}

}  // namespace
}  // namespace scriptfix::ui
