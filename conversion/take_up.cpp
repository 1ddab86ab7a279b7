#include "conversion/take_up.h"

#include <algorithm>
#include <exception>

#include "conversion/rewrite.h"
#include "conversion/tuning.h"
#include "platform/file_error.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"

namespace scriptfix {

void TakeUp::WriteToBatchAndJournal(void* self, std::string_view bytes) {
  static_cast<TakeUp*>(self)->batch_.Write(bytes);
  static_cast<TakeUp*>(self)->journal_.Wrote(bytes);
}

void TakeUp::File(const std::string& path, const CountedStretch::Counted& c, std::string& storage) {
  log_.Between();
  // A dry run that shows no lines needs only the count, unless the file was counted before
  // under another name.
  if (options_.dry_run && !c.failed && !log_.WantsLines() && !dry_.Rewrites(c.id, c.links)) {
    if (c.inside) DryRewritten(path, c.count, c.id, c.links);
    return;
  }
  platform::InputFile file = Open(path);
  if (batch_.size() > 0 && batch_.MayInclude(file.id())) {
    // The same file again, through a link: it must be read as the earlier rewrite left it.
    Commit();
    file = platform::InputFile(path);
  }
  if (!options_.dry_run) file.KeepWritersOut();
  // (a file a dry run met before is rewritten in memory, whatever its size)
  if (file.size() > tuning::kWholeFileBytes &&
      !(options_.dry_run && dry_.Rewrites(file.id(), file.links()))) {
    return InPieces(path, std::move(file), storage);
  }
  std::string_view content = file.ReadAll(storage);
  if (options_.dry_run) content = dry_.AsRewritten(content, file.id(), file.links(), rule_, lead_);
  const std::int64_t count = CountChangedLines(content, rule_, lead_);
  // Asked of the file as opened: the scan cannot see every file link (under Wine one looks like
  // a plain file), and one can be put in a listed file's place after the scan.
  if (count == 0 || !scope_.IsInsideRoot(file)) return;
  if (options_.dry_run) {
    if (log_.WantsLines()) Rewrite(content, rule_, lead_, &log_, nullptr);
    DryRewritten(path, count, file.id(), file.links());
    return;
  }
  journal_.Begin();  // before the first file is touched
  batch_.Add(std::move(file));
  Written([&] {
    LineWriter out(WriteToBatchAndJournal, this);
    Rewrite(content, rule_, lead_, &log_, &out);
    journal_.Recorded(path, content);
  });
  Added(path, count);
}

// A file too large to hold whole is read twice, a stretch of lines at a time: once to count,
// once to rewrite, through the batch, which holds it from the first read on.
void TakeUp::InPieces(const std::string& path, platform::InputFile file, std::string& buffer) {
  if (!scope_.IsInsideRoot(file)) return;
  std::int64_t count = 0;
  const auto from_file = [&file](char* to, std::size_t n) { return file.Read(to, n); };
  ForEachStretch(from_file, path, buffer,
                 [&](std::string_view lines) { count += CountChangedLines(lines, rule_, lead_); });
  if (count == 0) return;
  std::int64_t number = 0;
  if (options_.dry_run) {
    if (log_.WantsLines()) {
      platform::InputFile again(path);
      const auto from_again = [&again](char* to, std::size_t n) { return again.Read(to, n); };
      ForEachStretch(from_again, path, buffer, [&](std::string_view lines) {
        Rewrite(lines, rule_, lead_, &log_, nullptr, &number);
      });
    }
    DryRewritten(path, count, file.id(), file.links());
    return;
  }
  const std::uint64_t size = file.size();
  journal_.Begin();  // before the first file is touched
  batch_.Add(std::move(file));
  Written([&] {
    journal_.Recording(path, size);
    LineWriter out(WriteToBatchAndJournal, this);
    // No more than was read when the file was held: what comes later the check finds.
    std::uint64_t left = size;
    const auto from_batch = [&](char* to, std::size_t n) {
      const std::size_t got =
          batch_.ReadBack(to, static_cast<std::size_t>(std::min<std::uint64_t>(n, left)));
      left -= got;
      return got;
    };
    ForEachStretch(from_batch, path, buffer, [&](std::string_view lines) {
      journal_.Original(lines);
      Rewrite(lines, rule_, lead_, &log_, &out, &number);
    });
    journal_.RecordDone();
  });
  Added(path, count);
  // Last in its batch, the record of a file this large is cut off, not left void, when another
  // program changes the file before it is placed.
  if (batch_.size() > 0) Commit();
}

// A new content that could not be written whole (a full disk) is never placed.
void TakeUp::Written(const std::function<void()>& write) {
  try {
    write();
  } catch (...) {
    batch_.DropLast();
    journal_.DropLast();
    throw;
  }
}

void TakeUp::Added(const std::string& path, std::int64_t count) {
  reports_.push_back(Report{&path, count});
  // A log that wants each file's changed lines gets them right before that file's report.
  if (batch_.full() || log_.WantsLines()) Commit();
}

platform::InputFile TakeUp::Open(const std::string& path) {
  try {
    return platform::InputFile(path);
  } catch (const FileError&) {
    if (batch_.size() == 0) throw;
    // The batch may hold the file itself, reached before through a link (on Windows it is held
    // open against writers until it is replaced).
    Commit();
    return platform::InputFile(path);
  }
}

void TakeUp::DryRewritten(const std::string& path, std::int64_t count, const platform::FileId& id,
                          std::uint64_t links) {
  dry_.Rewritten(id, links);
  log_.FileChanged(path, count);
}

void TakeUp::Commit() {
  // The batch's records on the disk before any of its files replaces its original.
  if (batch_.size() > 0) journal_.Sync();
  const platform::ReplaceBatch::Result result = batch_.Commit([this] { log_.Between(); });
  std::vector<Report> reports;
  reports.swap(reports_);
  for (std::size_t i : result.placed) log_.FileChanged(*reports[i].path, reports[i].count);
  // Only the files placed keep their records; one changed meanwhile is recorded again below.
  journal_.Placed(result.placed);
  if (result.error) std::rethrow_exception(result.error);
  // Files another program changed since they were read are read and rewritten again, as they
  // are now.
  for (std::size_t i : result.changed) {
    const std::string& path = *reports[i].path;
    if (++retakes_[path] > kRetakes) {
      throw FileError("Cannot create file \"" + platform::ExpandFileName(path) +
                      "\". It kept changing while it was being rewritten");
    }
    CountedStretch::Counted again;
    again.script = again.failed = true;
    File(path, again, storage_for_retakes_);
  }
  if (!result.changed.empty()) Commit();
}

}  // namespace scriptfix
