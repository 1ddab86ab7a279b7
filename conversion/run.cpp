#include "conversion/run.h"

#include <vector>

#include "conversion/collect_files.h"
#include "platform/platform.h"
#include "text/bytes.h"
#include "text/lines.h"

namespace scriptfix {
namespace {

bool IsScriptFile(const std::string& path) {
  return AnsiEndsText(".txt", path) || AnsiEndsText(".ini", path);
}

std::int64_t CountChanges(std::string_view content, LineRule rule, const LeadBytes& lead) {
  std::int64_t count = 0;
  ForEachLine(content, [&](std::string_view line) {
    if (rule(line, lead)) ++count;
  });
  return count;
}

// Writes the changed content: every line, changed or not, followed by CR LF. Each changed line
// is also shown to the log when it asks for lines.
void Rewrite(std::string_view content, LineRule rule, const LeadBytes& lead, RunLog& log,
             LineWriter* out) {
  const bool lines = log.WantsLines();
  std::int64_t number = 0;
  ForEachLine(content, [&](std::string_view line) {
    ++number;
    std::optional<Insertion> change = rule(line, lead);
    if (change && lines) log.LineChanged(number, line, *change);
    if (!out) return;
    if (change) {
      out->Append(line.substr(0, change->at));
      out->Append(change->text);
      out->Append(line.substr(change->at));
    } else {
      out->Append(line);
    }
    out->EndLine();
  });
  if (out) out->Finish();
}

void WriteTo(void* replacement, std::string_view bytes) {
  static_cast<platform::FileReplacement*>(replacement)->Write(bytes);
}

}  // namespace

void ConversionRun(const std::string& root, LineRule rule, RunLog& log, const RunOptions& options) {
  std::vector<std::string> files;
  CollectFiles(root, files);
  const LeadBytes& lead = platform::ContentLeadBytes();
  const std::size_t total = files.size();
  for (std::size_t i = 0; i < total; ++i) {
    const std::string& path = files[i];
    if (!IsScriptFile(path)) continue;
    const std::string content = LoadFromFile(path);
    const std::int64_t count = CountChanges(content, rule, lead);
    if (count == 0) continue;
    if (options.dry_run) {
      if (log.WantsLines()) Rewrite(content, rule, lead, log, nullptr);
    } else {
      platform::FileReplacement replacement(path);
      LineWriter out(WriteTo, &replacement);
      Rewrite(content, rule, lead, log, &out);
      replacement.Commit();
    }
    log.FileChanged(path, count);
  }
}

std::string ReportLine(std::string_view path, std::int64_t count, std::string_view suffix) {
  std::string line(path);
  line.append("   ").append(std::to_string(count)).append(suffix);
  return line;
}

std::string ErrorBoxText(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message.push_back('.');
  return message;
}

}  // namespace scriptfix
