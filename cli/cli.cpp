#include "cli/cli.h"

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "conversion/paths.h"
#include "conversion/run.h"
#include "conversion/tuning.h"
#include "conversion/undo.h"
#include "platform/console.h"
#include "platform/encoding.h"
#include "platform/file_error.h"
#include "platform/paths.h"
#include "platform/state_files.h"
#include "platform/stop_requests.h"
#include "text/bytes.h"

namespace scriptfix {
namespace {

constexpr std::string_view kUsage =
    "usage: scriptfix-cli [--dry-run] [--diff] [--no-undo] [--threads N] quest|harddisk\n"
    "                     FOLDER [FILE...]\n"
    "       scriptfix-cli [--dry-run] undo FOLDER [--run ID] [FILE...]\n"
    "       scriptfix-cli history [FOLDER] [--files ID]\n"
    "\n"
    "Rewrites every .txt and .ini file under FOLDER in which the rule changes a line,\n"
    "with CR LF line breaks, and prints one line per changed file: its path and the\n"
    "number of changed lines. Each run keeps the original bytes of the files it\n"
    "rewrites in the undo journal, so that undo can take the run back. With FILE\n"
    "arguments only those files are taken; each must be one of the .txt and .ini\n"
    "files under FOLDER, a relative FILE being taken from the current folder (as\n"
    "the report names it).\n"
    "\n"
    "  quest      put ..\\ in front of the first QuestDiary reference of each line\n"
    "  harddisk   append \" HardDisk\" to each line that names a list or variable command\n"
    "  undo       take back the last run over FOLDER not undone yet: each file that\n"
    "             still holds what the run wrote gets its original bytes back and is\n"
    "             printed; a file changed since, gone or unreadable is left as it is\n"
    "             and named on standard error\n"
    "  --run ID   undo that run over FOLDER instead (ID as history shows it)\n"
    "  FILE...    undo only those files of the run (each inside FOLDER)\n"
    "  history    list the runs the journal keeps, newest first (only those over\n"
    "             FOLDER when given): ID, time, rule, folder, files, whether undone\n"
    "  --files ID list that run's files and what each holds now\n"
    "  --dry-run  report what would change or be restored, write nothing\n"
    "  --diff     also show every changed line before and after, as a unified diff\n"
    "  --no-undo  keep no journal of this run: it cannot be undone\n"
    "  --threads N read and count the files on N threads (1 to 64); by default one\n"
    "             for each processor this program may use, up to 8; 1 leaves the\n"
    "             other processors to a server running beside\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "An undo that a later run not undone stands in the way of (it changed one of the\n"
    "files again) names that run and writes nothing: undo it first.\n"
    "\n"
    "Exit status: 0 done (undo: every file restored), 1 a file error stopped the run\n"
    "(undo: a file was left, or a later run is to be undone first), 2 a usage error\n"
    "or nothing to undo.\n";

// The CMake project's version (CMakeLists.txt), as both executables' version information.
constexpr std::string_view kVersion = "scriptfix-cli " SCRIPTFIX_VERSION "\n";

constexpr std::string_view kReportLost =
    "scriptfix-cli: cannot write the report to standard output\n";

// The report is the only record of what was rewritten: once a line of it is lost the run stops,
// as at a file error.
struct ReportLost : std::runtime_error {
  ReportLost() : std::runtime_error("report lost") {}
};

struct StopRequest : std::runtime_error {
  StopRequest() : std::runtime_error("stopped") {}
};

// A stop request (Ctrl+C, a service stop, a closed terminal) ends a run between two files.
class StopOnRequest : public Progress {
 public:
  void BetweenFiles() override {
    if (platform::StopRequested()) throw StopRequest();
  }
  void Listing(std::size_t /*found*/) override { BetweenFiles(); }
};

// A POSIX file name may hold a line break or any other control byte; shown as is it would break
// the one-line-per-file report, so such bytes are shown as C escapes (\n, \r, \t, \xNN).
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      AppendHexEscape(out, c);
    }
  }
  return out;
}

// A path as the report names it: as it is, unless it holds a control byte, a double quote or
// (where it is no delimiter) a backslash; then in double quotes with those escaped as C writes
// them, as git quotes such names, so that every name reads back as exactly one file.
std::string QuotedPath(std::string_view path) {
  const bool backslash_escaped = platform::PathDelimiter() != '\\';
  bool plain = true;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '"' || (c == '\\' && backslash_escaped)) plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || (c == '\\' && backslash_escaped)) out.push_back('\\');
    if (c == '"' || c == '\\') {
      out.push_back(c);
    } else {
      out.append(OneLine(std::string_view(&c, 1)));
    }
  }
  return out.append("\"");
}

// Prints report lines and, when asked, each file's changed lines as a unified diff. A file's
// lines are held until the file is known to be done, so a failed file shows nothing.
class CliLog : public RunLog {
 public:
  CliLog(const CliOutput& out, bool diff)
      : out_(out), diff_(diff), suffix_(platform::FromUtf8("处修改")) {}

  bool WantsLines() const override { return diff_; }

  void LineChanged(std::int64_t number, std::string_view before, const Insertion& change) override {
    if (number != last_ + 1) CloseHunk();
    if (hunk_start_ == 0) hunk_start_ = number;
    last_ = number;
    minus_.append("-").append(platform::ContentToTerminal(before)).append("\n");
    plus_.append("+").append(platform::ContentToTerminal(Replacement(before, change))).append("\n");
  }

  void FileChanged(const std::string& path, std::int64_t count) override {
    const std::string shown = QuotedPath(path);
    Write(ReportLine(shown, count, suffix_) + "\n");
    if (!diff_) return;
    CloseHunk();
    Write("--- " + shown + "\n+++ " + shown + "\n" + hunks_);
    hunks_.clear();
    last_ = 0;
  }

  void UndoDropped(const JournalRun& run) override {
    std::string what = "the run kept in \"" + OneLine(run.pack) + "\"";
    if (!run.root.empty()) {
      what = "the " + run.rule + " run over \"" + OneLine(run.root) + "\" of " +
             LocalTimeText(run.time) + " (" + std::to_string(run.files) +
             (run.files == 1 ? " file)" : " files)");
    }
    out_(platform::Stream::kErr, "scriptfix-cli: the undo journal is past its limit: " + what +
                                     " can no longer be undone\n");
  }

 private:
  void Write(std::string_view text) {
    if (!out_(platform::Stream::kOut, text)) throw ReportLost();
  }

  void CloseHunk() {
    if (hunk_start_ == 0) return;
    std::string range = std::to_string(hunk_start_);
    if (last_ != hunk_start_) range.append(",").append(std::to_string(last_ - hunk_start_ + 1));
    hunks_.append("@@ -").append(range).append(" +").append(range).append(" @@\n");
    hunks_.append(minus_).append(plus_);
    minus_.clear();
    plus_.clear();
    hunk_start_ = 0;
  }

  const CliOutput& out_;
  bool diff_;
  std::string suffix_;
  std::int64_t hunk_start_ = 0;
  std::int64_t last_ = 0;
  std::string minus_, plus_, hunks_;
};

// Prints a line per restored file, as the run's report does, and names each file left on
// standard error.
class CliUndoLog : public UndoLog {
 public:
  explicit CliUndoLog(const CliOutput& out) : out_(out), suffix_(platform::FromUtf8("已恢复")) {}

  void FileRestored(const std::string& path) override {
    if (!out_(platform::Stream::kOut, QuotedPath(path) + "   " + suffix_ + "\n"))
      throw ReportLost();
  }

  void FileLeft(const std::string& path, LeftReason reason, const std::string& message) override {
    std::string why;
    switch (reason) {
      case LeftReason::kChanged:
        why = "changed since the run";
        break;
      case LeftReason::kGone:
        why = "no longer there";
        break;
      case LeftReason::kOutside:
        why = "a link now leads it out of the folder";
        break;
      case LeftReason::kUnreadable:
      case LeftReason::kUnwritable:
        why = OneLine(ErrorBoxText(message));
        break;
    }
    out_(platform::Stream::kErr, QuotedPath(path) + "   left as it is: " + why + "\n");
  }

 private:
  const CliOutput& out_;
  std::string suffix_;
};

int UsageError(const CliOutput& out, std::string_view message) {
  out(platform::Stream::kErr, std::string("scriptfix-cli: ").append(message).append("\n"));
  out(platform::Stream::kErr, "Try 'scriptfix-cli --help'.\n");
  return 2;
}

int Print(const CliOutput& out, std::string_view text) {
  if (out(platform::Stream::kOut, text)) return 0;
  out(platform::Stream::kErr, kReportLost);
  return 1;
}

// Where this user's journal is: the environment decides.
std::string JournalFolderLine() {
  try {
    return "\nThe undo journal is kept in \"" + OneLine(platform::StateFolder()) +
           "\"; it can be\n"
           "deleted whenever no run is going on.\n";
  } catch (const FileError& e) {
    return std::string("No undo journal can be kept: ") + e.what() + "\n";
  }
}

int FileErrorExit(const CliOutput& out, const std::exception& e) {
  if (dynamic_cast<const ReportLost*>(&e)) {
    out(platform::Stream::kErr, kReportLost);
  } else {
    out(platform::Stream::kErr, OneLine(ErrorBoxText(e.what())) + "\n");
  }
  return 1;
}

// What the undo of a run over folder is asked for: that run (all of it, or some files).
struct UndoRequest {
  std::string folder;
  std::optional<std::uint64_t> run;  // its number; nothing: the last one not undone
  std::vector<std::string> files;    // as given; none: every file
};

// A file named on the command line as the run's files are named: under the folder as given,
// else with its own folder's links resolved (it was reached through a link). "" when it lies
// outside the folder.
std::string AsRunNames(const JournalRun& run, const std::string& folder, const std::string& file,
                       const std::vector<RunFile>& files) {
  const std::string given = IncludeTrailingPathDelimiter(platform::ExpandFileName(folder));
  const std::string full = platform::ExpandFileName(file);
  const std::string root = IncludeTrailingPathDelimiter(run.root);
  const auto inside = [](const std::string& path, const std::string& prefix) {
    return path.size() > prefix.size() &&
           (platform::PathDelimiter() == '\\'
                ? platform::SameTextIgnoringCase(path.substr(0, prefix.size()), prefix)
                : path.compare(0, prefix.size(), prefix) == 0);
  };
  std::vector<std::string> names;
  if (inside(full, given)) names.push_back(root + full.substr(given.size()));
  const std::string resolved = UndoName(file);
  if (inside(resolved, root)) names.push_back(resolved);
  for (const std::string& name : names) {
    for (const RunFile& f : files) {
      if (f.path == name ||
          (platform::PathDelimiter() == '\\' && platform::SameTextIgnoringCase(f.path, name))) {
        return f.path;
      }
    }
  }
  return names.empty() ? "" : names.front();
}

int Undo(const UndoRequest& request, bool dry_run, const CliOutput& out) {
  CliUndoLog log(out);
  UndoResult result;
  try {
    const std::optional<JournalRun> run =
        request.run ? RunByNumber(request.folder, *request.run) : LastRunToUndo(request.folder);
    if (!run || run->undone) {
      const std::string folder = " \"" + OneLine(request.folder) + "\"";
      const std::string which = request.run ? "run " + std::to_string(*request.run) : "";
      out(platform::Stream::kErr,
          !request.run ? "scriptfix-cli: nothing to undo in" + folder + "\n"
          : run        ? "scriptfix-cli: " + which + " over" + folder + " is undone already\n"
                       : "scriptfix-cli: no " + which + " over" + folder + "\n");
      return 2;
    }
    UndoOptions options;
    options.dry_run = dry_run;
    StopOnRequest stop;
    options.progress = &stop;
    if (!request.files.empty()) {
      const std::vector<RunFile> files = RunFiles(*run, false);
      for (const std::string& file : request.files) {
        const std::string name = AsRunNames(*run, request.folder, file, files);
        bool of_run = false;
        for (const RunFile& f : files) of_run = of_run || f.path == name;
        if (!of_run) {
          return UsageError(out,
                            "\"" + OneLine(file) + "\" is not " +
                                (name.empty() ? "inside \"" + OneLine(request.folder) + "\""
                                              : "a file of run " + std::to_string(run->number)));
        }
        options.files.push_back(name);
      }
    }
    result = UndoRun(*run, log, options);
  } catch (const StopRequest&) {
    return 1;  // the caller ends the process as the request would have
  } catch (const std::exception& e) {
    return FileErrorExit(out, e);
  }
  return result.left > 0 ? 1 : 0;
}

std::string HistoryLine(const JournalRun& run) {
  const std::string damage = "damaged journal \"" + OneLine(run.pack) + "\": " + run.damage;
  std::string line = std::to_string(run.number) + "   ";
  if (run.damaged && run.root.empty()) return line + damage + "\n";
  line.append(LocalTimeText(run.time));
  line.append("   ").append(run.rule.empty() ? "-" : run.rule);
  line.append("   ").append(OneLine(run.root));
  // How many files a damaged journal held cannot be known.
  if (run.damaged) return line.append("   ").append(damage).append("\n");
  line.append("   ").append(run.at_most ? "at most " : "").append(std::to_string(run.files));
  line.append(run.files == 1 ? " file" : " files");
  if (run.undone) {
    line.append("   undone");
  } else if (run.left < run.files) {
    line.append("   partly undone, ").append(std::to_string(run.left)).append(" left");
  } else {
    line.append("   not undone");
  }
  if (!run.finished) line.append(", stopped before its end");
  return line + "\n";
}

// A run's files, one a line, with what each holds now.
std::string FilesText(const JournalRun& run) {
  std::string text;
  for (const RunFile& f : RunFiles(run)) {
    text.append(QuotedPath(f.path)).append("   ");
    switch (f.state) {
      case FileState::kAsWritten:
        text.append("as the run wrote it");
        break;
      case FileState::kChanged:
        text.append("changed since the run");
        break;
      case FileState::kGone:
        text.append("no longer there");
        break;
      case FileState::kAsBefore:
        text.append("already as before the run");
        break;
      case FileState::kUnreadable:
        text.append("cannot be read: ").append(OneLine(ErrorBoxText(f.message)));
        break;
    }
    text.append("\n");
  }
  return text;
}

int History(const std::vector<std::string>& folder, std::optional<std::uint64_t> files,
            const CliOutput& out) {
  std::string text;
  try {
    for (const JournalRun& run : KeptRuns(folder.empty() ? "" : JournalRoot(folder[0]))) {
      if (!files) {
        text += HistoryLine(run);
      } else if (run.number == *files) {
        if (run.damaged) throw FileError(DamagedJournal(run.pack, run.damage));
        text = FilesText(run);
        return Print(out, text);
      }
    }
  } catch (const std::exception& e) {
    return FileErrorExit(out, e);
  }
  if (files) {
    out(platform::Stream::kErr, "scriptfix-cli: no run " + std::to_string(*files) +
                                    (folder.empty() ? "" : " over \"" + OneLine(folder[0]) + "\"") +
                                    "\n");
    return 2;
  }
  return Print(out, text);
}

// A run's ID as history shows it: its number.
std::optional<std::uint64_t> RunId(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// --threads' value: 1 to tuning::kMostCountingThreads.
std::optional<unsigned> ThreadCount(const std::string& text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > tuning::kMostCountingThreads) return std::nullopt;
  return n;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliOutput& out) {
  RunOptions options;
  bool diff = false;
  bool options_done = false;
  std::vector<std::string> operands;
  std::optional<std::string> run_id, files_id;  // undo's --run, history's --files
  std::optional<std::string> threads;           // a rule's --threads
  std::optional<std::string>* value = nullptr;  // the option waiting for its value
  for (const std::string& arg : args) {
    if (value) {
      *value = arg;
      value = nullptr;
    } else if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help" || arg == "-h") {
      return Print(out, std::string(kUsage) + JournalFolderLine());
    } else if (arg == "--version") {
      return Print(out, kVersion);
    } else if (arg == "--dry-run" || arg == "-n") {
      options.dry_run = true;
    } else if (arg == "--diff") {
      diff = true;
    } else if (arg == "--no-undo") {
      options.journal = false;
    } else if (arg == "--run") {
      value = &run_id;
    } else if (arg == "--files") {
      value = &files_id;
    } else if (arg == "--threads") {
      value = &threads;
    } else {
      return UsageError(out, "unknown option " + arg);
    }
  }
  if (value == &threads) return UsageError(out, "expected a number after --threads");
  if (value) return UsageError(out, "expected an ID after --run or --files");
  const std::string command = operands.empty() ? "" : operands[0];
  if ((run_id && command != "undo") || (files_id && command != "history")) {
    return UsageError(out, "--run goes with undo, --files with history");
  }
  if (threads && (command == "undo" || command == "history")) {
    return UsageError(out, "--threads goes with quest or harddisk");
  }
  if (threads && !ThreadCount(*threads)) {
    return UsageError(
        out, "expected a number of threads from 1 to 64, not \"" + OneLine(*threads) + "\"");
  }
  if (threads) options.threads = *ThreadCount(*threads);
  if ((run_id && !RunId(*run_id)) || (files_id && !RunId(*files_id))) {
    return UsageError(out, "expected a run's ID as history shows it, not \"" +
                               OneLine(run_id ? *run_id : *files_id) + "\"");
  }
  if (command == "undo" || command == "history") {
    if (diff || !options.journal || (options.dry_run && command == "history")) {
      return UsageError(out, "only --dry-run goes with undo, no option with history");
    }
    if (command == "history" && operands.size() > 2) {
      return UsageError(out, "history takes one FOLDER at most");
    }
    if (command == "undo" && (operands.size() < 2 || operands[1].empty())) {
      return UsageError(out, "expected undo FOLDER");
    }
    // A folder moved or on a drive removed would find its runs with every file gone.
    if (operands.size() >= 2 && !platform::DirectoryExists(operands[1])) {
      return UsageError(out, "not an existing folder: \"" + operands[1] + "\"");
    }
    if (command == "history") {
      return History({operands.begin() + 1, operands.end()},
                     files_id ? RunId(*files_id) : std::nullopt, out);
    }
    UndoRequest request;
    request.folder = operands[1];
    if (run_id) request.run = RunId(*run_id);
    request.files.assign(operands.begin() + 2, operands.end());
    return Undo(request, options.dry_run, out);
  }
  if (operands.size() < 2) return UsageError(out, "expected a rule and a FOLDER");
  const Rule* rule = nullptr;
  for (const Rule* known : {&kQuestDiary, &kHardDisk}) {
    if (operands[0] == known->name) rule = known;
  }
  if (!rule) {
    return UsageError(out,
                      "unknown rule " + operands[0] + " (quest or harddisk; or undo, history)");
  }
  const std::string& folder = operands[1];
  if (!platform::DirectoryExists(folder)) {
    return UsageError(out, "not an existing folder: \"" + folder + "\"");
  }
  if (operands.size() > 2) options.only.emplace(operands.begin() + 2, operands.end());
  CliLog log(out, diff);
  StopOnRequest stop;
  options.progress = &stop;
  try {
    ConversionRun(folder, *rule, log, options);
  } catch (const StopRequest&) {
    return 1;  // the caller ends the process as the request would have
  } catch (const NotAScriptFileOfRun& e) {
    return UsageError(out, OneLine(e.what()));
  } catch (const std::exception& e) {
    return FileErrorExit(out, e);
  }
  return 0;
}

}  // namespace scriptfix
