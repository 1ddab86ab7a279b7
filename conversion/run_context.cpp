#include "conversion/run_context.h"

#include "platform/encoding.h"
#include "platform/paths.h"

namespace scriptfix {

RunContext::RunContext(const std::string& root, const Rule& rule, RunLog& log,
                       const RunOptions& options)
    : RunContext(root, platform::ResolvedFolder(root), rule, log, options) {}

RunContext::RunContext(const std::string& root, const std::string& resolved, const Rule& rule,
                       RunLog& log, const RunOptions& options)
    : root(root),
      resolved_root(resolved.empty() ? platform::ExpandFileName(root) : resolved),
      rule(rule),
      lead(platform::ContentLeadBytes()),
      log(log),
      progress(options.progress ? *options.progress : Unwatched()),
      options(options),
      scanner(root, resolved) {}

}  // namespace scriptfix
