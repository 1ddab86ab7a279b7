#include "conversion/collect_files.h"

#include "conversion/paths.h"
#include "platform/folder_scan.h"
#include "platform/input_file.h"
#include "platform/paths.h"

namespace scriptfix {
namespace {

void Collect(platform::FolderScanner& scanner, const std::string& path,
             std::vector<std::string>& list, std::vector<platform::FileId>& ancestors,
             Progress& progress) {
  if (path.empty()) return;
  const std::string folder = IncludeTrailingPathDelimiter(path);
  if (!platform::DirectoryExists(folder)) return;
  std::optional<platform::FileId> id = scanner.Identify(folder);
  if (!id) return;
  for (const platform::FileId& seen : ancestors) {
    if (seen == *id) return;
  }
  ancestors.push_back(*id);

  // One pass: the folder's files go to the list as they come, its subfolders wait their turn.
  std::vector<std::string> subfolders;
  scanner.List(folder, [&](const platform::DirEntry& e) {
    if (!e.is_directory) {
      list.push_back(folder + e.name);
    } else if (!e.hidden_or_system && e.name != "." && e.name != "..") {
      subfolders.push_back(e.name);
    }
    progress.Listing(list.size());
  });
  for (const std::string& name : subfolders) {
    Collect(scanner, folder + name, list, ancestors, progress);
  }

  ancestors.pop_back();
}

}  // namespace

void CollectFiles(const std::string& path, std::vector<std::string>& list) {
  if (path.empty()) return;
  platform::FolderScanner scanner(path);
  CollectFiles(scanner, path, list);
}

void CollectFiles(platform::FolderScanner& scanner, const std::string& path,
                  std::vector<std::string>& list, Progress& progress) {
  std::vector<platform::FileId> ancestors;
  Collect(scanner, path, list, ancestors, progress);
}

}  // namespace scriptfix
