// Test support: a scratch folder tree that removes itself. Relative names use '/', turned into
// the platform's delimiter.
#pragma once

#include <string>
#include <string_view>

namespace scriptfix::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The tree's folder, without a trailing delimiter.
  const std::string& root() const { return root_; }
  // root, the delimiter, and rel.
  std::string Path(std::string_view rel) const;

  void Write(std::string_view rel, std::string_view bytes) const;  // makes parent folders
  std::string Read(std::string_view rel) const;                    // "" when missing
  bool Exists(std::string_view rel) const;
  void Mkdir(std::string_view rel) const;
  void Remove(std::string_view rel) const;
  // Names of the entries of a folder of the tree, sorted ("" for root).
  std::string Entries(std::string_view rel) const;

  // Each returns false when the system cannot do it here, so the test can skip.
  bool Symlink(std::string_view target, std::string_view rel) const;       // target used as given
  bool HardLink(std::string_view target_rel, std::string_view rel) const;  // a second name
  bool MakeFifo(std::string_view rel) const;
  bool MakeSocket(std::string_view rel) const;
  bool SetReadOnly(std::string_view rel, bool read_only) const;
  bool SetHidden(std::string_view rel) const;               // Windows attribute
  bool SetSystem(std::string_view rel) const;               // Windows attribute
  bool SetMode(std::string_view rel, unsigned mode) const;  // POSIX permission bits
  unsigned Mode(std::string_view rel) const;

 private:
  std::string root_;
};

// True when permission bits and the read-only attribute stop this process (not root).
bool PermissionsApply();

#ifndef _WIN32
// Puts the mark a run's temporary file carries on path: mark names the making process and its
// start time ("4194305 1", above any process id Linux hands out, is one that has ended); empty,
// this process; swap, the name its original was to take when they swapped names. False where
// the file system keeps no user extended attributes.
bool MarkAsTemporary(const std::string& path, std::string mark = {}, const std::string& swap = {});
#endif

}  // namespace scriptfix::testing
