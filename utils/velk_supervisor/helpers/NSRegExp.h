// A POSIX regular expression, compiled once. Not shared between threads.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

class NSRegExp {
public:
    // Compiles `pattern` with `flags` (REG_EXTENDED in this program). A bad
    // pattern is reported on standard error and leaves the object invalid.
    NSRegExp(const std::string& pattern, int flags);
    ~NSRegExp();
    NSRegExp(const NSRegExp&) = delete;
    NSRegExp& operator=(const NSRegExp&) = delete;

    bool isValid() const { return _valid; }

    // Searches `text` (a match anywhere counts). On a match `groups` holds the
    // whole match and then every group ("" for a group that took no part).
    bool match(const std::string& text, std::vector<std::string>& groups, int flags = 0) const;

private:
    std::string _pattern;
    regex_t _regex;
    size_t _groupCount = 0;  // groups plus the whole match
    bool _valid = false;
};
