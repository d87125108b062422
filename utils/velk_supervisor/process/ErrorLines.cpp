/*
 * Reads instances' standard-error pipes on one background thread, logging each line under its
 * instance name and keeping the newest lines per name. watch hands a pipe over through a locked
 * list and a wake-up on an eventfd. The thread moves new pipes into its own list and polls them
 * together with the eventfd. It splits what it reads into lines and reports a pipe's end through
 * the callback. The destructor sets the stop flag and wakes the thread before joining it.
 */
#include "process/ErrorLines.h"

#include <fcntl.h>
#include <poll.h>
#include <qarn/QarnLogger.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

InstanceErrorLines::InstanceErrorLines(Ended ended)
    : _ended(std::move(ended)), _wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), _thread([this] { run(); }) {}

InstanceErrorLines::~InstanceErrorLines() {
    {
        QarnLock lock(_mutex);
        _stop = true;
    }
    uint64_t one = 1;
    // The write wakes a poll that would otherwise wait up to its one-second deadline before seeing
    // the stop flag.
    ssize_t ignored = write(_wakeFd, &one, sizeof one);
    (void)ignored;
    _thread.join();
    QarnLock lock(_mutex);
    // Pipes watched after the thread's last pick-up are still in _added and are closed here; the
    // thread has closed its own.
    for (const Pipe& pipe : _added) {
        close(pipe.fd);
    }
    close(_wakeFd);
}

void InstanceErrorLines::watch(const std::string& name, pid_t pid, int fd) {
    {
        QarnLock lock(_mutex);
        _added.push_back(Pipe{name, pid, fd, std::string(), std::string()});
    }
    uint64_t one = 1;
    // Waking the thread makes it rebuild its poll set with the new descriptor now rather than at
    // the next deadline.
    ssize_t ignored = write(_wakeFd, &one, sizeof one);
    (void)ignored;
}

std::vector<std::string> InstanceErrorLines::lines(const std::string& name, size_t count) const {
    QarnLock lock(_mutex);
    std::vector<std::string> out;
    auto it = _kept.find(name);
    if (it != _kept.end()) {
        // Walks from the back, so the newest line comes first; at most count lines, and none for
        // an unknown name.
        for (auto line = it->second.rbegin(); line != it->second.rend() && out.size() < count; ++line) {
            out.push_back(*line);
        }
    }
    return out;
}

std::string InstanceErrorLines::errorMessage(const std::string& line) {
    // "<date> <time> [ERR] [file.cpp:12] message", the level possibly tagged ("[NVCSDK_12.1, FTL]").
    size_t level = line.find("ERR]");
    if (level == std::string::npos) {
        level = line.find("FTL]");
    }
    if (level == std::string::npos) {
        return std::string();
    }
    // Example: "<date> <time> [ERR] [a.cpp:12] bad input" finds "ERR]", skips the space, finds "]
    // " after the bracket and returns "bad input". Without a closing "] " the text from the
    // bracket on is kept.
    size_t start = level + 4;
    while (start < line.size() && line[start] == ' ') {
        ++start;
    }
    if (start < line.size() && line[start] == '[') {
        const size_t close = line.find("] ", start);
        if (close != std::string::npos) {
            start = close + 2;
        }
    }
    return line.substr(start);
}

void InstanceErrorLines::take(Pipe& pipe, const std::string& line) {
    const std::string message = errorMessage(line);
    // The pipe's last error changes only on error lines, so it survives later ordinary lines.
    if (!message.empty()) {
        pipe.lastError = message;
        QARN_ERR("%s: %s", pipe.name.c_str(), line.c_str());
    } else {
        QARN_INF("%s: %s", pipe.name.c_str(), line.c_str());
    }
    // Only the kept lines need the lock. Lines are kept by name, so a later process under the same
    // name adds to the same list, which is capped at kKeptLines with the oldest dropped.
    QarnLock lock(_mutex);
    std::deque<std::string>& kept = _kept[pipe.name];
    kept.push_back(line);
    while (kept.size() > kKeptLines) {
        kept.pop_front();
    }
}

void InstanceErrorLines::run() {
    // pipes belongs to this thread alone, which is why take can change a pipe without the lock.
    std::vector<Pipe> pipes;
    for (;;) {
        {
            QarnLock lock(_mutex);
            if (_stop) {
                for (Pipe& pipe : pipes) {
                    close(pipe.fd);
                }
                return;
            }
            for (Pipe& pipe : _added) {
                pipes.push_back(std::move(pipe));
            }
            _added.clear();
        }
        std::vector<pollfd> fds;
        // Slot 0 is the eventfd; pipe i sits at slot i + 1.
        fds.push_back(pollfd{_wakeFd, POLLIN, 0});
        for (const Pipe& pipe : pipes) {
            fds.push_back(pollfd{pipe.fd, POLLIN, 0});
        }
        // The stop request writes the wake-up; the deadline only bounds the wait.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
            continue;
        }
        if (fds[0].revents) {
            uint64_t count;
            // Reading resets the eventfd's counter so the next poll blocks again.
            ssize_t ignored = read(_wakeFd, &count, sizeof count);
            (void)ignored;
        }
        std::vector<size_t> closed;
        for (size_t i = 0; i < pipes.size(); ++i) {
            if (fds[i + 1].revents == 0) {
                continue;
            }
            Pipe& pipe = pipes[i];
            char buffer[4096];
            const ssize_t n = read(pipe.fd, buffer, sizeof buffer);
            if (n > 0) {
                pipe.partial.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = pipe.partial.find('\n')) != std::string::npos) {
                    take(pipe, pipe.partial.substr(0, end));
                    pipe.partial.erase(0, end + 1);
                }
                // A line without an end is taken once it grows too long.
                if (pipe.partial.size() > 8192) {
                    take(pipe, pipe.partial);
                    pipe.partial.clear();
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // End of file, or a read error other than a retry: the unterminated remainder is
                // still taken as a last line.
                if (!pipe.partial.empty()) {
                    take(pipe, pipe.partial);
                }
                closed.push_back(i);
            }
        }
        // Removed from the back so the indices still to erase stay valid. The callback runs after
        // the pipe's descriptor is closed, with no lock held.
        for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
            Pipe pipe = std::move(pipes[*it]);
            pipes.erase(pipes.begin() + static_cast<long>(*it));
            close(pipe.fd);
            if (_ended) {
                _ended(pipe.name, pipe.pid, pipe.lastError);
            }
        }
    }
}
