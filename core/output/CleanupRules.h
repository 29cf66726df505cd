#pragma once

// What a cleanup may remove. Writers remove files they take for their own by name alone: the
// temporaries a killed run left, stale generated files, a bundle's older content-named copies,
// blobs no longer written. A name proves nothing about what lies there, so every such removal first
// asks MayRemove: only a regular file itself goes (never a folder, a symbolic link, a FIFO, a
// socket or a device), and never one of the files the run reads, whatever its name.
//
// The inputs are recorded by the preflight of the command (OutputPreflight::Check) by their
// identities (device and inode), so that a hard link or another spelling of an input is known too.

#include <filesystem>
#include <vector>

namespace kavrel::core::output {

class CleanupRules {
public:
    CleanupRules() = delete;

    // The files the command reads; replaces the record of an earlier command of the process. A path
    // that does not exist is left out.
    static void RecordInputs(const std::vector<std::filesystem::path>& inputs);

    // True when `path` names a regular file (not through a symbolic link) that is none of the
    // recorded inputs.
    static bool MayRemove(const std::filesystem::path& path) noexcept;
};

}  // namespace kavrel::core::output
