/*
 * In-place whitespace trimming that changes and returns the caller's string; isspace gets each
 * byte as unsigned char, so bytes above 127 are valid arguments.
 */
#include <qarn/NSUtils.h>

#include <algorithm>
#include <cctype>

namespace {

bool notSpace(char c) {
    return !isspace(static_cast<unsigned char>(c));
}

}  // namespace

namespace NSUtils {

std::string& ltrim(std::string& s) {
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    return s;
}

std::string& rtrim(std::string& s) {
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::string& trim(std::string& s) {
    return ltrim(rtrim(s));
}

}  // namespace NSUtils
