#include "testing/faulty_file_system.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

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
        RebuildLocked();
        if (!plan_.problems_to.empty()) {
          std::ofstream out(Native(plan_.problems_to), std::ios::binary);
          for (const std::string& problem : problems_) out << problem << "\n";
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
    if (nodes_[found->second].durable) return nodes_[found->second].durable;
  }
  return ReadAll(path);
}

void FaultyFileSystem::ModelBefore(Call call, const std::string& path, const std::string& to) {
  switch (call) {
    case Call::kWrite:
    case Call::kSetSize:
      if (!IsUnnamed(path)) {
        const int id = NodeOf(path, true);
        if (!nodes_[id].durable && !nodes_[id].made) nodes_[id].durable = ReadAll(path);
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
    } else {
      problems_.push_back("cannot read " + path + " as it is flushed");
    }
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

void FaultyFileSystem::UndoNameOp(const NameOp& op) {
  std::error_code ec;
  const auto problem = [&](const std::string& what) {
    problems_.push_back("cannot undo " + CallText(op.call, op.path, op.to) + ": " + what);
  };
  switch (op.call) {
    case Call::kCreate:
      fs::remove(Native(op.path), ec);
      if (ec) problem(ec.message());
      break;
    case Call::kLink:
      fs::remove(Native(op.to), ec);
      if (ec) problem(ec.message());
      break;
    case Call::kRename:
    case Call::kReplace:
      fs::rename(Native(op.to), Native(op.path), ec);
      if (ec) problem(ec.message());
      if (op.copy && !WriteAll(op.to, *op.copy)) problem("the replaced file not written back");
      break;
    case Call::kExchange: {
      const std::string aside = op.path + ".crash-exchange";
      fs::rename(Native(op.to), Native(aside), ec);
      if (!ec) fs::rename(Native(op.path), Native(op.to), ec);
      if (!ec) fs::rename(Native(aside), Native(op.path), ec);
      if (ec) problem(ec.message());
      break;
    }
    case Call::kRemove:
      if (op.copy_is_folder) {
        fs::create_directory(Native(op.path), ec);
        if (ec) problem(ec.message());
      } else if (!op.copy || !WriteAll(op.path, *op.copy)) {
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

void FaultyFileSystem::RebuildLocked() {
  // Data first, under the names the files have now; then the names go back, the data with them.
  for (const auto& [name, id] : names_) {
    const Node& node = nodes_[id];
    if (IsUnnamed(name) || !node.durable) continue;
    std::error_code ec;
    if (!fs::exists(Native(name), ec)) continue;
    if (ReadAll(name) == node.durable) continue;
    if (!WriteAll(name, *node.durable)) problems_.push_back("cannot write back " + name);
  }
  for (auto op = pending_.rbegin(); op != pending_.rend(); ++op) UndoNameOp(*op);
  pending_.clear();
}

}  // namespace scriptfix::testing
