#pragma once

// Special files for the tests that check that no command replaces, opens or removes one: always
// made inside a test's own temporary folder, never a system file.

#include <filesystem>
#include <string>

namespace kavrel::testing {

enum class SpecialFile { Fifo, Socket, CharacterDevice };

// Makes one at `path`. False when the system refuses (a device needs root): the caller skips what
// needed it. The device is a node with the numbers of the null device, so that nothing is lost even
// if a write reached it.
bool MakeSpecialFile(const std::filesystem::path& path, SpecialFile kind);

// The kind as messages name it: "FIFO", "socket", "character device".
std::string KindName(SpecialFile kind);

// True when `path` itself (not followed if a link) is still a special file of that kind.
bool IsSpecialFile(const std::filesystem::path& path, SpecialFile kind);

}  // namespace kavrel::testing
