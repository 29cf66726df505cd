#pragma once

// The folders this process made for its outputs, so that a run that fails, is interrupted or is
// refused by another run's lock can take away those it left empty, and leave the tree as it found
// it. Every writer makes its folders through Create (the path checks before the work record theirs
// too), which records each folder it made itself; a folder that was already there is never
// recorded, so never removed.
//
// Removal takes the recorded folders the latest first (a folder is made after the one it lies in),
// and removes one only while it is empty, is still the folder that was made (not another one made
// under its name meanwhile), and no other process holds its output lock (another run that went on
// writing there). A successful run forgets them.
//
// One record per process, shared by its threads; a command run in-process by a test starts with an
// empty one, as the entry point forgets or removes the record of every command it ran.

#include <filesystem>
#include <system_error>

namespace kavrel::core::output {

class CreatedFolders {
public:
    CreatedFolders() = delete;

    // std::filesystem::create_directories, recording every folder it makes. True when it made one;
    // a failure is reported in `error` (the folders made before it stay recorded).
    static bool Create(const std::filesystem::path& folder, std::error_code& error);
    // The same, a failure thrown as std::filesystem::filesystem_error.
    static bool Create(const std::filesystem::path& folder);
    // Records a folder the caller has just made itself.
    static void Record(const std::filesystem::path& folder);

    // The run succeeded: its folders stay, and are forgotten.
    static void Forget() noexcept;
    // Removes the recorded folders that are empty, the latest made first, and forgets them all.
    static void RemoveEmpty() noexcept;
    // RemoveEmpty on the way out of a process ending on a signal: afterwards Create and Record wait
    // for the end of the process, so that no folder appears once the others are gone.
    static void RemoveEmptyForGood() noexcept;
};

}  // namespace kavrel::core::output
