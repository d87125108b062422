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
    // "<file>.bad" before the next save replaces it, unless a later
    // reloadFile() takes it.
    explicit SupervisorConfig(const std::string& filePath);

    // Saves the previous version to "<file>_old", then the new document to the
    // file (atomically, through a symbolic link, keeping the file's mode and
    // owner), and adopts it with `md5Hash`. False when the main file could not
    // be written (or an unreadable one kept aside); memory and hash then stay
    // as they were, and `error`, when given, holds the logged reason.
    bool retrieve(const Json::Value& newConfig, const std::string& md5Hash, std::string* error = nullptr);

    // What storing a document came to.
    struct StoreResult {
        enum Outcome {
            Unchanged,  // same hash as the stored one: nothing written
            Stored,     // written and adopted
            NotStored,  // could not be written; memory, file and hash as they were
            Refused,    // (reload) the file is not a document a "save" would take
        } outcome = Unchanged;
        std::string previousHash;  // the hash before the call
        std::string error;         // why, for NotStored and Refused
    };
    // Hashes `document`, compares it with the stored one, marks the store
    // applied and stores it when it differs (retrieve); when it cannot be
    // written, the applied flag is cleared. Caller holds mutex() exclusively.
    StoreResult store(const Json::Value& document);
    // A reload: reads the file, checks it with the rules a "save" applies
    // (ConfigDocumentRules) and stores it as store() does, all within the
    // caller's one exclusive hold of mutex(), so no save can come between. A
    // refused file changes nothing and is logged as not applied with the
    // reason; one that cannot be written back is logged in one line. Either
    // makes lastReloadFailed() true until a reload succeeds.
    StoreResult reloadFile();
    bool lastReloadFailed() const { return _lastReloadFailed; }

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
    bool _applied = false;           // guarded by _mutex
    bool _keepAside = false;         // guarded by _mutex; the file on disk could not be loaded
    bool _lastReloadFailed = false;  // guarded by _mutex
};
