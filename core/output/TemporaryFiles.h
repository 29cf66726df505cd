#pragma once

// The temporary files that output is written through before it replaces its target.
//
// Names: a temporary lies beside its target and is named after it: the target's name, ".tmp.",
// then a fresh random 128-bit identifier as 32 lower-case hexadecimal digits. Writers that clean
// up after a killed run recognise their own temporaries by exactly this pattern, so a user's file
// that merely shares the prefix is never taken for one.
//
// Record: every temporary a writer creates (and every written but not yet committed output) is
// recorded from the moment it exists until it is renamed onto its target or removed, so that a
// process ending on SIGINT or SIGTERM can remove them all (RemoveAllRecorded). Clearing the record
// waits for the creations, renames, links and removals in progress and stops any further one, so no
// file can appear or be committed while or after the record is cleared; they do not wait for each
// other.
//
// Fault hook for tests: with KAVREL_FAULT_AT_RENAME="<n>:<action>" in the environment, the n-th
// rename of the process (counting from 1) first does the action: "kill" (SIGKILL to the process),
// "interrupt" / "terminate" (SIGINT / SIGTERM to the process; the renaming thread then waits for
// the end) or "eio" (the rename fails with EIO). It lets the output-crash tests stop a run at every
// rename point through the real executable. Giving an unnamed file its name counts as a rename.

#include <filesystem>
#include <functional>
#include <string_view>

namespace kavrel::core::output {

class TemporaryFiles {
public:
    TemporaryFiles() = delete;

    // The target path followed by ".tmp." and a fresh random identifier.
    static std::filesystem::path NewTemporaryPath(const std::filesystem::path& target);

    // True when fileName is targetFileName + ".tmp." + exactly 32 lower-case hexadecimal digits.
    static bool IsTemporaryNameOf(std::string_view fileName, std::string_view targetFileName) noexcept;
    // The target file name of a temporary's file name, or "" when it is none.
    static std::string_view TargetNameOf(std::string_view fileName) noexcept;

    // Removes the temporaries in `directory` (not below it) whose target name `isOwn` accepts: the
    // leftovers of a run of the same writer that was killed. A temporary that cannot be removed is
    // an IoError naming it.
    static void RemoveAbandoned(const std::filesystem::path& directory,
                                const std::function<bool(std::string_view targetName)>& isOwn);

    // Creates `path` as a new file opened with `flags` (O_CREAT | O_EXCL are added) and records it.
    // The descriptor, or -1 with errno set.
    static int CreateRecorded(const std::filesystem::path& path, int flags);
    // Opens a new unnamed file in `directory` for writing: it never appears under a name unless
    // LinkUnnamedRecorded gives it one, so a killed process leaves nothing behind. -1 with errno
    // set where the file system has no unnamed files.
    static int CreateUnnamed(const std::filesystem::path& directory);
    // Gives the unnamed file `fd` the name `target`, which must not exist (EEXIST otherwise): the
    // step that commits it, like RenameRecorded's rename (and counted by the same fault hook).
    // `commits` as for RenameRecorded. 0 or the errno.
    static int LinkUnnamedRecorded(int fd, const std::filesystem::path& target,
                                   const std::filesystem::path* commits = nullptr);
    // Renames a recorded file onto `target` and forgets it. With `stillUncommitted` the target is
    // recorded instead (written, but not yet part of a committed output). `commits`, when given, is
    // a recorded file that this rename commits: it is forgotten in the same step. 0 or the errno.
    static int RenameRecorded(const std::filesystem::path& path, const std::filesystem::path& target,
                              bool stillUncommitted = false, const std::filesystem::path* commits = nullptr);
    // Makes `path` a second name of `existing` and records it. 0 or the errno.
    static int LinkRecorded(const std::filesystem::path& existing, const std::filesystem::path& path);
    // Removes a recorded file (if it exists) and forgets it; a file that is not recorded (one a
    // writer found already in place) is left alone.
    static void RemoveRecorded(const std::filesystem::path& path) noexcept;
    // Forgets a recorded file without touching it (it became part of a committed output).
    static void Forget(const std::filesystem::path& path) noexcept;

    // Removes every recorded file. Called once, on the way out of a process ending on a signal:
    // afterwards every operation on the record blocks, so nothing is created or committed any more.
    static void RemoveAllRecorded() noexcept;
};

}  // namespace kavrel::core::output
