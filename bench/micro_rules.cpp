// Throughput of the line split and of each line rule, on typical script lines and on lines made
// to be hard: megabytes of lead bytes, and lines full of near-matches. bytes_per_second is the
// figure to read; allocs_per_line counts heap allocations made while the lines are processed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/hard_disk_commands.h"
#include "conversion/line_rule.h"
#include "conversion/run.h"
#include "script_text.h"
#include "text/lead_bytes.h"
#include "text/lines.h"

namespace {
std::atomic<long long> allocations{0};
}  // namespace

// Counts allocations; the pair below replaces the global allocation functions for this program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using scriptfix::LeadBytes;

const LeadBytes& Lead() {
  static const LeadBytes lead = LeadBytes::CodePage936();
  return lead;
}

// About 4 MB of script text, as the tree generator writes it (a mix of its file kinds).
const std::string& Typical() {
  static const std::string text = [] {
    sfbench::Rng rng(7);
    std::string all;
    while (all.size() < (4u << 20)) all += sfbench::FileContent(rng, 64 << 10, rng.Chance(0.1));
    return all;
  }();
  return text;
}

// One line of 1 MB of lead bytes with the words of both rules between them. Each run of lead
// bytes has odd length, so every word begins on a trail byte: nothing matches, every candidate
// needs the trail-byte test and the whole line is searched.
const std::string& LeadByteLine() {
  static const std::string text = [] {
    std::string s;
    sfbench::Rng rng(11);
    while (s.size() < (1u << 20)) {
      s.append(1 + 2 * rng.Below(20), '\x81');
      s.append(rng.Chance(0.5) ? ".\\QuestDiary" : "ADDNAMELIST");
    }
    return s;
  }();
  return text;
}

// Lines full of almost-words: every command and QuestDiary cut one byte short (and none of them
// then holding another command), in mixed case, 4 KB each.
const std::string& NearMissLines() {
  static const std::string text = [] {
    std::string s;
    sfbench::Rng rng(13);
    std::string line;
    while (s.size() < (4u << 20)) {
      line.clear();
      while (line.size() < 4096) {
        std::string_view word = rng.Chance(0.2) ? std::string_view("QuestDiary")
                                                : scriptfix::HardDiskCommands[rng.Below(38)];
        word.remove_suffix(1);
        if (scriptfix::HardDiskRule(word, Lead())) continue;
        line += sfbench::VaryCase(rng, word);
        line += rng.Chance(0.3) ? " .\\" : " ";
      }
      s += line;
      s += "\r\n";
    }
    return s;
  }();
  return text;
}

std::vector<std::string_view> Lines(const std::string& text) {
  std::vector<std::string_view> lines;
  scriptfix::ForEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

void Split(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t n = 0, bytes = 0;
    scriptfix::ForEachLine(text, [&](std::string_view line) {
      ++n;
      bytes += line.size();
    });
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Rule(benchmark::State& state, const std::string& text, scriptfix::LineFunction rule) {
  const std::vector<std::string_view> lines = Lines(text);
  long long changed = 0;
  const long long before = allocations.load();
  for (auto _ : state) {
    for (std::string_view line : lines) {
      auto change = rule(line, Lead());
      changed += change.has_value();
      benchmark::DoNotOptimize(change);
    }
  }
  const long long made = allocations.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["allocs_per_line"] =
      static_cast<double>(made) / static_cast<double>(state.iterations() * lines.size());
  state.counters["changed_share"] =
      static_cast<double>(changed) / static_cast<double>(state.iterations() * lines.size());
}

// What a run does with a file it reads: split it and count the lines the rule changes.
void Count(benchmark::State& state, const std::string& text, const scriptfix::Rule& rule) {
  const long long before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(scriptfix::CountChangedLines(text, rule, Lead()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["allocs"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_Split_Typical(benchmark::State& s) { Split(s, Typical()); }
void BM_Split_LeadBytes(benchmark::State& s) { Split(s, LeadByteLine()); }
void BM_Split_NearMiss(benchmark::State& s) { Split(s, NearMissLines()); }
void BM_QuestDiary_Typical(benchmark::State& s) { Rule(s, Typical(), scriptfix::QuestDiaryRule); }
void BM_QuestDiary_LeadBytes(benchmark::State& s) {
  Rule(s, LeadByteLine(), scriptfix::QuestDiaryRule);
}
void BM_QuestDiary_NearMiss(benchmark::State& s) {
  Rule(s, NearMissLines(), scriptfix::QuestDiaryRule);
}
void BM_HardDisk_Typical(benchmark::State& s) { Rule(s, Typical(), scriptfix::HardDiskRule); }
void BM_HardDisk_LeadBytes(benchmark::State& s) {
  Rule(s, LeadByteLine(), scriptfix::HardDiskRule);
}
void BM_HardDisk_NearMiss(benchmark::State& s) {
  Rule(s, NearMissLines(), scriptfix::HardDiskRule);
}
void BM_CountQuestDiary_Typical(benchmark::State& s) {
  Count(s, Typical(), scriptfix::kQuestDiary);
}
void BM_CountHardDisk_Typical(benchmark::State& s) { Count(s, Typical(), scriptfix::kHardDisk); }
void BM_CountHardDisk_NearMiss(benchmark::State& s) {
  Count(s, NearMissLines(), scriptfix::kHardDisk);
}

BENCHMARK(BM_Split_Typical);
BENCHMARK(BM_Split_LeadBytes);
BENCHMARK(BM_Split_NearMiss);
BENCHMARK(BM_QuestDiary_Typical);
BENCHMARK(BM_QuestDiary_LeadBytes);
BENCHMARK(BM_QuestDiary_NearMiss);
BENCHMARK(BM_HardDisk_Typical);
BENCHMARK(BM_HardDisk_LeadBytes);
BENCHMARK(BM_HardDisk_NearMiss);
BENCHMARK(BM_CountQuestDiary_Typical);
BENCHMARK(BM_CountHardDisk_Typical);
BENCHMARK(BM_CountHardDisk_NearMiss);

}  // namespace

BENCHMARK_MAIN();
