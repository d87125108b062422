// Small helpers of the supervisor: the shell, the MD5 text of a string, and
// writing a whole text to a descriptor.
#pragma once

#include <string>

namespace Utils {

// Runs the command through the shell (system). True when the shell could be
// started; the command's own exit status is not examined.
bool executeShellCommand(const std::string& command);

// MD5 of the text's bytes as 32 lower-case hexadecimal digits.
std::string calcMd5String(const std::string& text);

// Writes all of `text` to `fd`, going on after short writes and EINTR. False
// on any other error (errno tells which).
bool writeAll(int fd, const std::string& text);

}  // namespace Utils
