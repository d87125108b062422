#include "web/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kBlockSize = 64 * 1024;

// Reads exactly `size` bytes at `offset` unless the file ends first; returns
// how many were read, or -1.
ssize_t readAt(int fd, char* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

LogTail readLogTail(const std::string& path, size_t count, size_t maxBytes) {
    LogTail tail;
    // Non-blocking: opening a FIFO for reading must not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        tail.error = strerror(errno);
        return tail;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        tail.error = strerror(errno);
        close(fd);
        return tail;
    }
    if (!S_ISREG(st.st_mode)) {
        tail.error = "Not a regular file";
        close(fd);
        return tail;
    }

    // `text` holds the file from `start` to its size at the fstat; a line being
    // appended meanwhile is left for the next read.
    const off_t end = st.st_size;
    off_t start = end;
    std::string text;
    size_t feeds = 0;  // line feeds in `text`, the file's final one not counted
    while (start > 0 && feeds < count && text.size() < maxBytes) {
        const size_t size =
            std::min<size_t>({kBlockSize, static_cast<size_t>(start), maxBytes - text.size()});
        std::string block(size, '\0');
        ssize_t got = readAt(fd, &block[0], size, start - static_cast<off_t>(size));
        if (got < 0) {
            tail.error = strerror(errno);
            tail.truncated = false;
            close(fd);
            return tail;
        }
        if (static_cast<size_t>(got) < size) {
            // Truncated under us (rotated): show what was read before.
            tail.truncated = true;
            break;
        }
        feeds += std::count(block.begin(), block.end(), '\n');
        if (text.empty() && !block.empty() && block.back() == '\n') {
            --feeds;
        }
        text.insert(0, block);
        start -= static_cast<off_t>(size);
    }
    close(fd);

    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    if (text.empty() && start == end) {
        return tail;  // an empty file
    }
    // Split at the line feeds; before `start` the first piece may be cut.
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        size_t feed = text.find('\n', from);
        pieces.push_back(text.substr(from, feed == std::string::npos ? std::string::npos : feed - from));
        if (feed == std::string::npos) {
            break;
        }
        from = feed + 1;
    }
    if (pieces.size() > count) {
        pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(count));
        tail.truncated = true;
    } else if (start > 0) {
        tail.truncated = true;  // the byte budget ended inside the first line
    }
    tail.lines = std::move(pieces);
    return tail;
}
