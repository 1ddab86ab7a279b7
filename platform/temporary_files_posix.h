// POSIX: the temporary files a replace batch writes new contents to, each marked as its making
// process's until it takes its original's name.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/system_posix.h"

namespace scriptfix::platform {

// Set on every temporary file while it is one: the making process's id and start time, so a
// leftover is told from another run's file in the making. Taken off once the file has the
// original's name: nothing of ours stays on the user's file.
constexpr const char* kTemporaryMark = "user.scriptfix.made-by";

// The name the file name in the folder at folder_path goes by; an empty name gives the folder's
// path and a slash, what an unnamed temporary goes by.
std::string InFolder(const std::string& folder_path, const std::string& name);

// A new file in folder (at folder_path), created with mode (the umask may take bits off) and
// marked as this process's; none (errno set) when it cannot be made. Unnamed where the file
// system allows (name left empty): it gets its name only right before it takes the original's
// (NameTemporary), so a killed run leaves next to nothing behind.
Fd CreateTemporary(int folder, const std::string& folder_path, mode_t mode, std::string& name);

// Takes the mark off a temporary file just put in place (as path); false (errno set) when it
// stays.
bool Unmark(int fd, const std::string& path);

// Marks a temporary file, right before it swaps names with its original, with the name the
// original then takes (name): a kill before that original is removed leaves it unmarked, and
// the mark beside it tells it is a run's (RemoveLeftovers). False (errno set) where it cannot.
// path: what the temporary goes by.
bool MarkSwap(int fd, const std::string& name, const std::string& path);

// Gives an unnamed temporary file its name in folder (at folder_path), and file that name.
bool NameTemporary(int folder, const std::string& folder_path, Fd& file, std::string& name);

}  // namespace scriptfix::platform
