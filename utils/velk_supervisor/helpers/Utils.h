// Small helpers of the web API: the shell and the MD5 text of a string.
#pragma once

#include <string>

namespace Utils {

// Runs the command through the shell (system). True when the shell could be
// started; the command's own exit status is not examined.
bool executeShellCommand(const std::string& command);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string calcMd5String(const std::string& text);

}  // namespace Utils
