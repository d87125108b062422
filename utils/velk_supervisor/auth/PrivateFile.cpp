/*
 * Keeps secret files in a directory reached through a checked descriptor walk. openSecureDirectory
 * opens each path component from "/" with openat, checks owner and mode at every step, and returns
 * the final directory's descriptor. writeAt and readAt then work only relative to that descriptor,
 * so the path is not resolved again between the check and the use. Callers open the directory
 * first and close the descriptor themselves.
 */
#include "auth/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "helpers/Utils.h"

namespace PrivateFile {

namespace {

// Empty components from repeated, leading or trailing slashes are dropped: "/a//b/" gives {"a",
// "b"}, and "/" gives none, so the walk then checks only the root.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

// Root or the process's effective user may own intermediate directories and followed links.
bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// Others cannot replace entries: not writable by group or others, or root's sticky directory.
bool guarded(const struct stat& st) {
    // Group or other write bits are accepted only on a sticky, root-owned directory, where others
    // may add entries but cannot rename or remove ones they do not own.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

}  // namespace

int openSecureDirectory(const std::string& directory, std::string& error) {
    if (directory.empty() || directory[0] != '/') {
        error = "not an absolute path";
        return -1;
    }
    // Every later step is relative to a directory that has already been checked.
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return -1;
    }
    std::string walked;
    std::vector<std::string> parts = splitPath(directory);
    // One more pass than there are components: for "/a/b", passes 0 and 1 check "/" and "/a", and
    // the last pass checks "/a/b" itself with the stricter rule of exact ownership and no sticky
    // exception.
    for (size_t i = 0; i <= parts.size(); ++i) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            error = std::string(strerror(errno)) + " (" + (walked.empty() ? "/" : walked) + ")";
            close(fd);
            return -1;
        }
        bool last = i == parts.size();
        bool ownerOk = last ? st.st_uid == geteuid() : trustedOwner(st.st_uid);
        bool modeOk = last ? (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 : guarded(st);
        if (!ownerOk || !modeOk) {
            // A wrong owner is reported even when the mode is also wrong.
            error = (walked.empty() ? std::string("/") : walked) +
                    (ownerOk ? " is writable by others" : " belongs to another user");
            close(fd);
            return -1;
        }
        if (last) {
            break;
        }
        walked += "/" + parts[i];
        int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A link fails with ELOOP or ENOTDIR and is only then examined; anything that is not an
        // acceptable link, a plain file included, ends with ELOOP.
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            // A symbolic link is followed only when root or this user made it.
            struct stat link;
            if (fstatat(fd, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
                trustedOwner(link.st_uid)) {
                // The link's target is not checked here; the next pass runs fstat on it before it
                // is used.
                next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            } else {
                errno = ELOOP;
            }
        }
        if (next < 0) {
            error = std::string(strerror(errno)) + " (" + walked + ")";
            close(fd);
            return -1;
        }
        // The parent is closed only after the child is open, so fd always holds exactly one open
        // descriptor.
        close(fd);
        fd = next;
    }
    return fd;
}

bool writeAt(int directoryFd, const std::string& name, const std::string& content) {
    std::string temporary = name + ".tmp";
    // A temporary file left by an earlier failed write is removed first, because O_EXCL below
    // refuses an existing one.
    unlinkat(directoryFd, temporary.c_str(), 0);
    // O_EXCL with O_NOFOLLOW means the file written is one this call created, never an existing
    // file or link.
    int fd =
        openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    int error = 0;
    // fchmod sets 0600 whatever the umask; fsync puts the data on disk before the rename makes it
    // visible under `name`.
    if (fchmod(fd, 0600) != 0 || !Utils::writeAll(fd, content) || fsync(fd) != 0) {
        error = errno;
    }
    // A close error counts only when no earlier step failed, so errno ends up as the first cause.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlinkat(directoryFd, temporary.c_str(), 0);
        errno = error;  // the reason, not the clean-up's
        return false;
    }
    return true;
}

bool readAt(int directoryFd, const std::string& name, std::string& content, std::string* refusal) {
    std::string ignored;
    // why is bound either to the caller's string or to a local one, so the code below can set
    // reasons without checking.
    std::string& why = refusal ? *refusal : ignored;
    why.clear();
    int fd = openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT leaves why empty, which is how a missing file is told apart from a refused one.
        if (errno == ELOOP) {
            why = "a symbolic link";
        } else if (errno != ENOENT) {
            why = strerror(errno);
        }
        return false;
    }
    struct stat st;
    // These checks run on the open descriptor, so they describe the file that is actually read.
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "belongs to another user";
    }
    if (!why.empty()) {
        close(fd);
        return false;
    }
    content.clear();
    char buffer[8192];
    // Reads to end of file and retries on EINTR; n == 0 means success, while a read error returns
    // false with why set and content holding only what was read.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                why = strerror(errno);
            }
            close(fd);
            return n == 0;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace PrivateFile
