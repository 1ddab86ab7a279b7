#include "conversion/take_up.h"

#include <exception>

#include "conversion/rewrite.h"

namespace scriptfix {

void TakeUp::File(const std::string& path, const CountedStretch::Counted& c,
                  std::string& storage) {
  log_.Between();
  // A dry run that shows no lines needs only the count, unless the file was counted before
  // under another name.
  if (options_.dry_run && !c.failed && !log_.WantsLines() && !dry_.Rewrites(c.id, c.links)) {
    if (c.inside) DryRewritten(path, c.count, c.id, c.links);
    return;
  }
  platform::InputFile file(path);
  std::string_view content = file.ReadAll(storage);
  if (batch_.size() > 0 && batch_.Holds(file.id())) {
    // The same file again, through a link: it must be read as the earlier rewrite left it.
    Commit();
    file = platform::InputFile(path);
    content = file.ReadAll(storage);
  }
  if (options_.dry_run) content = dry_.AsRewritten(content, file.id(), file.links(), rule_, lead_);
  const std::int64_t count = CountChangedLines(content, rule_, lead_);
  // Asked of the file as opened: the scan cannot see every file link (under Wine one looks like
  // a plain file), and one can be put in a listed file's place after the scan.
  if (count == 0 || !scope_.Contains(file)) return;
  if (options_.dry_run) {
    if (log_.WantsLines()) Rewrite(content, rule_, lead_, &log_, nullptr);
    DryRewritten(path, count, file.id(), file.links());
    return;
  }
  journal_.Begin();  // before the first file is touched
  batch_.Add(std::move(file));
  LineWriter out(
      [](void* self, std::string_view bytes) {
        static_cast<TakeUp*>(self)->batch_.Write(bytes);
        static_cast<TakeUp*>(self)->journal_.Wrote(bytes);
      },
      this);
  Rewrite(content, rule_, lead_, &log_, &out);
  journal_.Recorded(path, content);
  reports_.push_back(Report{&path, count});
  // A log that wants each file's changed lines gets them right before that file's report.
  if (batch_.full() || log_.WantsLines()) Commit();
}

void TakeUp::DryRewritten(const std::string& path, std::int64_t count,
                          const platform::FileId& id, std::uint64_t links) {
  dry_.Rewritten(id, links);
  log_.FileChanged(path, count);
}

void TakeUp::Commit() {
  // The batch's records on the disk before any of its files replaces its original.
  if (batch_.size() > 0) journal_.Sync();
  const platform::ReplaceBatch::Result placed = batch_.Commit([this] { log_.Between(); });
  for (std::size_t i = 0; i < placed.placed; ++i) {
    log_.FileChanged(*reports_[i].path, reports_[i].count);
  }
  reports_.clear();
  if (placed.error) std::rethrow_exception(placed.error);
}

}  // namespace scriptfix
