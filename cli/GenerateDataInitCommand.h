#pragma once

#include "cli/CommandContext.h"

namespace kavrel::cli {

// "generate-data-init": the runtime configuration header, the data-section initialiser with its
// blobs and assembler file, and the guest symbol table, put in place together, then three summary
// lines. Failures (a missing DOL, missing small-data-area bases, a write error) propagate, the
// earlier files left as they were.
int RunGenerateDataInit(const CommandContext& context);

// Where the guest symbol table goes: beside the data initialiser.
std::filesystem::path GuestSymbolTablePath(const std::filesystem::path& dataInitializer);

}  // namespace kavrel::cli
