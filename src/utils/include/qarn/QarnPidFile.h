// PID files that record the running process and keep a second instance from starting.
#pragma once

#include <string>

// Creates `path` (mode 0600) and takes a write lock on it without waiting, then writes "<pid>\n".
// The descriptor (close-on-exec) stays open for the life of the process so that the lock is held;
// the file is left behind at exit. On failure writes the reason to standard error and returns false.
bool qarnCreatePidFileA(const char* path);

// A PID file held by an object: write() creates (mode 0644, never through a symbolic link), locks and
// fills it with "<pid>" and throws std::runtime_error on failure; the destructor unlocks, closes and
// removes it.
class QarnPidFile {
public:
    explicit QarnPidFile(const std::string& path);
    explicit QarnPidFile(const char* path);
    virtual ~QarnPidFile();

    QarnPidFile(const QarnPidFile&) = delete;
    QarnPidFile& operator=(const QarnPidFile&) = delete;

    void write();

private:
    std::string _path;
    int _fd = -1;
};
