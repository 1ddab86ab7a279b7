// The text-file line model: a file is its bytes split at CR, LF or CR LF; a written file has
// CR LF after every line. A NUL is an ordinary byte of its line.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace scriptfix {

// Calls fn(line) for each line of content in order. A break at the very end starts no further
// line; empty content has no lines. LF followed by CR is two breaks with an empty line between.
template <typename Fn>
void ForEachLine(std::string_view content, Fn&& fn) {
  const char* p = content.data();
  const char* const end = p + content.size();
  auto find = [end](const char* from, char c) {
    const void* hit = std::memchr(from, c, end - from);
    return hit ? static_cast<const char*>(hit) : end;
  };
  // Next CR and next LF, each searched again only once passed: linear even for CR-only files.
  const char* cr = p;
  const char* lf = p;
  bool fresh = false;
  while (p < end) {
    if (!fresh || cr < p) cr = find(p, '\r');
    if (!fresh || lf < p) lf = find(p, '\n');
    fresh = true;
    const char* q = cr < lf ? cr : lf;
    fn(std::string_view(p, q - p));
    if (q == end) break;
    p = q + 1;
    if (*q == '\r' && p < end && *p == '\n') ++p;
  }
}

// Reads the file's bytes (the file opened for reading, other writers denied where the system can).
std::string LoadFromFile(const std::string& path);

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
  static constexpr std::size_t kChunk = 1 << 18;
  void Drain() {
    if (!buffer_.empty()) sink_(context_, buffer_);
    buffer_.clear();
  }
  Sink sink_;
  void* context_;
  std::string buffer_;
};

}  // namespace scriptfix
