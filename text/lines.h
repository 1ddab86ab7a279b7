// The text-file line model: a file is its bytes split at CR, LF or CR LF; a written file has
// CR LF after every line. A NUL is an ordinary byte of its line.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "text/byte_scan.h"

namespace scriptfix {

// Calls fn(line) for each line of content in order. A break at the very end starts no further
// line; empty content has no lines. LF followed by CR is two breaks with an empty line between.
template <typename Fn>
void ForEachLine(std::string_view content, Fn&& fn) {
  const char* p = content.data();
  const std::size_t n = content.size();
  // The breaks are found 16 bytes at a time and taken from the mask in order, so each byte is
  // looked at once however short the lines are.
  std::size_t start = 0;                        // where the line in hand starts
  std::size_t joined = std::string_view::npos;  // an LF here ends the CR LF pair before it
  auto on_break = [&](std::size_t j) {
    if (j == joined && p[j] == '\n') {
      start = j + 1;
      return;
    }
    fn(content.substr(start, j - start));
    start = j + 1;
    joined = p[j] == '\r' ? j + 1 : std::string_view::npos;
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (unsigned m = scan::BreakMask(scan::Load(p + i)); m; m &= m - 1)
      on_break(i + __builtin_ctz(m));
  }
  if (i < n) {
    char tail[16] = {};  // NUL is no break
    std::memcpy(tail, p + i, n - i);
    for (unsigned m = scan::BreakMask(scan::Load(tail)); m; m &= m - 1)
      on_break(i + __builtin_ctz(m));
  }
  if (start < n) fn(content.substr(start));
}

// Collects written lines, each followed by CR LF, in a buffer handed to a sink in large pieces so
// a big file never needs its whole new content in memory.
class LineWriter {
 public:
  using Sink = void (*)(void* context, std::string_view bytes);
  LineWriter(Sink sink, void* context) : sink_(sink), context_(context) { buffer_.reserve(kChunk); }

  // The line is given in pieces so an edited line needs no copy of its own.
  void Append(std::string_view piece) {
    if (buffer_.size() + piece.size() > kChunk) Drain();
    if (piece.size() >= kChunk) {
      sink_(context_, piece);
    } else {
      buffer_.append(piece);
    }
  }
  void EndLine() { Append("\r\n"); }
  void Finish() { Drain(); }

 private:
  // A write call costs little next to the file's other calls at this size, and the piece stays
  // small beside the file buffers the run holds anyway.
  static constexpr std::size_t kChunk = 1 << 16;
  void Drain() {
    if (!buffer_.empty()) sink_(context_, buffer_);
    buffer_.clear();
  }
  Sink sink_;
  void* context_;
  std::string buffer_;
};

}  // namespace scriptfix
