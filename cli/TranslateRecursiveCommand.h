#pragma once

// "translate-recursive": from one guest entry address, discover the program's functions by
// following calls and branches (and, speculatively, every address of the function map), repair
// function boundaries that later-found entries cut, run the whole-program GQR analysis, and emit
// the C++ of every retained function on worker threads: its own file (written only when its bytes
// change), the single source bundle (written in ascending address order while the wave runs) and
// the translation metadata. Every output is the same at any thread count.

#include "cli/CommandContext.h"

namespace kavrel::cli {

// 0 on success, 1 for a missing start address (usage on standard error); every other failure is
// an error (after "[kavrel] Translation failed at ..." and "[kavrel] Error: ..." on standard output
// once the translation has started).
int RunTranslateRecursive(const CommandContext& context);

}  // namespace kavrel::cli
