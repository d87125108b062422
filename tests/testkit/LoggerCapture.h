// While alive, both of the logger's descriptors write to one file of a private
// folder, so that a test reads back every line this process logged. Only for
// test programs that link libqarnutils.
#pragma once

#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <string>

#include "ChildProgram.h"
#include "TempDir.h"

namespace testkit {

class LoggerCapture {
public:
    LoggerCapture() : _savedLog(qarnLoggerFileDescriptor), _savedError(qarnErrorFileDescriptor) {
        _fd = open(path().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        qarnLoggerFileDescriptor = _fd;
        qarnErrorFileDescriptor = _fd;
    }
    ~LoggerCapture() {
        qarnLoggerFileDescriptor = _savedLog;
        qarnErrorFileDescriptor = _savedError;
        close(_fd);
    }
    LoggerCapture(const LoggerCapture&) = delete;
    LoggerCapture& operator=(const LoggerCapture&) = delete;

    std::string path() const { return _dir.file("log"); }
    std::string text() const { return readFile(path()); }

private:
    TempDir _dir{"qarn-log-"};
    int _fd;
    int _savedLog;
    int _savedError;
};

}  // namespace testkit
