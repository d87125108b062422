// JSON text and MD5 helpers. The text form is jsoncpp's default stream writer
// (tab indentation, sorted members, comments kept, 17 significant digits); the
// configuration hash is the MD5 of exactly that text, so the layout is a contract.
#pragma once

#include <json/json.h>

#include <string>

// The value as written by jsoncpp's operator<<, without a final newline.
std::string qarnToString(const Json::Value& value);
// Parses with jsoncpp's operator>>; a syntax error throws Json::RuntimeError.
Json::Value qarnToJson(const std::string& text);
// calcMd5String(qarnToString(value)).
std::string qarnGetMd5String(const Json::Value& value);
// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string calcMd5String(const std::string& data);
