#pragma once

#include <string>
#include <vector>

#include "conversion/progress.h"
#include "platform/folder_scan.h"

namespace scriptfix {

// Appends the path of every file under path to list, pre-order: a folder's own files first, then
// each subfolder completely, depth first, in the order the file system delivers them. Hidden or
// system subfolders are not entered; a folder link back to one of its own ancestors is not
// entered again; links that lead outside path are left out. Paths are path as given, a delimiter
// if it lacked one, and the relative names. A missing folder, or one that cannot be opened, is
// passed over; one that opens but cannot be read to its end throws FileError 'Cannot open folder
// "<folder>". <reason>', since the files after the failure would be missing from the list.
void CollectFiles(const std::string& path, std::vector<std::string>& list);
// The same through a scanner made for path, whose root decides which links lead outside; tells
// progress of each entry listed (Progress::Listing), and lets what it throws leave.
void CollectFiles(platform::FolderScanner& scanner, const std::string& path,
                  std::vector<std::string>& list, Progress& progress = Unwatched());

}  // namespace scriptfix
