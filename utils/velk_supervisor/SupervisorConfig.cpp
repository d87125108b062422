#include "SupervisorConfig.h"

#include <fcntl.h>
#include <qarn/QarnJson.h>
#include <qarn/QarnLogger.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "helpers/Utils.h"

namespace {

bool loadJsonConfig(Json::Value& out, const char* path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        QARN_ERR("Could not open \"%s\" : %s", path, strerror(errno));
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &out, &errors)) {
        QARN_ERR("Reading \"%s\" was failed, config syntax error: %s", path, errors.c_str());
        return false;
    }
    return true;
}

// Writes a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so that a crash never leaves a truncated file behind.
bool saveJsonConfig(const Json::Value& value, const char* path) {
    const std::string text = qarnToString(value);
    const std::string tmpPath = std::string(path) + ".tmp";
    int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        QARN_ERR("Could not open \"%s\" : %s", path, strerror(errno));
        return false;
    }
    bool ok = Utils::writeAll(fd, text) && ::fsync(fd) == 0;
    int savedErrno = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && ::rename(tmpPath.c_str(), path) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        ::unlink(tmpPath.c_str());
        QARN_ERR("Writing to \"%s\" was failed : %s", path, strerror(savedErrno));
        return false;
    }
    // Make the rename itself durable.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

SupervisorConfig::SupervisorConfig(const std::string& filePath) : _filePath(filePath) {
    Json::Value loaded;
    if (loadJsonConfig(loaded, _filePath.c_str())) {
        _rootJson = loaded;
        _lastMd5Hash = qarnGetMd5String(_rootJson);
        QARN_INF("Config \"%s\" was successful accepted (md5=%s)", _filePath.c_str(), _lastMd5Hash.c_str());
    }
}

bool SupervisorConfig::readFile(Json::Value& out) const {
    return loadJsonConfig(out, _filePath.c_str());
}

bool SupervisorConfig::retrieve(const Json::Value& newConfig, const std::string& md5Hash) {
    bool backupWritten = false;
    const std::string backupPath = _filePath + "_old";
    if (!_lastMd5Hash.empty()) {
        backupWritten = saveJsonConfig(_rootJson, backupPath.c_str());
        if (!backupWritten) {
            QARN_ERR("Backup config file finished failure (md5=%s)", _lastMd5Hash.c_str());
        }
    }
    if (!saveJsonConfig(newConfig, _filePath.c_str())) {
        return false;
    }
    QARN_INF("Config (md5=%s) was written to \"%s\"", md5Hash.c_str(), _filePath.c_str());
    if (backupWritten) {
        QARN_INF("Backup config (md5=%s) was written to \"%s\"", _lastMd5Hash.c_str(), backupPath.c_str());
    }
    _rootJson = newConfig;
    _lastMd5Hash = md5Hash;
    QARN_INF("New config has been applied (md5=%s)", _lastMd5Hash.c_str());
    return true;
}
