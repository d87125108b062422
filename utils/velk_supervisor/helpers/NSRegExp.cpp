/*
 * Wraps regcomp and regexec. The constructor marks the object valid and sizes the group count only
 * when compilation succeeds, and the destructor frees only then. match uses that count for its
 * regmatch array.
 */
#include "helpers/NSRegExp.h"

#include <cstdio>

NSRegExp::NSRegExp(const std::string& pattern, int flags) : _pattern(pattern) {
    if (regcomp(&_regex, pattern.c_str(), flags) != 0) {
        fprintf(stderr, "NSRegExp: Error while compiling regexp: %s\n", pattern.c_str());
        return;
    }
    _valid = true;
    // re_nsub counts the parenthesised groups; "(a)(b)" gives 2, so 3 slots.
    _groupCount = _regex.re_nsub + 1;
}

NSRegExp::~NSRegExp() {
    if (_valid) {
        regfree(&_regex);
    }
}

bool NSRegExp::match(const std::string& text, std::vector<std::string>& groups, int flags) const {
    if (!_valid) {
        fprintf(stderr, "NSRegExp: Error while matching (invalid regexp: %s)\n", _pattern.c_str());
        return false;
    }
    groups.clear();
    std::vector<regmatch_t> matches(_groupCount);
    if (regexec(&_regex, text.c_str(), matches.size(), matches.data(), flags) != 0) {
        return false;
    }
    for (const regmatch_t& m : matches) {
        // POSIX marks a group that took no part with an offset of -1.
        if (m.rm_so < 0) {
            groups.emplace_back();
        } else {
            groups.push_back(text.substr(m.rm_so, m.rm_eo - m.rm_so));
        }
    }
    return true;
}
