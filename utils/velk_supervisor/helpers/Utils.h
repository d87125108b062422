// Small helpers of the supervisor: the shell, the MD5 text of a string,
// writing a whole text to a descriptor and reading a JSON document.
#pragma once

#include <json/json.h>

#include <istream>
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

// Json::parseFromStream that also reports a document nested deeper than the
// reader's limit as a syntax error (the reader throws for it) instead of
// letting the exception escape. False with the reader's messages in `errors`.
bool parseJson(const Json::CharReaderBuilder& builder, std::istream& in, Json::Value& out,
               std::string& errors);

}  // namespace Utils
