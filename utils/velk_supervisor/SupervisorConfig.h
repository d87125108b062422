// The instance configuration store: the one JSON document that lists the
// transcoder instances, with the MD5 hash that identifies its version. The store
// does not lock itself: callers hold mutex() shared to read and exclusively to
// call retrieve() or change the applied flag.
#pragma once

#include <json/json.h>
#include <qarn/QarnThreadSafety.h>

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
    bool retrieve(const Json::Value& newConfig, const std::string& md5Hash, std::string* error = nullptr)
        REQUIRES(_mutex);

    // What storing a document came to.
    struct StoreResult {
        enum Outcome {
            Unchanged,  // same hash as the stored one: nothing written
            Stored,     // written and adopted
            NotStored,  // could not be written; memory, file and hash as they were
            Refused,    // (reload) the file is not a document a "save" would take
            Conflict,   // the stored hash is not the base the document was made from: nothing written
        } outcome = Unchanged;
        std::string previousHash;  // the hash before the call
        std::string error;         // why, for NotStored and Refused
    };
    // Hashes `document`, compares it with the stored one, marks the store
    // applied and stores it when it differs (retrieve); when it cannot be
    // written, the applied flag is cleared. With `baseHash` (the hash of the
    // version the document was edited from) that is not the stored hash,
    // nothing changes and the outcome is Conflict. Caller holds mutex()
    // exclusively.
    StoreResult store(const Json::Value& document, const std::string* baseHash = nullptr) REQUIRES(_mutex);
    // A reload: reads the file, checks it with the rules a "save" applies
    // (ConfigDocumentRules) and stores it as store() does, all within the
    // caller's one exclusive hold of mutex(), so no save can come between. A
    // refused file changes nothing and is logged as not applied with the
    // reason; one that cannot be written back is logged in one line. Either
    // makes lastReloadFailed() true until a reload succeeds.
    StoreResult reloadFile() REQUIRES(_mutex);
    bool lastReloadFailed() const REQUIRES_SHARED(_mutex) { return _lastReloadFailed; }

    const std::string& getMd5Hash() const REQUIRES_SHARED(_mutex) { return _lastMd5Hash; }
    const Json::Value& rootJson() const REQUIRES_SHARED(_mutex) { return _rootJson; }
    const std::string& filePath() const { return _filePath; }
    QarnSharedMutex& mutex() const RETURN_CAPABILITY(_mutex) { return _mutex; }

    void setApplied(bool applied) REQUIRES(_mutex) { _applied = applied; }
    bool isApplied() const REQUIRES_SHARED(_mutex) { return _applied; }

private:
    // Remembers whether the bytes now on disk are an operator's that could not be loaded.
    void noteLoad(bool loaded) REQUIRES(_mutex);

    // The first lock of the order: taken before the process manager's.
    mutable QarnSharedMutex _mutex;
    Json::Value _rootJson GUARDED_BY(_mutex);
    std::string _lastMd5Hash GUARDED_BY(_mutex);  // empty: no configuration
    const std::string _filePath;
    bool _applied GUARDED_BY(_mutex) = false;
    bool _keepAside GUARDED_BY(_mutex) = false;  // the file on disk could not be loaded
    bool _lastReloadFailed GUARDED_BY(_mutex) = false;
};
