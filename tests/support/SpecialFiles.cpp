/*
 * Creates FIFOs, unix socket files and character device nodes for tests, names each kind for
 * messages, and checks whether a path still has that kind's file type. IsSpecialFile compares the
 * S_IFMT bits from lstat with what TypeOf maps the kind to, so the same kind can be checked after
 * a command has run.
 */
#include "support/SpecialFiles.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kavrel::testing {

namespace {

mode_t TypeOf(SpecialFile kind) {
    switch (kind) {
        case SpecialFile::Fifo: return S_IFIFO;
        case SpecialFile::Socket: return S_IFSOCK;
        case SpecialFile::CharacterDevice: return S_IFCHR;
    }
    return 0;
}

// A socket file is what binding a unix socket to the path leaves behind.
bool MakeSocket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must hold the path and its terminating NUL, so a path of sun_path's size or longer
    // is refused rather than cut short.
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

bool MakeSpecialFile(const std::filesystem::path& path, SpecialFile kind) {
    switch (kind) {
        case SpecialFile::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
        case SpecialFile::Socket: return MakeSocket(path);
        case SpecialFile::CharacterDevice: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }
    return false;
}

std::string KindName(SpecialFile kind) {
    switch (kind) {
        case SpecialFile::Fifo: return "FIFO";
        case SpecialFile::Socket: return "socket";
        case SpecialFile::CharacterDevice: return "character device";
    }
    return "";
}

bool IsSpecialFile(const std::filesystem::path& path, SpecialFile kind) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == TypeOf(kind);
}

}  // namespace kavrel::testing
