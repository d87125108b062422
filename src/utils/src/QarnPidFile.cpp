// PID files: qarnCreatePidFileA for the supervisor, QarnPidFile for host programs.
#include <qarn/QarnPidFile.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

namespace {

// Write lock over the whole file, however long it grows.
const struct flock lock_it = [] {
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}();

bool fail(const char* fmt, const char* path) {
    fprintf(stderr, fmt, path, strerror(errno));
    return false;
}

}  // namespace

bool qarnCreatePidFileA(const char* path) {
    // On failure the descriptor is left open: the caller ends the process anyway.
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return fail("Could not open PID file \"%s\" (%s)\n", path);

    int flags = fcntl(fd, F_GETFD);
    if (flags < 0)
        return fail("Could not get flags for PID file \"%s\" (%s)\n", path);
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        return fail("Could not set flags for PID file \"%s\" (%s)\n", path);

    if (fcntl(fd, F_SETLK, &lock_it) < 0) {
        if (errno == EAGAIN || errno == EACCES) {
            fprintf(stderr, "PID file \"%s\" is locked; probably because it is already running\n", path);
            return false;
        }
        return fail("Unable to lock PID file \"%s\" (%s)\n", path);
    }

    if (ftruncate(fd, 0) < 0)
        return fail("Could not truncate PID file \"%s\" (%s)\n", path);

    char text[32];
    int length = snprintf(text, sizeof(text), "%ld\n", static_cast<long>(getpid()));
    if (write(fd, text, length) != length)
        return fail("Failed writing to PID file \"%s\" (%s)\n", path);
    return true;
}

QarnPidFile::QarnPidFile(const std::string& path) : _path(path) {}

QarnPidFile::QarnPidFile(const char* path) : _path(path) {}

QarnPidFile::~QarnPidFile() {
    if (_fd < 0)
        return;
    lockf(_fd, F_ULOCK, 0);
    close(_fd);
    unlink(_path.c_str());
}

void QarnPidFile::write() {
    int fd = open(_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("Cannot open pidfile '" + _path + "': " + strerror(errno));
    if (lockf(fd, F_TLOCK, 0) < 0) {
        // Not ours: the destructor must leave the running owner's file alone.
        std::string reason = strerror(errno);
        close(fd);
        throw std::runtime_error("Cannot lock pidfile '" + _path + "': " + reason);
    }
    _fd = fd;
    // Written through the locked descriptor, so a file swapped in under the same name is never touched.
    std::string text = std::to_string(getpid());
    if (ftruncate(_fd, 0) < 0 ||
        pwrite(_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("Cannot write pidfile '" + _path + "': " + strerror(errno));
}
