/*
 * Removes the logger's leading time stamp from each line of text with one cached regular
 * expression.
 */
#include "LogText.h"

#include <regex>

namespace testkit {

std::string withoutLogTimes(const std::string& text) {
    // The captured start or newline is put back through "$1", so line breaks survive.
    static const std::regex kTime("(^|\n)\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
    return std::regex_replace(text, kTime, "$1");
}

}  // namespace testkit
