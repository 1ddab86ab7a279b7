// The whole conversion run over one file, against the literal line model and rule: a dry run
// reports and changes nothing, a real run writes exactly the literal result and reports it once,
// and the changed lines shown to the log are the literal ones. Input: a selector byte (even:
// QuestDiary rule, odd: HardDisk rule), then the file's content. Set TMPDIR to a tmpfs: every
// input is written and flushed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "fuzz/code_pages.h"
#include "testing/temp_tree.h"

namespace {

using namespace scriptfix;

struct Recorded : RunLog {
  struct Line {
    std::int64_t number;
    std::string after;
  };
  std::vector<std::pair<std::string, std::int64_t>> files;
  std::vector<Line> lines;
  bool wants_lines = false;

  void FileChanged(const std::string& path, std::int64_t count) override {
    files.emplace_back(path, count);
  }
  bool WantsLines() const override { return wants_lines; }
  void LineChanged(std::int64_t number, std::string_view before, const Insertion& change) override {
    lines.push_back({number, Replacement(before, change)});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const testing::TempTree tree;
  const bool quest = (data[0] & 1) == 0;
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const literal::CodePage cp = literal::Cp936();

  // What the run must do, line by line.
  std::vector<std::string> lines = literal::SplitLines(content);
  std::vector<Recorded::Line> changed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> after =
        quest ? literal::QuestDiaryRule(lines[i], cp) : literal::HardDiskRule(lines[i], cp);
    if (after) {
      lines[i] = *after;
      changed.push_back({static_cast<std::int64_t>(i + 1), *after});
    }
  }
  const std::string path = tree.Path("a.txt");
  const std::int64_t count = static_cast<std::int64_t>(changed.size());

  const Rule& rule = quest ? kQuestDiary : kHardDisk;
  for (bool dry_run : {true, false}) {
    tree.Write("a.txt", content);
    Recorded log;
    log.wants_lines = (data[0] & 2) != 0;
    RunOptions options;
    options.dry_run = dry_run;
    ConversionRun(tree.root(), rule, log, options);
    if (count == 0) {
      SCRIPTFIX_FUZZ_CHECK(log.files.empty());
    } else {
      SCRIPTFIX_FUZZ_CHECK(log.files.size() == 1);
      SCRIPTFIX_FUZZ_CHECK(log.files[0].first == path && log.files[0].second == count);
    }
    if (log.wants_lines) {
      SCRIPTFIX_FUZZ_CHECK(log.lines.size() == changed.size());
      for (std::size_t i = 0; i < changed.size(); ++i) {
        SCRIPTFIX_FUZZ_CHECK(log.lines[i].number == changed[i].number);
        SCRIPTFIX_FUZZ_CHECK(log.lines[i].after == changed[i].after);
      }
    }
    const std::string expected = dry_run || count == 0 ? content : literal::JoinLines(lines);
    SCRIPTFIX_FUZZ_CHECK(tree.Read("a.txt") == expected);
    // Nothing but the script file is left in the folder.
    SCRIPTFIX_FUZZ_CHECK(tree.Entries("") == "a.txt");
  }
  return 0;
}
