#pragma once

// "translate-recursive": resolves the command's options and paths, reports the start, runs the
// whole-program translation (core/program/ProgramTranslator.h) over the run's services, and reports
// how it ended.

#include "cli/CommandContext.h"

namespace kavrel::cli {

// 0 on success, 1 for a missing start address (usage on standard error); every other failure is
// an error (after "[kavrel] Translation failed at ..." and "[kavrel] Error: ..." on standard output
// once the translation has started).
int RunTranslateRecursive(const CommandContext& context);

}  // namespace kavrel::cli
