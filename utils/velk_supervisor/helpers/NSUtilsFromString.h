// Reading a number from request text with an explicit base manipulator.
#pragma once

#include <ios>
#include <sstream>
#include <string>

namespace NSUtils {

// Formatted stream read of `out` from `text` with `base` (e.g. std::dec):
// leading white space skipped, optional sign, stops at the first non-digit.
// False when no number could be read or it does not fit; `out` is then unusable.
template <typename T>
bool from_string(T& out, const std::string& text, std::ios_base& (*base)(std::ios_base&)) {
    std::istringstream in(text);
    return !(in >> base >> out).fail();
}

}  // namespace NSUtils
