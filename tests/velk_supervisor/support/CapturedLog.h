// Sends the logger's two descriptors to a temporary file for the life of the
// object and reads back the messages (each line without time, level and source
// prefixes).
#pragma once

#include <string>
#include <vector>

class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line logged so far, as "message" (the text after "[file:line] ").
    std::vector<std::string> messages() const;
    // The whole captured text.
    std::string text() const;
    bool contains(const std::string& message) const;

private:
    std::string _path;
    int _fd = -1;
    int _savedLog = 1;
    int _savedError = 2;
};
