// Replacing: ReplaceBatch puts new contents in place of files just read, and the temporary files
// it writes them to.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_file.h"

namespace scriptfix::platform {

// New content for files just read, put in their place together. Each new file goes to a
// temporary file beside the original; at Commit every new file is flushed to disk before any
// takes its original's place, keeping the original's owner, permissions and attributes, so a
// crash leaves every file either whole and old or whole and new. A file reached through a link
// is replaced at the link's target. What is not committed is dropped: its temporary files go
// and its originals stay as they were.
class ReplaceBatch {
 public:
  ReplaceBatch();
  ~ReplaceBatch();

  // Starts a new content for the file read through original, which the batch holds from here.
  // Throws FileError "Cannot create file ..." when the file cannot be replaced.
  void Add(InputFile original);
  // Throws the FileError Add would throw for the file read through original, making and changing
  // nothing: for a dry run, which is to name the files the real one cannot replace.
  static void Check(InputFile original);
  // Appends to the new content of the file added last. Throws FileError "Stream write error".
  void Write(std::string_view bytes);
  // Drops the file added last: its new content goes, its original stays as it was. For a new
  // content that could not be made whole.
  void DropLast();
  // Reads the original of the file added last again, from its start on the first call: up to n
  // bytes more, 0 at the end. For a file too large to hold whole, which is read twice.
  std::size_t ReadBack(char* to, std::size_t n);

  std::size_t size() const;
  // Whether the batch has as many files or bytes as it should hold before a Commit.
  bool full() const;
  // Whether a file of the batch is the one with this identity (an unknown identity may be any).
  bool MayInclude(const FileId& id) const;

  // Puts the batch's files in place, in the order added, and empties the batch. Right before a
  // file is placed its original is checked to be still as read; one changed since, or that
  // another program waits to write, is left as it is (changed), for the caller to read again.
  // placed and changed: indexes into the batch, in order; error: why the file after the last of
  // them was not placed (none when every one was), it and those after it dropped. between, when
  // given, is called on this thread between files where the system works through them one by
  // one (a window keeps handling its messages there); an exception from it counts as a failure.
  struct Result {
    std::vector<std::size_t> placed, changed;
    std::exception_ptr error;
  };
  Result Commit(const std::function<void()>& between = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Removes, of files (a folder's listing), the temporary files a run of this program left when it
// was killed: only those with the temporary files' name and the mark each is given when made,
// whose making process has ended.
void RemoveLeftovers(const std::vector<std::string>& files);

// Whether a file name is one ReplaceBatch gives the temporary files it writes new contents to
// (.scriptfix-XXXXXX on POSIX, sfXXXX.tmp on Windows).
bool IsReplaceTemporary(std::string_view name);

}  // namespace scriptfix::platform
