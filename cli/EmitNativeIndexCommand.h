#pragma once

#include "cli/CommandContext.h"

namespace kavrel::cli {

// "emit-native-index": scans the runtime's sources ("--native-source-dir", else the manifest's
// native registration root) and writes the index to "--out" (only when its bytes change), then
// prints what was written. A missing "--out", a missing source directory, an unreadable source
// file or a failed write is one line on standard error and exit code 1.
int RunEmitNativeIndex(const CommandContext& context);

}  // namespace kavrel::cli
