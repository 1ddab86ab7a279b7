#include "conversion/file_rewriter.h"

#include <algorithm>
#include <exception>

#include "conversion/rewrite.h"
#include "conversion/tuning.h"
#include "platform/file_error.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/replace_batch.h"

namespace scriptfix {

void FileRewriter::TakeUp(const std::string& path, const ChangeCounter::Counted& c) {
  run_.progress.BetweenFiles();
  const bool dry = run_.options.dry_run;
  // A dry run that shows no lines needs only the count, unless the file was counted before
  // under another name.
  if (dry && !c.failed && !run_.log.WantsLines() && !dry_.Rewrites(c.id, c.links)) {
    if (c.inside) DryRewritten(path, c.count, c.id, c.links);
    return;
  }
  platform::InputFile file = Open(path);
  if (batch_.size() > 0 && batch_.MayInclude(file.id())) {
    // The same file again, through a link: it must be read as the earlier rewrite left it.
    Commit();
    file = platform::InputFile(path);
  }
  // A file read again was changed by another program while it was rewritten: that program's
  // writes wait from this read to the rename, else it may meet every retake.
  if (!dry) file.KeepWritersOut(retaking_);
  // (a file a dry run met before is rewritten in memory, whatever its size)
  if (file.size() > tuning::kWholeFileBytes && !(dry && dry_.Rewrites(file.id(), file.links()))) {
    InPieces(path, std::move(file));
  } else {
    Whole(path, std::move(file));
  }
}

void FileRewriter::Whole(const std::string& path, platform::InputFile file) {
  const bool dry = run_.options.dry_run;
  std::string_view content = file.ReadAll(run_.buffer);
  if (dry) content = dry_.AsRewritten(content, file.id(), file.links(), run_.rule, run_.lead);
  const std::int64_t count = CountChangedLines(content, run_.rule, run_.lead);
  if (count == 0 || !Inside(file)) return;
  if (dry) {
    if (run_.log.WantsLines()) Rewrite(content, run_.rule, run_.lead, &run_.log, nullptr);
    DryRewritten(path, count, file.id(), file.links());
    return;
  }
  Add(path, std::move(file), content.size());
  Written([&] {
    batch_.Original(content);
    LineWriter out = batch_.NewContent();
    Rewrite(content, run_.rule, run_.lead, &run_.log, &out);
    batch_.Done();
  });
  Added(path, count);
}

// A file too large to hold whole is read a block of lines at a time, once: counted as it is
// rewritten through the batch, which holds it from the start (a dry run only counts).
void FileRewriter::InPieces(const std::string& path, platform::InputFile file) {
  if (!Inside(file)) return;
  std::int64_t count = 0, number = 0;
  if (run_.options.dry_run) {
    const bool lines = run_.log.WantsLines();
    const auto from_file = [&file](char* to, std::size_t n) { return file.Read(to, n); };
    ForEachBlockOfLines(from_file, path, run_.buffer, [&](std::string_view block) {
      count += CountChangedLines(block, run_.rule, run_.lead);
      if (lines) Rewrite(block, run_.rule, run_.lead, &run_.log, nullptr, &number);
    });
    if (count > 0) DryRewritten(path, count, file.id(), file.links());
    return;
  }
  const std::uint64_t size = file.size();
  Add(path, std::move(file), size);
  Written([&] {
    LineWriter out = batch_.NewContent();
    // No more than was read when the file was held: what comes later the check finds.
    std::uint64_t left = size;
    const auto from_batch = [&](char* to, std::size_t n) {
      const std::size_t got =
          batch_.ReadBack(to, static_cast<std::size_t>(std::min<std::uint64_t>(n, left)));
      left -= got;
      return got;
    };
    ForEachBlockOfLines(from_batch, path, run_.buffer, [&](std::string_view block) {
      batch_.Original(block);
      count += CountChangedLines(block, run_.rule, run_.lead);
      Rewrite(block, run_.rule, run_.lead, &run_.log, &out, &number);
    });
    batch_.Done();
  });
  if (count == 0) {
    // Changed since it was counted, or reached again through a link: nothing left to change.
    batch_.DropLast();
    return;
  }
  Added(path, count);
  // Last in its batch, the record of a file this large is cut off, not left void, when another
  // program changes the file before it is placed.
  if (batch_.size() > 0) Commit();
}

void FileRewriter::Add(const std::string& path, platform::InputFile file,
                       std::uint64_t original_size) {
  const ChangeCounter::NoReaders no_readers(counter_);
  batch_.Add(path, std::move(file), original_size);
}

// A new content that could not be written whole (a full disk) is never placed.
void FileRewriter::Written(const std::function<void()>& write) {
  try {
    write();
  } catch (...) {
    batch_.DropLast();
    throw;
  }
}

void FileRewriter::Added(const std::string& path, std::int64_t count) {
  reports_.push_back(Report{&path, count});
  // A log that wants each file's changed lines gets them right before that file's report.
  if (batch_.full() || run_.log.WantsLines()) Commit();
}

// Asked of the file as opened: the scan cannot see every file link (under Wine one looks like a
// plain file), and one can be put in a listed file's place after the scan.
bool FileRewriter::Inside(platform::InputFile& file) { return run_.scanner.IsInsideRoot(file); }

platform::InputFile FileRewriter::Open(const std::string& path) {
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

void FileRewriter::DryRewritten(const std::string& path, std::int64_t count,
                                const platform::FileId& id, std::uint64_t links) {
  dry_.Rewritten(id, links);
  run_.log.FileChanged(path, count);
}

void FileRewriter::Place() {
  const platform::ReplaceBatch::Result result = batch_.Commit(run_.progress);
  std::vector<Report> reports;
  reports.swap(reports_);
  for (std::size_t i : result.placed) run_.log.FileChanged(*reports[i].path, reports[i].count);
  if (result.error) std::rethrow_exception(result.error);
  for (std::size_t i : result.changed) to_retake_.push_back(reports[i].path);
}

void FileRewriter::Commit() {
  Place();
  // A commit made while a file is taken up again only queues what changed: the loop below, at
  // the first commit, takes them up in the order they were found.
  if (retaking_) return;
  retaking_ = true;
  try {
    while (!to_retake_.empty()) {
      const std::string& path = *to_retake_.front();
      to_retake_.pop_front();
      if (++retakes_[path] > kRetakes) {
        throw FileError("Cannot create file \"" + platform::ExpandFileName(path) +
                        "\". It kept changing while it was being rewritten");
      }
      ChangeCounter::Counted again;
      again.script = again.failed = true;
      TakeUp(path, again);
      if (to_retake_.empty()) Place();
    }
  } catch (...) {
    to_retake_.clear();
    retaking_ = false;
    throw;
  }
  retaking_ = false;
}

}  // namespace scriptfix
