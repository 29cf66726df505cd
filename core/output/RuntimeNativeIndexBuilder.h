#pragma once

// Builds the runtime native index from the runtime's C++ sources, and decides each time the index
// is needed whether a stored "native-index.json" can be used or the sources must be scanned again.
//
// The registration scan runs four patterns over the stripped text of every source file: native
// registrations (REGISTER_NATIVE_FUNCTION and the three "_AS" forms), translated registrations,
// native overrides and fatal stubs. A call of one of those macros that the patterns cannot read
// (an address written as a constant, with too few digits, ...) is reported with its file and line
// rather than silently left out. Every registered address gets an effect entry: one the effect
// analysis did not pick up gets the complete, conservative contract, so callers never assume the
// guest code they see is what runs. Sources that register one address twice where the build
// certainly compiles both are refused: the program would refuse to start on them.

#include "core/analysis/native/NativeSourceFile.h"
#include "core/analysis/native/RuntimeNativeIndex.h"
#include "core/image/DolFile.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace kavrel::core::output {

class RuntimeNativeIndexBuilder {
public:
    RuntimeNativeIndexBuilder() = delete;

    // The index of the sources below `sourceDirectory` (the empty index when it does not exist),
    // with the files outside them that they include. `excluded` (the index file, when written
    // inside the tree) is not scanned. Unreadable registrations and skipped entries (not regular
    // files, links to folders) are reported on `warnings` as "[kavrel] Warning: " lines. With
    // `digest`, the source digest of exactly the bytes scanned is stored there. A source that
    // cannot be read is a FileNotFoundError or IoError naming it; one whose name the porter's build
    // cannot carry is an InvalidDataError naming it, and so is an address registered twice by code
    // the build compiles together (two ".cpp" files, or one file, outside every #if group whose
    // condition the scan cannot decide; or one branch of such a group in one file), naming both
    // places as file:line. The warnings come first.
    static analysis::native::RuntimeNativeIndex Build(const std::filesystem::path& sourceDirectory,
                                                      const std::optional<std::filesystem::path>& excluded = std::nullopt,
                                                      std::ostream* warnings = nullptr, std::string* digest = nullptr);
    // The same over files already read (`includedFiles`: what they include from outside them),
    // refusing the same addresses registered twice.
    static analysis::native::RuntimeNativeIndex Build(std::span<const analysis::native::NativeSourceFile> files,
                                                      std::ostream* warnings = nullptr,
                                                      std::span<const analysis::native::NativeSourceFile> includedFiles = {});

    // The registrations of the files without duplicates, ordered by address, symbol, source file,
    // translated override and exclusion (false first); an address registered twice is listed, not
    // refused (Build refuses it). A call whose argument list never closes
    // registers nothing. Each macro call the patterns cannot read adds a message ("... at <file>:<line> ...") to `warnings` when given.
    static std::vector<analysis::native::RuntimeNativeRegistration> ScanRegistrations(
        std::span<const analysis::native::NativeSourceFile> files, std::vector<std::string>* warnings = nullptr);

    // One warning text per registration that cannot replace anything of the program `dol`: one at
    // an address that is not a multiple of 4 or not in a text section (in data, in the BSS, outside
    // every section). In registration order.
    static std::vector<std::string> RegistrationsThatCannotWork(const analysis::native::RuntimeNativeIndex& index,
                                                                const image::DolFile& dol,
                                                                const std::filesystem::path& dolPath);
    // "native registration 0x80003562 (F in a.cpp)", how such a warning names a registration.
    static std::string DescribeRegistration(const analysis::native::RuntimeNativeRegistration& registration);

    // The stored index at `indexPath` when its format and versions match and its digest equals the
    // sources' (or the sources are absent); otherwise one "[kavrel] ignoring native index ..." line
    // on `log` and a fresh scan. A stored index that cannot be used while the sources are missing
    // is an InvalidOperationError. A scan refuses what Build refuses, and so does a stored index
    // that lists an address twice when its sources register it twice that way (an earlier kavrel
    // wrote it). Nothing is written back.
    static analysis::native::RuntimeNativeIndex Resolve(const std::filesystem::path& sourceDirectory,
                                                        const std::filesystem::path& indexPath, std::ostream* log);
};

}  // namespace kavrel::core::output
