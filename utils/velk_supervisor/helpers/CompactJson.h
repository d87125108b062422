// The JSON library's compact form: one line, no comments, then a newline. Used
// for the stored account and session files and for the login answer.
#pragma once

#include <json/json.h>

#include <string>

std::string qarnToCompactString(const Json::Value& value);
