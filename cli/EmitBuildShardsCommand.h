#pragma once

#include "cli/CommandContext.h"

namespace kavrel::cli {

// "emit-build-shards": the build-shard graph of a finished translation (function shards, traits
// headers, registration shards, the indirect dispatch table and "shards.cmake"), then a summary.
// Without a manifest, and for an input/output, invalid-data or argument error while resolving the
// native index or emitting, it reports on standard error and returns 1; other errors propagate.
int RunEmitBuildShards(const CommandContext& context);

}  // namespace kavrel::cli
