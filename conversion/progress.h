// What a run or an undo gives its front end while it works.
#pragma once

#include <cstddef>

namespace scriptfix {

// Called on the run's or the undo's own thread between two files: before each file it reads or
// takes up, and between the files of a batch being flushed and put in place. The window keeps
// itself painted and answering here; the command line throws here once a stop was asked for
// (Ctrl+C), which ends the run or undo as a file error does.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void BetweenFiles() {}
  // Before the run's own thread reads the file at index of the files it scanned: how far the
  // run has looked (the other counting thread takes files of the same part).
  virtual void LookingAt(std::size_t /*index*/, std::size_t /*files*/) {}
  // While the run lists the folder, after each entry of it: the files found so far. The same as
  // BetweenFiles to the front ends (answering, stopping), as a large tree takes long to list.
  virtual void Listing(std::size_t /*found*/) {}
};

// For the callers that watch nothing and never stop.
inline Progress& Unwatched() {
  static Progress unwatched;
  return unwatched;
}

}  // namespace scriptfix
