// String trimming and stream-based parsing helpers.
#pragma once

#include <sstream>
#include <string>

namespace NSUtils {

// Remove characters for which isspace() is true, in place; return the same string.
std::string& ltrim(std::string& s);
std::string& rtrim(std::string& s);
std::string& trim(std::string& s);  // right first, then left

// Reads a T with an input string stream; T() (0 for numbers) when nothing can be read.
template <typename T>
T from_string(const std::string& s) {
    T value = T();
    std::istringstream in(s);
    in >> value;
    return value;
}

}  // namespace NSUtils
