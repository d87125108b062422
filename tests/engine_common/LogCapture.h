// Points the host logger's two descriptors at pipes and reads back what was written, so that log
// lines can be compared byte for byte. The console line starts with the local time, which a test
// cannot know: stripTime checks its form and removes it.
#pragma once

#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "ChildProgram.h"

class PipePair {
public:
    PipePair() {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~PipePair() {
        closeWrite();
        if (fds[0] >= 0) {
            close(fds[0]);
        }
    }
    void closeWrite() {
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
    }
    // Everything readable now, without waiting (the writers have finished).
    std::string drain() { return testkit::readPipe(fds[0], 0); }
    // Everything until every writer has closed (a child process exited), waiting up to 60 s per read.
    std::string readToEnd() { return testkit::readPipe(fds[0], 60000); }
    int fds[2];
};

class LogCapture {
public:
    LogCapture() : _savedLog(qarnLoggerFileDescriptor), _savedError(qarnErrorFileDescriptor) {
        qarnLoggerFileDescriptor = log.fds[1];
        qarnErrorFileDescriptor = error.fds[1];
    }
    ~LogCapture() {
        qarnLoggerFileDescriptor = _savedLog;
        qarnErrorFileDescriptor = _savedError;
    }
    PipePair log;
    PipePair error;

private:
    int _savedLog;
    int _savedError;
};

// Removes the leading "YYYY-MM-DD HH:MM:SS.mmm " of every line; a line without it is kept whole with
// the marker "<no time>" so that the comparison fails visibly.
inline std::string stripTime(const std::string& text) {
    static const std::regex kTime("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, kTime)) {
            result += line.substr(match.length(0));
        } else {
            result += "<no time>" + line;
        }
        start = end;
    }
    return result;
}
