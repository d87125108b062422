#include "SupervisorConfig.h"

#include <fcntl.h>
#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ConfigDocumentRules.h"
#include "helpers/Utf8.h"
#include "helpers/Utils.h"

namespace {

// Used for the startup load: a missing file or a syntax error is logged and returns false.
bool loadJsonConfig(Json::Value& out, const char* path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        QARN_ERR("Could not open \"%s\" : %s", path, strerror(errno));
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::string errors;
    if (!Utils::parseJson(builder, in, out, errors)) {
        QARN_ERR("Reading \"%s\" was failed, config syntax error: %s", path, errors.c_str());
        return false;
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // For example, "cfg.json" gives ".", "/cfg.json" gives "/", and "/var/lib/q/cfg.json" gives
    // "/var/lib/q".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The file a path finally names, following symbolic links (the last one may
// dangle): a save replaces that file and leaves the links alone.
std::string linkTarget(const std::string& path) {
    std::string current = path;
    // Forty hops bound a long chain or a loop of links; after that, the last path reached is used.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return current;
        }
        // lstat reports the length of the link text. A zero size falls back to PATH_MAX, and one
        // extra byte lets a truncated read be detected below.
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<size_t>(n) >= buffer.size()) {
            return current;
        }
        std::string next(buffer.data(), static_cast<size_t>(n));
        // A relative link is resolved against the link's own directory; for example, /etc/a ->
        // b.json gives /etc/b.json.
        current = next[0] == '/' ? next : directoryOf(current) + "/" + next;
    }
    return current;
}

// Writes a temporary file beside the file `path` names, flushes it to disk
// and renames it over that file, so that a crash never leaves a truncated file
// behind. The temporary file is created exclusively under a fresh name (a link
// planted at a predictable name cannot redirect the write); it takes the
// replaced file's mode and, as far as allowed, its owner.
bool saveJsonConfig(const Json::Value& value, const char* path, std::string* error = nullptr) {
    const std::string text = qarnToString(value);
    const std::string target = linkTarget(path);
    // mkostemp replaces XXXXXX in place with a unique suffix, so tmpPath is passed as a writable
    // buffer.
    std::string tmpPath = target + ".tmp.XXXXXX";
    int fd = ::mkostemp(&tmpPath[0], O_CLOEXEC);
    if (fd < 0) {
        const char* reason = strerror(errno);
        QARN_ERR("Could not open \"%s\" : %s", path, reason);
        if (error) {
            *error = std::string("Could not open \"") + path + "\" : " + reason;
        }
        return false;
    }
    struct stat existing;
    bool ok = true;
    // The replacement takes the old file's permission bits and owner. A chown refused with EPERM
    // is tolerated; any other failure aborts. A new file gets mode 0644.
    if (::stat(target.c_str(), &existing) == 0) {
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
        if (ok && ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
            ok = false;
        }
    } else {
        ok = ::fchmod(fd, 0644) == 0;
    }
    // fsync runs before the rename so the data is on disk. errno is saved because close may
    // overwrite it.
    ok = ok && Utils::writeAll(fd, text) && ::fsync(fd) == 0;
    int savedErrno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(tmpPath.c_str(), target.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(tmpPath.c_str());
        const char* reason = strerror(savedErrno);
        QARN_ERR("Writing to \"%s\" was failed : %s", path, reason);
        if (error) {
            *error = std::string("Writing to \"") + path + "\" was failed : " + reason;
        }
        return false;
    }
    // Make the rename itself durable.
    int dirFd = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Keeps the bytes of a file that could not be loaded as "<file>.bad" (an older
// one is replaced) before a save replaces them.
bool keepAside(const std::string& path, std::string* error) {
    const std::string target = linkTarget(path);
    const std::string badPath = target + ".bad";
    ::unlink(badPath.c_str());
    // A hard link keeps the old bytes without moving the file. If linking fails, rename moves them
    // instead, and the save stops only if both fail.
    if (::link(target.c_str(), badPath.c_str()) != 0 && ::rename(target.c_str(), badPath.c_str()) != 0) {
        const char* reason = strerror(errno);
        QARN_ERR("Config \"%s\" could not be loaded and cannot be kept aside as \"%s\" : %s", path.c_str(),
                 badPath.c_str(), reason);
        if (error) {
            *error = "Config \"" + path + "\" could not be loaded and cannot be kept aside as \"" + badPath +
                     "\" : " + reason;
        }
        return false;
    }
    QARN_ERR("Config \"%s\" could not be loaded, its content is kept as \"%s\"", path.c_str(),
             badPath.c_str());
    return true;
}

}  // namespace

SupervisorConfig::SupervisorConfig(const std::string& filePath) : _filePath(filePath) {
    QarnWriteLock lock(_mutex);  // uncontended: for the analysis, which follows noteLoad()
    Json::Value loaded;
    if (loadJsonConfig(loaded, _filePath.c_str())) {
        _rootJson = loaded;
        _lastMd5Hash = qarnGetMd5String(_rootJson);
        QARN_INF("Config \"%s\" was successful accepted (md5=%s)", _filePath.c_str(), _lastMd5Hash.c_str());
    } else {
        // Nothing is assigned on failure, and retrieve skips the _old backup while _lastMd5Hash is
        // empty.
        noteLoad(false);
    }
}

void SupervisorConfig::noteLoad(bool loaded) {
    // Not there at all is a first start; anything else holds the operator's bytes.
    struct stat st;
    // The file is kept aside only when the load failed and a regular file exists; a missing path
    // or a directory gives false.
    _keepAside = !loaded && ::stat(_filePath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SupervisorConfig::retrieve(const Json::Value& newConfig, const std::string& md5Hash,
                                std::string* error) {
    bool backupWritten = false;
    // The backup is tried only when a previous document was loaded or stored. Its failure is
    // logged but does not stop the save.
    const std::string backupPath = _filePath + "_old";
    if (!_lastMd5Hash.empty()) {
        backupWritten = saveJsonConfig(_rootJson, backupPath.c_str());
        if (!backupWritten) {
            QARN_ERR("Backup config file finished failure (md5=%s)", _lastMd5Hash.c_str());
        }
    }
    if (_keepAside) {
        if (!keepAside(_filePath, error)) {
            return false;
        }
        // Cleared once the bytes are kept, so a later save does not replace the .bad copy with an
        // accepted file.
        _keepAside = false;
    }
    if (!saveJsonConfig(newConfig, _filePath.c_str(), error)) {
        return false;
    }
    QARN_INF("Config (md5=%s) was written to \"%s\"", md5Hash.c_str(), _filePath.c_str());
    if (backupWritten) {
        QARN_INF("Backup config (md5=%s) was written to \"%s\"", _lastMd5Hash.c_str(), backupPath.c_str());
    }
    // Memory follows the file only after a successful write, so a failed save leaves _rootJson and
    // _lastMd5Hash unchanged.
    _rootJson = newConfig;
    _lastMd5Hash = md5Hash;
    QARN_INF("New config has been applied (md5=%s)", _lastMd5Hash.c_str());
    return true;
}

SupervisorConfig::StoreResult SupervisorConfig::store(const Json::Value& document,
                                                      const std::string* baseHash) {
    StoreResult result;
    result.previousHash = _lastMd5Hash;
    // A save built on a different hash is refused as Conflict before _applied is touched.
    if (baseHash != nullptr && *baseHash != _lastMd5Hash) {
        QARN_WRN("New config was made from another version (base md5=%s, current md5=%s), not stored",
                 baseHash->c_str(), _lastMd5Hash.c_str());
        result.outcome = StoreResult::Conflict;
        return result;
    }
    const std::string newHash = qarnGetMd5String(document);
    // _applied is set before the write and cleared only for NotStored, so Unchanged also counts as
    // applied.
    _applied = true;
    if (result.previousHash == newHash) {
        QARN_WRN("New config is the same as current one (md5=%s)", newHash.c_str());
        result.outcome = StoreResult::Unchanged;
    } else if (retrieve(document, newHash, &result.error)) {
        result.outcome = StoreResult::Stored;
    } else {
        _applied = false;
        result.outcome = StoreResult::NotStored;
    }
    return result;
}

SupervisorConfig::StoreResult SupervisorConfig::reloadFile() {
    StoreResult result;
    result.previousHash = _lastMd5Hash;
    result.outcome = StoreResult::Refused;
    std::string text;
    {
        std::ifstream in(_filePath, std::ios::binary);
        if (!in.is_open()) {
            result.error = std::string("Could not open \"") + _filePath + "\" : " + strerror(errno);
        } else {
            std::ostringstream content;
            content << in.rdbuf();
            text = content.str();
        }
    }
    Json::Value document;
    std::string parseError;
    // The checks run in order and stop at the first failure: open, syntax, UTF-8, then the
    // document rules a save also applies.
    if (!result.error.empty()) {
        QARN_ERR("%s", result.error.c_str());
    } else if (!ConfigDocumentRules::parse(text, document, parseError)) {
        QARN_ERR("Reading \"%s\" was failed, config syntax error: %s", _filePath.c_str(), parseError.c_str());
        result.error = "config syntax error";
    } else if (!Utf8::isValid(text)) {
        // firstInvalid names the JSON field holding the bad bytes; if it finds none, the whole
        // "config" is named.
        std::string field = Utf8::firstInvalid(document, "config");
        result.error = "Invalid UTF-8 in \"" + (field.empty() ? std::string("config") : field) + "\"";
    } else {
        result.error = ConfigDocumentRules::refusal(document);
    }
    // What is on disk now is what the operator wrote; whether a later save
    // keeps it aside follows whether it could be taken.
    noteLoad(result.error.empty());
    if (!result.error.empty()) {
        QARN_ERR("Config \"%s\" was not applied: %s", _filePath.c_str(), result.error.c_str());
        _lastReloadFailed = true;
        return result;
    }
    // Passes no base hash, so a reload never conflicts; a file whose md5 matches the current
    // document comes back Unchanged.
    result = store(document);
    if (result.outcome == StoreResult::NotStored) {
        QARN_ERR("Config \"%s\" was not applied: it cannot be written back (%s)", _filePath.c_str(),
                 result.error.c_str());
    }
    _lastReloadFailed = result.outcome == StoreResult::NotStored;
    return result;
}
