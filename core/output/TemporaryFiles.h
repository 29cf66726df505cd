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
// Replacements that can be undone: while a set of outputs is put in place together (OutputCommit),
// each file it replaces is kept under a temporary name of its own and each file it creates is
// recorded, until the set is kept (the kept previous files are then deleted) or put back (every
// replaced file renamed back, every created one removed). A process ending on a signal puts them
// back before it removes the recorded files, so a signal, like a failure, leaves the previous
// outputs as they were.
//
// A rename whose source and target are already the same file does nothing and reports success
// (POSIX); every rename here then removes the source itself, so no temporary is left behind.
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
    // leftovers of a run of the same writer that was killed. Only what CleanupRules::MayRemove
    // allows (a regular file, none of the run's inputs). A temporary that cannot be removed is an
    // IoError naming it.
    static void RemoveAbandoned(const std::filesystem::path& directory,
                                const std::function<bool(std::string_view targetName)>& isOwn);
    // The same, `isOwn` also given the temporary's path (to look at what it holds).
    static void RemoveAbandoned(
        const std::filesystem::path& directory,
        const std::function<bool(std::string_view targetName, const std::filesystem::path& temporary)>& isOwn);
    // RemoveAbandoned for the temporaries of the one target `target`.
    static void RemoveAbandonedOf(const std::filesystem::path& target);

    // Creates `path` as a new file opened with `flags` (O_CREAT | O_EXCL are added) and records it.
    // The descriptor, or -1 with errno set.
    static int CreateRecorded(const std::filesystem::path& path, int flags);
    // Opens a new unnamed file in `directory` for writing: it never appears under a name unless
    // LinkUnnamedRecorded gives it one, so a killed process leaves nothing behind. -1 with errno
    // set where the file system has no unnamed files.
    static int CreateUnnamed(const std::filesystem::path& directory);
    // Gives the unnamed file `fd` the name `target`, which must not exist (EEXIST otherwise): the
    // step that commits it, like RenameRecorded's rename (and counted by the same fault hook). With
    // `undoable` the new file is recorded as created by the open replacements. 0 or the errno.
    static int LinkUnnamedRecorded(int fd, const std::filesystem::path& target, bool undoable = false);
    // Renames a recorded file onto `target` and forgets it. With `stillUncommitted` the target is
    // recorded instead (written, but not yet part of a committed output). 0 or the errno.
    static int RenameRecorded(const std::filesystem::path& path, const std::filesystem::path& target,
                              bool stillUncommitted = false);
    // Renames a recorded file onto `target` so that RestoreReplaced can undo it: a file already at
    // `target` is first given a second name (a temporary of `target`), kept until KeepReplaced or
    // renamed back by RestoreReplaced; a target that did not exist is removed by RestoreReplaced.
    // Counted by the fault hook like RenameRecorded. 0 or the errno (nothing changed then).
    static int ReplaceUndoably(const std::filesystem::path& path, const std::filesystem::path& target);
    // Ends the open replacements: keeps them (the previous files kept aside are deleted), or puts
    // back every replaced file and removes every created one, the latest first.
    static void KeepReplaced() noexcept;
    static void RestoreReplaced() noexcept;
    // Creates `path` as a new file opened with `flags` (O_CREAT | O_EXCL are added) that the open
    // replacements count as created: removed again when they are put back, kept when they are kept.
    // The descriptor, or -1 with errno set.
    static int CreateUndoably(const std::filesystem::path& path, int flags);
    // Makes `path` a second name of `existing` and records it. 0 or the errno.
    static int LinkRecorded(const std::filesystem::path& existing, const std::filesystem::path& path);
    // Removes a recorded file (if it exists) and forgets it; a file that is not recorded (one a
    // writer found already in place) is left alone.
    static void RemoveRecorded(const std::filesystem::path& path) noexcept;

    // Puts back the open replacements (RestoreReplaced), then removes every recorded file. Called
    // once, on the way out of a process ending on a signal: afterwards every operation on the
    // record blocks, so nothing is created or committed any more.
    static void RemoveAllRecorded() noexcept;
};

}  // namespace kavrel::core::output
