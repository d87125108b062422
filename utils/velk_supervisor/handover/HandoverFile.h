// The file in which one program image of the supervisor hands its state to the
// next (executed in the same process): a JSON object of the compact form with
// the format's name and version, written atomically (a temporary file, synced,
// renamed over, the folder synced) and read once (removed as it is read).
#pragma once

#include <json/json.h>

#include <string>

namespace HandoverFile {

constexpr const char* kFormat = "velk_supervisor hand-over";
constexpr int kVersion = 1;
constexpr const char* kFileName = "velk_supervisor.handover.json";

// kFileName in the supervisor's state folder.
std::string defaultPath();

// The file's bytes: `body`'s members with "format" and "version" added, in the
// compact form (sorted keys, one line, a newline).
std::string toText(const Json::Value& body);

// Writes the file atomically; false with `error` on failure (nothing is left behind).
bool write(const std::string& path, const Json::Value& body, std::string& error);

// Reads the file and removes it; false with `error` when it is missing,
// unreadable, not JSON, of another format or of another version.
bool take(const std::string& path, Json::Value& body, std::string& error);

}  // namespace HandoverFile
