#include "testing/faulty_file_system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/file_error.h"
#include "platform/input_file.h"
#include "testing/temp_tree.h"

#ifdef _WIN32
#include "platform/encoding.h"
#endif

namespace scriptfix::testing {
namespace {

namespace fs = std::filesystem;
using platform::Call;
using platform::Fault;

// The seam names files as the platform's calls take them: ANSI code page bytes on Windows.
fs::path Native(std::string_view path) {
#ifdef _WIN32
  return fs::path(platform::Wide(path));
#else
  return fs::path(std::string(path));
#endif
}

bool IsDelimiter(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// A file made unnamed (O_TMPFILE) goes by its folder and a delimiter.
bool IsUnnamed(std::string_view path) { return !path.empty() && IsDelimiter(path.back()); }

// A folder as both its name ops and its kFolderSync name it: links resolved, no end delimiter.
std::string FolderKey(std::string_view folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(Native(folder), ec);
  if (ec) p = Native(folder).lexically_normal();
  std::string key = p.generic_string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::string FolderOf(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && IsDelimiter(path[end - 1])) --end;  // an unnamed file's folder is its name
  std::size_t at = end;
  while (at > 0 && !IsDelimiter(path[at - 1])) --at;
  if (IsUnnamed(path)) return FolderKey(path.substr(0, end));
  return FolderKey(at == 0 ? std::string_view(".") : path.substr(0, at));
}

std::optional<std::string> ReadAll(std::string_view path) {
  std::ifstream in(Native(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool WriteAll(std::string_view path, const std::string& bytes) {
  std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool IsNameOp(Call call) {
  switch (call) {
    case Call::kRename:
    case Call::kReplace:
    case Call::kExchange:
    case Call::kLink:
    case Call::kRemove:
      return true;
    default:
      return false;
  }
}

}  // namespace

const char* CallName(Call call) {
  static constexpr const char* kNames[platform::kCallKinds] = {
      "kOpen",  "kCreate", "kRead",       "kWrite",      "kFlush",      "kWriteOut", "kSetSize",
      "kStat",  "kList",   "kRename",     "kExchange",   "kReplace",    "kLink",     "kRemove",
      "kLease", "kLock",   "kFolderSync", "kAttributes", "kMakeFolder", "kClose"};
  return kNames[static_cast<int>(call)];
}

std::string ReasonOf(platform::Fault fault) {
  TempTree t;
  t.Write("f.txt", "");
  FaultyFileSystem files({Strike::kFail, 1, Call::kOpen, "f.txt", fault});
  platform::UseFileSystem use(&files);
  try {
    platform::InputFile in(t.Path("f.txt"));
  } catch (const FileError& e) {
    return e.reason();
  }
  return "(the open was not failed)";
}

std::string CallText(Call call, std::string_view path, std::string_view to) {
  std::string text = std::string(CallName(call)) + " " + std::string(path);
  if (!to.empty()) text += " -> " + std::string(to);
  return text;
}

FaultyFileSystem::FaultyFileSystem(FaultPlan plan) : plan_(std::move(plan)) {
  tracking_ = plan_.strike == Strike::kCrash;
}

void FaultyFileSystem::OnCall(std::function<void(Call, std::string_view, std::string_view)> f) {
  const std::lock_guard lock(mutex_);
  on_call_ = std::move(f);
}

void FaultyFileSystem::TrackForCrash() {
  const std::lock_guard lock(mutex_);
  tracking_ = true;
}

std::int64_t FaultyFileSystem::calls() const {
  const std::lock_guard lock(mutex_);
  return all_;
}

std::int64_t FaultyFileSystem::calls(Call call) const {
  const std::lock_guard lock(mutex_);
  return by_kind_[static_cast<int>(call)];
}

std::string FaultyFileSystem::struck() const {
  const std::lock_guard lock(mutex_);
  return struck_;
}

std::vector<std::string> FaultyFileSystem::rebuild_problems() const {
  const std::lock_guard lock(mutex_);
  return problems_;
}

bool FaultyFileSystem::Matches(Call call, std::string_view path, std::string_view to) const {
  if (plan_.call && *plan_.call != call) return false;
  if (plan_.path_contains.empty()) return true;
  return path.find(plan_.path_contains) != std::string_view::npos ||
         to.find(plan_.path_contains) != std::string_view::npos;
}

Fault FaultyFileSystem::Before(Call call, std::string_view path, std::string_view to) {
  const std::lock_guard lock(mutex_);
  if (on_call_) on_call_(call, path, to);
  ++all_;
  ++by_kind_[static_cast<int>(call)];
  if (plan_.strike != Strike::kNone && Matches(call, path, to) && ++matched_ == plan_.at) {
    struck_ = CallText(call, path, to);
    switch (plan_.strike) {
      case Strike::kFail:
        return plan_.fault;
      case Strike::kKill:
        std::_Exit(kKilledStatus);
      case Strike::kCrash:
        if (plan_.rebuild_to.empty()) {
          RebuildLocked();
        } else {
          WriteRebuild(plan_.rebuild_to, problems_, RebuildStepsLocked());
        }
        std::_Exit(kCrashedStatus);
      case Strike::kNone:
        break;
    }
  }
  if (tracking_) ModelBefore(call, std::string(path), std::string(to));
  return Fault::kNone;
}

void FaultyFileSystem::After(Call call, std::string_view path, std::string_view to) {
  const std::lock_guard lock(mutex_);
  if (tracking_) ModelAfter(call, std::string(path), std::string(to));
}

int FaultyFileSystem::NodeOf(const std::string& path, bool existing_bytes) {
  if (const auto found = names_.find(path); found != names_.end()) return found->second;
  Node node;
  // A file met for the first time was there before: its bytes as they are now are on the disk.
  if (existing_bytes) {
    node.durable = ReadAll(path);
    if (!node.durable) problems_.push_back("cannot read " + path + " before it changes");
  }
  nodes_.push_back(std::move(node));
  names_[path] = static_cast<int>(nodes_.size() - 1);
  return static_cast<int>(nodes_.size() - 1);
}

std::optional<std::string> FaultyFileSystem::DurableBytesOf(const std::string& path) {
  if (const auto found = names_.find(path); found != names_.end()) {
    const Node& node = nodes_[found->second];
    if (node.prefix) {
      std::optional<std::string> now = ReadAll(path);
      if (now && now->size() >= *node.prefix) return now->substr(0, *node.prefix);
      problems_.push_back("cannot read the flushed bytes of " + path);
      return std::nullopt;
    }
    if (node.durable) return node.durable;
  }
  return ReadAll(path);
}

void FaultyFileSystem::ModelBefore(Call call, const std::string& path, const std::string& to) {
  switch (call) {
    case Call::kWrite:
    case Call::kSetSize:
      if (!IsUnnamed(path)) {
        const int id = NodeOf(path, true);
        Node& node = nodes_[id];
        if (!node.durable && !node.prefix && !node.made) node.durable = ReadAll(path);
      }
      break;
    case Call::kCreate:
      if (!IsUnnamed(path)) {
        std::error_code ec;
        existed_[path] = fs::exists(Native(path), ec);
      }
      break;
    case Call::kRename:
    case Call::kReplace: {
      std::error_code ec;
      std::optional<std::string> copy;
      if (fs::exists(Native(to), ec)) copy = DurableBytesOf(to);
      copies_[{path, to}] = std::move(copy);
      break;
    }
    case Call::kRemove: {
      std::error_code ec;
      if (fs::is_directory(Native(path), ec)) {
        existed_[path] = true;  // a folder: it comes back empty
        copies_[{path, ""}] = std::nullopt;
      } else {
        existed_[path] = false;
        copies_[{path, ""}] = DurableBytesOf(path);
      }
      break;
    }
    default:
      break;
  }
}

void FaultyFileSystem::ModelAfter(Call call, const std::string& path, const std::string& to) {
  if (call == Call::kCreate) {
    const bool existed = !IsUnnamed(path) && existed_[path];
    existed_.erase(path);
    if (existed) return;  // an existing file opened by a call that may create
    Node node;
    node.made = true;
    node.durable = std::string();
    nodes_.push_back(std::move(node));
    names_[path] = static_cast<int>(nodes_.size() - 1);
    if (!IsUnnamed(path)) pending_.push_back({call, path, "", FolderOf(path), std::nullopt, false});
    return;
  }
  if (call == Call::kFlush) {
    if (IsUnnamed(path)) {
      if (const auto found = names_.find(path); found != names_.end()) {
        nodes_[found->second].unnamed_flushed = true;
      }
      return;
    }
    const int id = NodeOf(path, false);
    std::optional<std::string> now = ReadAll(path);
    if (now) {
      nodes_[id].durable = std::move(now);
      nodes_[id].prefix.reset();
      return;
    }
#ifdef _WIN32
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(Native(path), ec);  // opens nothing: no share asked
    if (!ec) {
      nodes_[id].durable.reset();
      nodes_[id].prefix = size;
      return;
    }
#endif
    problems_.push_back("cannot read " + path + " as it is flushed");
    return;
  }
  if (call == Call::kFolderSync) {
    const std::string folder = FolderKey(path);
    std::erase_if(pending_, [&](const NameOp& op) { return op.folder == folder; });
    return;
  }
  if (!IsNameOp(call)) return;

  NameOp op{call, path, to, FolderOf(call == Call::kRemove ? path : to), std::nullopt, false};
  const auto found = names_.find(path);
  const int id = found == names_.end() ? -1 : found->second;  // -1: a file the model never met
  switch (call) {
    case Call::kLink:
      if (id >= 0) {
        names_[to] = id;
        if (IsUnnamed(path)) {
          names_.erase(path);
          if (nodes_[id].unnamed_flushed) nodes_[id].durable = ReadAll(to);
        }
      }
      break;
    case Call::kRename:
    case Call::kReplace:
      op.copy = std::move(copies_[{path, to}]);
      copies_.erase({path, to});
      names_.erase(path);
      if (id >= 0) {
        names_[to] = id;
      } else {
        names_.erase(to);
      }
      break;
    case Call::kExchange: {
      const auto other = names_.find(to);
      const int to_id = other == names_.end() ? -1 : other->second;
      names_.erase(path);
      names_.erase(to);
      if (id >= 0) names_[to] = id;
      if (to_id >= 0) names_[path] = to_id;
      break;
    }
    case Call::kRemove:
      op.copy = std::move(copies_[{path, ""}]);
      op.copy_is_folder = existed_[path];
      copies_.erase({path, ""});
      existed_.erase(path);
      names_.erase(path);
      break;
    default:
      break;
  }
  pending_.push_back(std::move(op));
}

std::vector<FaultyFileSystem::RebuildStep> FaultyFileSystem::RebuildStepsLocked() {
  // Data first, under the names the files have now; then the names go back, the data with them.
  std::vector<RebuildStep> steps;
  for (const auto& [name, id] : names_) {
    const Node& node = nodes_[id];
    if (IsUnnamed(name)) continue;
    if (node.prefix) {
      steps.push_back({Call::kSetSize, name, "", std::nullopt, *node.prefix});
    } else if (node.durable) {
      steps.push_back({Call::kWrite, name, "", node.durable});
    }
  }
  for (auto op = pending_.rbegin(); op != pending_.rend(); ++op) {
    steps.push_back({op->call, op->path, op->to, op->copy, 0, op->copy_is_folder});
  }
  pending_.clear();
  return steps;
}

void FaultyFileSystem::Carry(const RebuildStep& step, std::vector<std::string>& problems) {
  std::error_code ec;
  const auto problem = [&](const std::string& what) {
    problems.push_back("cannot undo " + CallText(step.call, step.path, step.to) + ": " + what);
  };
  switch (step.call) {
    case Call::kWrite:
      if (!fs::exists(Native(step.path), ec) || ReadAll(step.path) == step.bytes) break;
      if (!WriteAll(step.path, *step.bytes)) problems.push_back("cannot write back " + step.path);
      break;
    case Call::kSetSize: {
      if (!fs::exists(Native(step.path), ec)) break;
      const std::optional<std::string> now = ReadAll(step.path);
      if (!now || now->size() < step.size) {
        problems.push_back("cannot read the " + std::to_string(step.size) + " bytes flushed of " +
                           step.path);
      } else if (now->size() > step.size && !WriteAll(step.path, now->substr(0, step.size))) {
        problems.push_back("cannot write back " + step.path);
      }
      break;
    }
    case Call::kCreate:
      fs::remove(Native(step.path), ec);
      if (ec) problem(ec.message());
      break;
    case Call::kLink:
      fs::remove(Native(step.to), ec);
      if (ec) problem(ec.message());
      break;
    case Call::kRename:
    case Call::kReplace:
      fs::rename(Native(step.to), Native(step.path), ec);
      if (ec) problem(ec.message());
      if (step.bytes && !WriteAll(step.to, *step.bytes))
        problem("the replaced file not written back");
      break;
    case Call::kExchange: {
      const std::string aside = step.path + ".crash-exchange";
      fs::rename(Native(step.to), Native(aside), ec);
      if (!ec) fs::rename(Native(step.path), Native(step.to), ec);
      if (!ec) fs::rename(Native(aside), Native(step.path), ec);
      if (ec) problem(ec.message());
      break;
    }
    case Call::kRemove:
      if (step.folder) {
        fs::create_directory(Native(step.path), ec);
        if (ec) problem(ec.message());
      } else if (!step.bytes || !WriteAll(step.path, *step.bytes)) {
        problem("the removed file not written back");
      }
      break;
    default:
      break;
  }
}

void FaultyFileSystem::RebuildCrashState() {
  const std::lock_guard lock(mutex_);
  RebuildLocked();
}

void FaultyFileSystem::WriteCrashState(const std::string& path) {
  const std::lock_guard lock(mutex_);
  WriteRebuild(path, problems_, RebuildStepsLocked());
}

void FaultyFileSystem::RebuildLocked() {
  for (const RebuildStep& step : RebuildStepsLocked()) Carry(step, problems_);
}

void FaultyFileSystem::WriteRebuild(const std::string& path,
                                    const std::vector<std::string>& problems,
                                    const std::vector<RebuildStep>& steps) {
  // Each string as its length, a colon and its bytes: names and contents hold any byte.
  std::ofstream out(Native(path), std::ios::binary);
  const auto put = [&](const std::string& text) { out << text.size() << ':' << text; };
  out << problems.size() << ' ';
  for (const std::string& problem : problems) put(problem);
  for (const RebuildStep& step : steps) {
    out << ' ' << static_cast<int>(step.call) << ' ' << step.size << ' ' << step.folder << ' '
        << step.bytes.has_value() << ' ';
    put(step.path);
    put(step.to);
    put(step.bytes.value_or(""));
  }
}

std::vector<std::string> FaultyFileSystem::RebuildAfterCrash(const std::string& path) {
  std::ifstream in(Native(path), std::ios::binary);
  std::vector<std::string> problems;
  bool bad = false;
  const auto get = [&] {
    std::size_t size = 0;
    std::string text;
    if (!(in >> size) || in.get() != ':') {
      bad = true;
      return text;
    }
    text.resize(size);
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) bad = true;
    return text;
  };
  std::size_t count = 0;
  if (!(in >> count)) return {"no rebuild written to " + path};
  for (std::size_t i = 0; i < count && !bad; ++i) problems.push_back(get());
  int call = 0;
  while (!bad && in >> call) {
    RebuildStep step{static_cast<Call>(call), "", "", std::nullopt};
    bool has_bytes = false;
    if (!(in >> step.size >> step.folder >> has_bytes) || in.get() != ' ') break;
    step.path = get();
    step.to = get();
    std::string bytes = get();
    if (has_bytes) step.bytes = std::move(bytes);
    if (!bad) Carry(step, problems);
  }
  if (bad || !in.eof()) problems.push_back("the rebuild in " + path + " is cut short");
  return problems;
}

}  // namespace scriptfix::testing
