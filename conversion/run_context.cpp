#include "conversion/run_context.h"

#include "platform/encoding.h"
#include "platform/paths.h"

namespace scriptfix {

RunContext::RunContext(const std::string& root, const Rule& rule, RunLog& log,
                       const RunOptions& options)
    : file_system_(options.file_system),
      resolved_as_found_(platform::ResolvedFolder(root)),
      root(root),
      resolved_root(resolved_as_found_.empty() ? platform::ExpandFileName(root)
                                               : resolved_as_found_),
      rule(rule),
      lead(platform::ContentLeadBytes()),
      log(log),
      progress(options.progress ? *options.progress : Unwatched()),
      options(options),
      scanner(root, resolved_as_found_) {}

}  // namespace scriptfix
