// The M3U playlist of every output stream in an instance configuration
// document: "#EXTM3U", then "#EXTINF:-1, <comment>" and the URL per output.
// Invalid parts are logged and skipped.
#pragma once

#include <json/json.h>

#include <string>

std::string buildM3uPlaylist(const Json::Value& root);
