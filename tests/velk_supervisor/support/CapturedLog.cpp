/*
 * Points both logger descriptors at one new temporary file for the object's life, then rereads
 * that file by path for its full text or its per-line messages. Each instance restores the
 * descriptors it found, so nested instances must be destroyed in reverse order.
 */
#include "CapturedLog.h"

#include <fcntl.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

CapturedLog::CapturedLog() {
    const char* tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkostemp rewrites the XXXXXX in place, so _path
    // is copied only after the call.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qarnlog.XXXXXX";
    _fd = mkostemp(pattern.data(), O_CLOEXEC | O_APPEND);
    if (_fd < 0)
        throw std::runtime_error("mkostemp failed");
    _path = pattern;
    _savedLog = qarnLoggerFileDescriptor;
    _savedError = qarnErrorFileDescriptor;
    qarnLoggerFileDescriptor = _fd;
    qarnErrorFileDescriptor = _fd;
}

CapturedLog::~CapturedLog() {
    qarnLoggerFileDescriptor = _savedLog;
    qarnErrorFileDescriptor = _savedError;
    close(_fd);
    unlink(_path.c_str());
}

std::string CapturedLog::text() const {
    std::ifstream in(_path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> CapturedLog::messages() const {
    // Only the first "[name:digits] " on a line counts and lines without one are dropped, so "I
    // [main.cpp:42] ready" yields "ready".
    static const std::regex source(R"(\[[A-Za-z0-9_.+-]+:[0-9]+\] )");
    std::vector<std::string> result;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, source))
            result.push_back(match.suffix());
    }
    return result;
}

bool CapturedLog::contains(const std::string& message) const {
    const std::vector<std::string> all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}
