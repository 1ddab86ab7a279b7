// The benchmark driver: times scriptfix-cli against the I/O floors (reading, and rewriting the
// changed files without flushing) and against GNU sed, perl and ripgrep on the same synthetic
// tree, side by side, and prints one table of medians and ratios with the peak memory of each
// scriptfix run.
//
//   sf-bench --bin BUILD_DIR --work DIR [--reps N] [--files N] [--folders N] [--mb N] [--seed N]
//            [--peers 0]
//
// --peers 0 leaves out sed and perl (ripgrep stays: a target is set against it). BUILD_DIR holds
// scriptfix-cli and bench/sf-io-floor, bench/sf-write-floor, bench/sf-gen-tree. DIR must be on the
// disk file system being measured (not tmpfs: flushing to disk is part of what is timed); it
// receives the generated tree and fresh copies of it. Every run that writes gets a fresh copy,
// made and flushed to disk before its clock starts. The repetitions go round all the cases in
// turn, so a slow moment of the machine is shared out rather than falling on one case.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/hard_disk_commands.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string bin;
  std::string work;
  int reps = 5;
  int inner = 5;  // times each read-only case runs in a repetition
  int peers = 1;  // whether sed and perl are timed
  std::string files = "20000", folders = "500", mb = "130", seed = "1";
};

struct Outcome {
  double seconds = 0;
  long peak_kb = 0;  // the child's own peak resident set
  int status = 0;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "sf-bench: %s\n", message.c_str());
  std::exit(2);
}

// Runs argv in folder cwd, stdout to out (or /dev/null), stderr kept. Times it from fork to reap.
Outcome Run(const std::vector<std::string>& argv, const std::string& cwd = ".",
            const std::string& out = "/dev/null", const std::vector<std::string>& env = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4 failed");
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.peak_kb = usage.ru_maxrss;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

void MustRun(const std::vector<std::string>& argv, const std::string& cwd = ".") {
  Outcome o = Run(argv, cwd);
  if (o.status != 0) Die("failed (" + std::to_string(o.status) + "): " + argv[0]);
}

std::string FirstLine(const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/sf-bench-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "?";
  close(fd);
  Run(argv, ".", tmpl);
  std::ifstream in(tmpl);
  std::string line;
  std::getline(in, line);
  unlink(tmpl);
  return line.empty() ? "?" : line;
}

long CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

bool IsScript(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".txt" || ext == ".ini";
}

// A fresh copy of the pristine tree at dst, on disk before anything is timed.
void FreshCopy(const std::string& pristine, const std::string& dst) {
  if (fs::exists(dst)) MustRun({"rm", "-rf", dst});
  MustRun({"cp", "-a", pristine, dst});
  sync();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "?";
}

std::string FileSystemOf(const std::string& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0) return "?";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs";
    case 0x794C7630:
      return "overlayfs";
    default:
      return "other";
  }
}

// The --threads values timed one against another.
constexpr const char* kThreadRows[] = {"1", "2", "8"};

std::string Name(const char* stem, const char* threads) {
  return std::string(stem) + " " + threads;
}

struct Case {
  std::string name;
  std::string note;
  // Prepares (untimed) and returns the command, its folder and the file for its output.
  std::function<void()> prepare;
  std::vector<std::string> argv;
  std::string cwd = ".";
  std::string out = "/dev/null";
  std::vector<std::string> env;
  bool scriptfix = false;
  bool read_only = false;   // needs no fresh copy, so it is cheap to time more often
  bool self_timed = false;  // prints "seconds S" for the part worth timing
  std::vector<double> seconds;
  long peak_kb = 0;
  long report_lines = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const std::map<std::string, std::string*> text_flags = {
      {"--bin", &opt.bin},         {"--work", &opt.work}, {"--files", &opt.files},
      {"--folders", &opt.folders}, {"--mb", &opt.mb},     {"--seed", &opt.seed},
  };
  const std::map<std::string, int*> count_flags = {
      {"--reps", &opt.reps}, {"--inner", &opt.inner}, {"--peers", &opt.peers}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    const std::string v = argv[++i];
    if (auto t = text_flags.find(a); t != text_flags.end()) {
      *t->second = v;
    } else if (auto c = count_flags.find(a); c != count_flags.end()) {
      *c->second = std::max(a == "--peers" ? 0 : 1, std::atoi(v.c_str()));
    } else {
      Die("unknown flag " + a);
    }
  }
  if (opt.bin.empty() || opt.work.empty()) {
    Die("usage: sf-bench --bin BUILD_DIR --work DIR [--reps N] [--inner N] [--files N] "
        "[--folders N] [--mb N] [--seed N]");
  }
  const std::string bin = fs::absolute(opt.bin).string();
  const std::string cli = bin + "/scriptfix-cli";
  const std::string floor = bin + "/bench/sf-io-floor";
  const std::string gen = bin + "/bench/sf-gen-tree";
  const std::string write_floor = bin + "/bench/sf-write-floor";
  fs::create_directories(opt.work);
  const std::string work = fs::canonical(opt.work).string();
  if (FileSystemOf(work) == "tmpfs")
    Die(work + " is on tmpfs, where flushing to disk costs nothing");
  // The runs keep their undo journal on the same disk, never in the user's state folder. It
  // stays below its size limit by itself.
  setenv("XDG_STATE_HOME", (work + "/state").c_str(), 1);

  // The tree, made once per set of flags.
  const std::string stamp = opt.files + " " + opt.folders + " " + opt.mb + " " + opt.seed;
  const std::string pristine = work + "/pristine";
  {
    std::ifstream in(work + "/pristine.flags");
    std::string had;
    std::getline(in, had);
    if (had != stamp || !fs::exists(pristine)) {
      if (fs::exists(pristine)) MustRun({"rm", "-rf", pristine});
      std::printf("generating the tree (%s)...\n", stamp.c_str());
      std::fflush(stdout);
      MustRun({gen, "--out", pristine, "--files", opt.files, "--folders", opt.folders, "--mb",
               opt.mb, "--seed", opt.seed});
      std::ofstream(work + "/pristine.flags") << stamp << "\n";
    }
  }
  // What the tree holds, and the script files as a list for the tools that take file names.
  std::uintmax_t all_bytes = 0, script_bytes = 0, largest = 0;
  long all_files = 0, script_files = 0, folders = 1;
  {
    std::ofstream list(work + "/scripts.list", std::ios::binary);
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(pristine)) {
      if (e.is_directory()) {
        ++folders;
        continue;
      }
      if (!e.is_regular_file()) continue;
      ++all_files;
      const std::uintmax_t size = e.file_size();
      all_bytes += size;
      if (!IsScript(e.path())) continue;
      ++script_files;
      script_bytes += size;
      largest = std::max(largest, size);
      paths.push_back(fs::relative(e.path(), pristine).string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths)
      list.write(p.c_str(), static_cast<std::streamsize>(p.size() + 1));
  }

  // The same names with no content: a run over it holds its file list and nothing else, which
  // tells the memory the file list takes.
  const std::string names = work + "/names";
  if (!fs::exists(names) ||
      fs::last_write_time(work + "/pristine.flags") > fs::last_write_time(names)) {
    if (fs::exists(names)) MustRun({"rm", "-rf", names});
    for (const auto& e : fs::recursive_directory_iterator(pristine)) {
      const fs::path to = names / fs::relative(e.path(), pristine);
      if (e.is_directory()) {
        fs::create_directories(to);
      } else {
        fs::create_directories(to.parent_path());
        std::ofstream(to.string());
      }
    }
  }

  // The converted tree for the run that changes nothing.
  const std::string converted = work + "/converted";
  FreshCopy(pristine, converted);
  MustRun({cli, "--no-undo", "quest", converted});
  sync();
  // The tree as harddisk leaves it: the new bytes the write floor writes.
  const std::string hard_converted = work + "/hard-converted";
  FreshCopy(pristine, hard_converted);
  MustRun({cli, "--no-undo", "harddisk", hard_converted});
  sync();
  const std::string run = work + "/run";  // fresh copy for each writing run

  std::string alternation;
  for (std::string_view c : scriptfix::HardDiskCommands) {
    if (!alternation.empty()) alternation += "|";
    alternation += std::string(c);
  }
  const std::string sed_hard = "/(" + alternation + ")/I s/(\\r?)$/ HardDisk\\1/";
  const std::string sed_quest =
      "/\\.\\.\\\\QuestDiary/I! { s/\\.\\\\QuestDiary/.&/I; t; s/QuestDiary/..\\\\&/I }";
  const std::string perl_hard = "s/(\\r?)$/ HardDisk$1/ if /(?:" + alternation + ")/i";
  const std::string perl_quest =
      "next if /\\.\\.\\\\QuestDiary/i; s/(?=\\.\\\\QuestDiary)/./i or s/(?=QuestDiary)/..\\\\/i";
  const std::string patterns = work + "/patterns";
  {
    std::ofstream out(patterns, std::ios::binary);
    for (std::string_view c : scriptfix::HardDiskCommands) out << c << "\n";
  }
  const std::vector<std::string> rg_patterns{"-f", patterns};
  auto rg = [&](bool one_thread) {
    std::vector<std::string> a{"rg"};
    if (one_thread) a.push_back("-j1");
    for (const char* f : {"-c", "-i", "-F", "--no-ignore", "--no-messages", "--iglob", "*.txt",
                          "--iglob", "*.ini"}) {
      a.emplace_back(f);
    }
    a.insert(a.end(), rg_patterns.begin(), rg_patterns.end());
    a.push_back(pristine);
    return a;
  };
  const std::string list = work + "/scripts.list";
  const std::string report = work + "/report.out";
  const std::vector<std::string> c_locale{"LC_ALL=C"};
  auto fresh = [&] { FreshCopy(pristine, run); };

  std::vector<Case> cases;
  auto add = [&](const char* name, const char* note, std::function<void()> prepare,
                 std::vector<std::string> args, std::string cwd = ".",
                 std::string out = "/dev/null", std::vector<std::string> env = {}) -> Case& {
    Case c;
    c.name = name;
    c.note = note;
    c.prepare = std::move(prepare);
    c.argv = std::move(args);
    c.cwd = std::move(cwd);
    c.out = std::move(out);
    c.env = std::move(env);
    c.read_only = c.prepare == nullptr;
    cases.push_back(std::move(c));
    return cases.back();
  };
  auto scriptfix = [&](const char* name, const char* note, std::function<void()> prepare,
                       std::vector<std::string> args) {
    add(name, note, std::move(prepare), std::move(args), ".", report).scriptfix = true;
  };
  add("I/O floor", "sf-io-floor: reads each .txt/.ini file once", nullptr, {floor, pristine});
  add("I/O floor, converted tree", "the same, over the converted tree", nullptr,
      {floor, converted});
  add("write floor, harddisk", "read, write beside, rename; no flush", fresh,
      {write_floor, run, hard_converted}, ".", work + "/write-floor.out")
      .self_timed = true;
  scriptfix("quest, converted tree", "no file changes", nullptr, {cli, "quest", converted});
  scriptfix("quest, fresh tree", "durable rewrite", fresh, {cli, "quest", run});
  scriptfix("harddisk, fresh tree", "durable rewrite, undo journal kept", fresh,
            {cli, "harddisk", run});
  scriptfix("harddisk --no-undo", "durable rewrite, no journal", fresh,
            {cli, "--no-undo", "harddisk", run});
  scriptfix("--dry-run harddisk", "reads, writes nothing", nullptr,
            {cli, "--dry-run", "harddisk", pristine});
  // The counting threads one against another, the default among them.
  for (const char* n : kThreadRows) {
    scriptfix(Name("quest, converted, -t", n).c_str(), "no file changes, --threads N", nullptr,
              {cli, "--threads", n, "quest", converted});
    scriptfix(Name("--dry-run harddisk, -t", n).c_str(), "reads, writes nothing, --threads N",
              nullptr, {cli, "--threads", n, "--dry-run", "harddisk", pristine});
  }
  auto each_file = [&](std::vector<std::string> tool) {
    std::vector<std::string> a{"xargs", "-0", "-a", list};
    a.insert(a.end(), tool.begin(), tool.end());
    return a;
  };
  if (opt.peers) {
    add("sed -i -E harddisk", "GNU sed, not durable", fresh,
        each_file({"sed", "-i", "-E", sed_hard}), run, "/dev/null", c_locale);
    add("perl -pi harddisk", "not durable", fresh, each_file({"perl", "-pi", "-e", perl_hard}), run,
        "/dev/null", c_locale);
    add("sed -i -E quest", "GNU sed, not durable", fresh, each_file({"sed", "-i", "-E", sed_quest}),
        run, "/dev/null", c_locale);
    add("perl -pi quest", "not durable", fresh, each_file({"perl", "-pi", "-e", perl_quest}), run,
        "/dev/null", c_locale);
  }
  add("rg -j1 -c -i -F", "-f patterns: 38 commands, one thread", nullptr, rg(true));
  add("rg -c -i -F", "-f patterns: 38 commands, its own threads", nullptr, rg(false));

  // Warm the page cache over the pristine and converted trees, as every case then finds them.
  Run({floor, pristine});
  Run({floor, converted});

  for (int rep = 0; rep < opt.reps; ++rep) {
    std::printf("repetition %d of %d\n", rep + 1, opt.reps);
    std::fflush(stdout);
    auto time = [&](Case& c) {
      if (c.prepare) c.prepare();
      Outcome o = Run(c.argv, c.cwd, c.out, c.env);
      // grep-like tools exit 1 when nothing matched; anything else is a failure.
      if (o.status != 0 && !(c.argv[0] == "rg" && o.status == 1)) {
        Die(c.name + " exited with " + std::to_string(o.status));
      }
      sync();  // what a non-durable run left for the disk is not charged to the next case
      if (c.self_timed) {
        std::ifstream in(c.out);
        std::string word;
        o.seconds = -1;
        while (in >> word) {
          if (word == "seconds") in >> o.seconds;
        }
        if (o.seconds < 0) Die(c.name + " printed no time");
      }
      c.seconds.push_back(o.seconds);
      if (c.scriptfix) {
        c.peak_kb = std::max(c.peak_kb, o.peak_kb);
        c.report_lines = CountLines(c.out);
      }
    };
    // The read-only cases round and round, then each writing case once.
    for (int k = 0; k < opt.inner; ++k) {
      for (Case& c : cases) {
        if (c.read_only) time(c);
      }
    }
    for (Case& c : cases) {
      if (!c.read_only) time(c);
    }
  }

  // The process alone, for the memory column: a run over an empty folder; and the process with
  // the file list: a run over the names. Medians of a few runs each: the pages of library code a
  // run finds resident vary by a tenth of a megabyte from one run to the next, and a single low
  // or high sample would move every ratio below (the cases' own peaks are the highest of theirs).
  const std::string empty = work + "/empty";
  fs::create_directories(empty);
  auto median_peak = [](const std::vector<std::string>& argv) {
    std::vector<double> kb;
    for (int i = 0; i < 5; ++i) kb.push_back(static_cast<double>(Run(argv).peak_kb));
    return static_cast<long>(Median(kb));
  };
  const long base_kb = median_peak({cli, "quest", empty});
  const long list_kb = median_peak({cli, "quest", names}) - base_kb;

  std::map<std::string, double> median;
  for (const Case& c : cases) median[c.name] = Median(c.seconds);
  auto ratio = [&](const char* a, const char* b) {
    return median.count(a) && median.count(b) ? median[a] / median[b] : -1.0;
  };
  const double floor_s = median["I/O floor"];

  struct utsname u {};
  uname(&u);
  std::printf("\nMachine: %s, %ld cores, %s %s; work folder on %s\n", CpuModel().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, FileSystemOf(work).c_str());
  std::printf("Peers: %s; %s; perl %s\n", FirstLine({"sed", "--version"}).c_str(),
              FirstLine({"rg", "--version"}).c_str(),
              FirstLine({"perl", "-e", "print substr($^V, 1)"}).c_str());
  std::printf(
      "Tree: %ld files in %ld folders, %.1f MB; %ld .txt/.ini files, %.1f MB, largest "
      "%.1f KB (seed %s)\n",
      all_files, folders, all_bytes / 1e6, script_files, script_bytes / 1e6, largest / 1024.0,
      opt.seed.c_str());
  std::printf(
      "Medians of %d repetitions (the cases that write nothing run %d times in each); ratios\n"
      "to the I/O floor over the same tree. Peak memory: the run's peak resident set (in\n"
      "brackets: above that of a run over an empty folder, %ld KB).\n\n",
      opt.reps, opt.inner, base_kb);
  std::printf("| %-26s | %-42s | %9s | %9s | %8s | %-19s | %7s |\n", "case", "what", "median s",
              "min s", "x floor", "peak memory", "reports");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(),
              std::string(44, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(10, '-').c_str(),
              std::string(21, '-').c_str(), std::string(9, '-').c_str());
  for (const Case& c : cases) {
    char mem[64] = "";
    char reports[32] = "";
    if (c.scriptfix) {
      std::snprintf(mem, sizeof mem, "%.1f MB (+%.1f MB)", c.peak_kb / 1024.0,
                    (c.peak_kb - base_kb) / 1024.0);
      std::snprintf(reports, sizeof reports, "%ld", c.report_lines);
    }
    const double base = c.argv.back() == converted ? median["I/O floor, converted tree"] : floor_s;
    std::printf("| %-26s | %-42s | %9.3f | %9.3f | %8.2f | %-19s | %7s |\n", c.name.c_str(),
                c.note.c_str(), median[c.name],
                *std::min_element(c.seconds.begin(), c.seconds.end()), median[c.name] / base, mem,
                reports);
  }

  struct Target {
    const char* what;
    double ratio;
    double limit;
  };
  long peak_above = 0;
  for (const Case& c : cases) {
    if (c.scriptfix) peak_above = std::max(peak_above, c.peak_kb - base_kb);
  }
  // 4 MB for what does not grow with the tree: thread stacks, the batch's write buffers, the heap.
  const double memory_bound = 3.0 * static_cast<double>(largest) / 1024.0 + list_kb + 4096.0;
  const Target targets[] = {
      {"no-change run / I/O floor (same tree)",
       ratio("quest, converted tree", "I/O floor, converted tree"), 1.1},
      {"harddisk dry run / rg -j1", ratio("--dry-run harddisk", "rg -j1 -c -i -F"), 0.45},
      {"harddisk durable run, no journal / write floor (no flush)",
       ratio("harddisk --no-undo", "write floor, harddisk"), 1.3},
      {"harddisk durable run / sed -i", ratio("harddisk, fresh tree", "sed -i -E harddisk"), 0.5},
      {"harddisk run with the undo journal / without",
       ratio("harddisk, fresh tree", "harddisk --no-undo"), 1.15},
      {"peak memory above the process / (3 x largest file + file list + 4 MB)",
       static_cast<double>(peak_above) / memory_bound, 1.0},
  };
  std::printf("\n| %-64s | %6s | %6s |      |\n", "target", "ratio", "limit");
  std::printf("|%s|%s|%s|------|\n", std::string(66, '-').c_str(), std::string(8, '-').c_str(),
              std::string(8, '-').c_str());
  for (const Target& t : targets) {
    if (t.ratio < 0) continue;  // a case left out
    std::printf("| %-64s | %6.2f | %6.2f | %-4s |\n", t.what, t.ratio, t.limit,
                t.ratio <= t.limit ? "met" : "MISS");
  }
  // The counting threads: each against the one-thread read floor and against ripgrep on as many
  // threads as it takes by itself.
  std::printf("\n| %-30s | %9s | %9s | %9s | %9s |\n", "threads", "median s", "x floor", "x rg",
              "x rg -j1");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str(),
              std::string(11, '-').c_str());
  for (const char* stem : {"quest, converted, -t", "--dry-run harddisk, -t"}) {
    for (const char* n : kThreadRows) {
      const std::string name = Name(stem, n);
      const bool converted_tree = name[0] == 'q';
      const double base =
          converted_tree ? median["I/O floor, converted tree"] : median["I/O floor"];
      std::printf("| %-30s | %9.3f | %9.2f | %9.2f | %9.2f |\n", name.c_str(), median[name],
                  median[name] / base, ratio(name.c_str(), "rg -c -i -F"),
                  ratio(name.c_str(), "rg -j1 -c -i -F"));
    }
  }
  std::printf(
      "\n3 x largest file + file list + 4 MB = %.1f MB + %.1f MB + 4 MB (the file list: the peak "
      "of a run over the same names with no content, above the process's own)\n",
      3.0 * static_cast<double>(largest) / 1048576.0, list_kb / 1024.0);
  return 0;
}
