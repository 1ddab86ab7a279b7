// Paths and what the disk says of them. Which question to ask:
// - ExpandFileName: the absolute, normalised form, for messages; the disk is not asked.
// - DirectoryExists: whether a typed or listed path is a folder to work in.
// - PathExists: whether anything is there at all; PathMissing: whether the system says for sure
//   that nothing is (a failure to tell is not "missing"), before taking a file for gone.
// - ResolvedFolder: an existing folder as the confinement compares it, every link resolved.
#pragma once

#include <string>

namespace scriptfix::platform {

// The separator between folder and file names in paths this platform hands out.
char PathDelimiter();

// True when the path's attributes can be read and name a folder (links followed).
bool DirectoryExists(const std::string& path);

// The absolute, normalised form of path, as shown in error messages.
std::string ExpandFileName(const std::string& path);

// Whether two paths in ExpandFileName's form name one entry as the file system tells names
// apart: letter case ignored on Windows (ordinally, as NTFS does), byte for byte elsewhere.
bool SamePath(const std::string& a, const std::string& b);

// The absolute path of an existing folder with every link resolved, as the run's confinement
// sees it; "" when it cannot be resolved.
std::string ResolvedFolder(const std::string& path);

// Whether a file or folder of that path exists (links followed: a dangling link does not).
bool PathExists(const std::string& path);

// Whether the system says there is no file of that path: none of that name, or a folder on the
// way to it is gone. False when it cannot tell (no access, a drive that does not answer).
bool PathMissing(const std::string& path);

// Removes a file; false when it cannot be removed.
bool RemoveFile(const std::string& path);

}  // namespace scriptfix::platform
