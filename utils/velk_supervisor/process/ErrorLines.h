// The transcoders' standard error, read into the supervisor's log: each line
// logged with its instance's name in front and the last lines kept per
// instance (the Log view shows them when the instance has no files of its
// own). One thread polls every pipe and a wake-up; it holds its lock only to
// store lines, never while reading, and calls `ended` without it once a
// pipe's writers have all gone, with the last error line the process wrote.
#pragma once

#include <qarn/QarnThreadSafety.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

class InstanceErrorLines {
public:
    static constexpr size_t kKeptLines = 1000;
    // (instance name, pid, last error line or "") once the process's standard error closed.
    using Ended = std::function<void(const std::string&, pid_t, const std::string&)>;

    explicit InstanceErrorLines(Ended ended);
    ~InstanceErrorLines();
    InstanceErrorLines(const InstanceErrorLines&) = delete;
    InstanceErrorLines& operator=(const InstanceErrorLines&) = delete;

    // Reads `fd` (the read end of the process's standard error; taken over) from now on.
    void watch(const std::string& name, pid_t pid, int fd) EXCLUDES(_mutex);
    // The kept lines of the instance, newest first.
    std::vector<std::string> lines(const std::string& name, size_t count) const EXCLUDES(_mutex);

    // The message of a log line of the transcoder at error or fatal level
    // (time, "[ERR]"-like level and "[file:line] " source taken off), or "" for any other line.
    static std::string errorMessage(const std::string& line);

private:
    struct Pipe {
        std::string name;
        pid_t pid;
        int fd;
        std::string partial;    // a line not yet ended
        std::string lastError;  // the last error message read
    };
    void run();
    void take(Pipe& pipe, const std::string& line) EXCLUDES(_mutex);

    const Ended _ended;
    int _wakeFd = -1;
    mutable QarnMutex _mutex;
    std::vector<Pipe> _added GUARDED_BY(_mutex);  // handed to the thread
    std::map<std::string, std::deque<std::string>> _kept GUARDED_BY(_mutex);
    bool _stop GUARDED_BY(_mutex) = false;
    std::thread _thread;  // last
};
