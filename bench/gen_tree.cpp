// Writes a synthetic game-server data tree: quest scripts and configuration files in code page
// 936, the same bytes for the same seed and flags on every machine.
//
//   sf-gen-tree --out DIR [--files N] [--folders N] [--mb N] [--seed N] [--max-kb N]
//
// Defaults: 20000 files in 500 folders, about 130 MB. File sizes follow a long-tailed
// (log-normal) distribution, scaled so the tree totals the requested size.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "script_text.h"

namespace {

using namespace sfbench;

constexpr const char* kFolderNames[] = {
    "Market_Def", "MapQuest_Def", "Npc_Def", "QuestDiary", "Robot_Def", "MonItems", "Envir",
    "Mir200",     "Data",         "Config",  "Stdmode",    "Guild",     "Castle",   "Event",
};

std::string FolderName(Rng& rng, std::size_t index) {
  if (rng.Chance(0.3)) {
    std::string name;
    // UTF-8 on this file system: the names of the scripts' own folders are Chinese.
    constexpr const char* kChinese[] = {"任务", "商店", "活动", "地图",
                                        "怪物", "城堡", "行会", "变量"};
    name = rng.Pick(kChinese);
    return name + std::to_string(index);
  }
  return std::string(rng.Pick(kFolderNames)) + "_" + std::to_string(index);
}

std::string FileName(Rng& rng, std::size_t index, std::string_view ext) {
  constexpr const char* kStems[] = {"npc", "quest", "shop", "map", "mon", "var", "list", "event"};
  constexpr const char* kChinese[] = {"老兵", "商人", "仓库", "铁匠", "药店", "传送员", "名单"};
  std::string stem = rng.Chance(0.3) ? std::string(rng.Pick(kChinese)) : rng.Pick(kStems);
  return stem + "-" + std::to_string(index) + std::string(ext);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: sf-gen-tree --out DIR [--files N] [--folders N] [--mb N] [--seed N] "
               "[--max-kb N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::uint64_t files = 20000, folders = 500, mb = 130, seed = 1, max_kb = 4096;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--out") {
      out = v;
    } else if (a == "--files") {
      files = std::strtoull(v, nullptr, 10);
    } else if (a == "--folders") {
      folders = std::strtoull(v, nullptr, 10);
    } else if (a == "--mb") {
      mb = std::strtoull(v, nullptr, 10);
    } else if (a == "--seed") {
      seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--max-kb") {
      max_kb = std::strtoull(v, nullptr, 10);
    } else {
      Usage();
    }
  }
  if (out.empty() || files == 0 || folders == 0) Usage();
  namespace fs = std::filesystem;
  if (fs::exists(out) && !fs::is_empty(out)) {
    std::fprintf(stderr, "sf-gen-tree: %s exists and is not empty\n", out.c_str());
    return 2;
  }
  Rng rng(seed);

  // Folders: each hangs below an earlier one, shallow ones preferred.
  std::vector<std::string> dirs{""};
  std::vector<int> depth{0};
  while (dirs.size() < folders) {
    std::size_t parent = rng.Below(dirs.size());
    if (depth[parent] >= 4 || (depth[parent] >= 2 && rng.Chance(0.5)))
      parent = rng.Below(std::min<std::size_t>(dirs.size(), 20));
    dirs.push_back(dirs[parent] + FolderName(rng, dirs.size()) + "/");
    depth.push_back(depth[parent] + 1);
  }
  for (const std::string& d : dirs) fs::create_directories(fs::path(out) / d);

  // Sizes: log-normal (median a few KB, a long tail of large files), then scaled to the total.
  std::vector<double> raw(files);
  double sum = 0;
  for (double& s : raw) {
    s = std::exp(1.5 * rng.Normal());
    sum += s;
  }
  const double total = static_cast<double>(mb) * 1e6;
  const std::size_t cap = static_cast<std::size_t>(max_kb) * 1024;

  std::uint64_t written = 0, largest = 0, scripts = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // Files cluster: a few folders hold many.
    std::size_t dir = rng.Chance(0.4) ? rng.Below(std::min<std::size_t>(dirs.size(), 25))
                                      : rng.Below(dirs.size());
    double e = rng.Unit();
    std::string_view ext = e < 0.84   ? ".txt"
                           : e < 0.93 ? ".ini"
                           : e < 0.95 ? ".TXT"
                           : e < 0.97 ? ".bak"
                           : e < 0.99 ? ".dat"
                                      : ".log";
    const bool ini = ext == ".ini";
    std::size_t size = std::min(cap, static_cast<std::size_t>(raw[i] / sum * total));
    std::string content = FileContent(rng, size, ini);
    fs::path path = fs::path(out) / (dirs[dir] + FileName(rng, i, ext));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "sf-gen-tree: cannot write %s\n", path.c_str());
      return 1;
    }
    written += content.size();
    largest = std::max<std::uint64_t>(largest, content.size());
    if (ext == ".txt" || ext == ".ini" || ext == ".TXT") ++scripts;
  }
  std::printf("%llu files (%llu scripts) in %zu folders, %.1f MB, largest %.1f KB\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(scripts),
              dirs.size(), static_cast<double>(written) / 1e6,
              static_cast<double>(largest) / 1024.0);
  return 0;
}
