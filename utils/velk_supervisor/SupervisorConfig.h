// The instance configuration store: the one JSON document that lists the
// transcoder instances, with the MD5 hash that identifies its version. The store
// does not lock itself: callers hold mutex() shared to read and exclusively to
// call retrieve() or change the applied flag.
#pragma once

#include <json/json.h>

#include <shared_mutex>
#include <string>

class SupervisorConfig {
public:
    // Loads the file; a missing or malformed file leaves the store empty. A file
    // that exists but could not be read or parsed is kept aside as
    // "<file>.bad" before the next save replaces it, unless a later readFile()
    // loads it.
    explicit SupervisorConfig(const std::string& filePath);

    // Saves the previous version to "<file>_old", then the new document to the
    // file (atomically, through a symbolic link, keeping the file's mode and
    // owner), and adopts it with `md5Hash`. False when the main file could not
    // be written (or an unreadable one kept aside); memory and hash then stay
    // as they were.
    bool retrieve(const Json::Value& newConfig, const std::string& md5Hash);

    // Reads the file again without adopting it; a missing or malformed file is
    // logged as at construction and gives false. Whether the next save keeps
    // the file aside follows this read, as it followed the one at construction.
    // Caller holds mutex() exclusively.
    bool readFile(Json::Value& out);

    const std::string& getMd5Hash() const { return _lastMd5Hash; }
    const Json::Value& rootJson() const { return _rootJson; }
    const std::string& filePath() const { return _filePath; }
    std::shared_mutex& mutex() { return _mutex; }

    void setApplied(bool applied) { _applied = applied; }
    bool isApplied() const { return _applied; }

private:
    // Remembers whether the bytes now on disk are an operator's that could not be loaded.
    void noteLoad(bool loaded);

    std::shared_mutex _mutex;
    Json::Value _rootJson;     // guarded by _mutex
    std::string _lastMd5Hash;  // guarded by _mutex; empty: no configuration
    const std::string _filePath;
    bool _applied = false;    // guarded by _mutex
    bool _keepAside = false;  // guarded by _mutex; the file on disk could not be loaded
};
