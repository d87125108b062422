/*
 * Holds the accounts in a map by id. The map is loaded at construction from users.json through
 * PrivateFile's checked directory descriptor, and written back the same way after changes and on
 * destruction. Construction has four outcomes: an unusable directory or a refused file leaves only
 * the default account, in memory; a missing file installs and writes the default account; a
 * damaged file is copied aside before the default account replaces it; a good file is parsed into
 * _users. Passwords are kept and compared only as digests from Utils::calcMd5String. setUser and
 * removeUser go through commit(), which restores the previous map when the write fails.
 */
#include "auth/Security.h"

#include <qarn/QarnLogger.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "auth/PrivateFile.h"
#include "helpers/CompactJson.h"
#include "helpers/Utils.h"

namespace {

const char* const kFileName = "users.json";

// Equal-length digests compared without an early exit.
bool sameDigest(const std::string& a, const std::string& b) {
    // diff stays zero only when every byte pair is equal; a single differing byte sets some bit,
    // and the result is false.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace

Security::Security(const std::string& directory, const std::string& defaultPassword)
    : _directory(directory), _defaultPassword(defaultPassword) {
    QARN_DBG("Initing Security...");
    // The name is appended directly, which is why `directory` must end with a slash.
    _configPath = directory + kFileName;
    QARN_DBG("Users config path: %s", _configPath.c_str());
    std::string refusal;
    int dirFd = PrivateFile::openSecureDirectory(directory, refusal);
    std::string text;
    // readAt runs only on an opened directory. refusal then holds the directory's or the file's
    // reason, and stays empty when the file is missing.
    bool read = dirFd >= 0 && PrivateFile::readAt(dirFd, kFileName, text, &refusal);
    if (dirFd < 0) {
        QARN_ERR("Users directory %s cannot be trusted (%s): the default account is kept in memory only",
                 directory.c_str(), refusal.c_str());
        _memoryOnly = true;
    } else if (!read && !refusal.empty()) {
        QARN_ERR("Users file %s cannot be trusted (%s): the default account is kept in memory only",
                 _configPath.c_str(), refusal.c_str());
        _memoryOnly = true;
    } else if (!read) {
        // No file yet: the first start, not a fault.
        QARN_INF("No users file %s yet: it is created with the default account \"%s\"", _configPath.c_str(),
                 kDefaultLogin);
        setDefaultConfig();
    } else {
        std::istringstream in(text);
        // A failed parse may leave some accounts in _users; both branches below clear them,
        // through setDefaultConfig or through installDefaultAccount after the if.
        if (!parseConfig(in)) {
            // What the operator wrote survives the default account.
            std::string aside = std::string(kFileName) + ".bad";
            // If the copy cannot be written, memory-only mode makes sure the damaged file is never
            // overwritten.
            if (!PrivateFile::writeAt(dirFd, aside, text)) {
                QARN_ERR(
                    "Damaged users file %s could not be kept aside: the default account is kept in memory "
                    "only",
                    _configPath.c_str());
                _memoryOnly = true;
            } else {
                QARN_ERR("Damaged users file kept as %s", (directory + aside).c_str());
                QARN_WRN("Config file parse error\n Setting default config");
                setDefaultConfig();
            }
        }
    }
    if (dirFd >= 0) {
        close(dirFd);
    }
    // installDefaultAccount, not setDefaultConfig, so nothing is written in this mode.
    if (_memoryOnly) {
        installDefaultAccount();
    }
    printUsersInfo();
}

Security::~Security() {
    // In memory-only mode this returns false without touching the disk.
    writeConfig();
}

std::string Security::defaultPasswordFromEnvironment() {
    const char* value = getenv(kDefaultPasswordVariable);
    // An unset variable and an empty one both fall back to the built-in password.
    return value && *value ? value : kDefaultPassword;
}

bool Security::writeConfig(std::string* error) {
    Json::Value root(Json::arrayValue);
    for (const auto& item : _users) {
        Json::Value user(Json::objectValue);
        user["id"] = item.second.id;
        user["login"] = item.second.login;
        user["password"] = item.second.passHash;
        root.append(user);
    }
    // A file that was refused at construction is never replaced.
    if (_memoryOnly) {
        return false;
    }
    std::string refusal;
    // The directory is checked again on every write, because its owner or mode may have changed
    // since construction.
    int dirFd = PrivateFile::openSecureDirectory(_directory, refusal);
    if (dirFd < 0) {
        if (error) {
            *error = _directory + " cannot be trusted (" + refusal + ")";
        }
        return false;
    }
    bool ok = PrivateFile::writeAt(dirFd, kFileName, qarnToCompactString(root));
    if (!ok && error) {
        *error = strerror(errno);
    }
    close(dirFd);
    return ok;
}

void Security::installDefaultAccount() {
    _users.clear();
    // The default account always gets id 0 and the digest of the constructor's defaultPassword.
    _users[0] = UserEntity(0, kDefaultLogin, Utils::calcMd5String(_defaultPassword));
}

bool Security::setDefaultConfig() {
    installDefaultAccount();
    // persist only logs a failed write, so this still returns true.
    persist();
    return true;
}

bool Security::persist(std::string* error) {
    // Memory-only mode counts as success, so changes are kept in memory without an error.
    if (!_memoryOnly && !writeConfig(error)) {
        QARN_ERR("Write config error");
        return false;
    }
    return true;
}

bool Security::commit(std::map<int, UserEntity> before, std::string* notStored) {
    std::string error;
    if (persist(&error)) {
        return true;
    }
    // Memory follows the file: a password change that a restart would undo is no change.
    _users = std::move(before);
    if (notStored) {
        *notStored = "Users file " + _configPath + " could not be written: " + error;
    }
    return false;
}

bool Security::parseConfig(std::istream& in) {
    QARN_DBG("Parsing user config file");
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // !in catches a stream that had failed before parsing began.
    if (!in || !Utils::parseJson(builder, in, root, errors)) {
        QARN_ERR("Json parse error");
        return false;
    }
    if (!root.isArray()) {
        QARN_ERR("Root is not array");
        return false;
    }
    for (const Json::Value& element : root) {
        const char* error = nullptr;
        // The checks run in a fixed order and only the first failure is logged: {"id":"1"} with a
        // login and a password present reports "Id is not integral".
        if (!element.isObject()) {
            error = "Array contains not the object";
        } else if (element["id"].isNull()) {
            error = "Object contains no id";
        } else if (element["login"].isNull()) {
            error = "Object contains no login";
        } else if (element["password"].isNull()) {
            error = "Object contains no password";
        } else if (!element["id"].isInt()) {
            error = "Id is not integral";
        } else if (!element["login"].isString()) {
            error = "Login is not a string";
        } else if (!element["password"].isString()) {
            error = "Password is not a string";
        }
        if (error) {
            QARN_ERR("%s", error);
            return false;
        }
        int id = element["id"].asInt();
        // Accounts are added without clearing the map first, and a repeated id overwrites the
        // earlier one, so the last element with a given id wins.
        _users[id] = UserEntity(id, element["login"].asString(), element["password"].asString());
    }
    return true;
}

void Security::printUsersInfo() {
    // Digests stay out of the log: an MD5 of a password is as good as the password.
    QARN_INF("Users info dump:");
    for (const auto& item : _users) {
        QARN_INF("id: %d login: %s", item.second.id, item.second.login.c_str());
    }
}

const UserEntity* Security::findMatch(const std::string& login, const std::string& passHash) const {
    for (const auto& item : _users) {
        // The first account in id order whose login and digest both match is returned; logins are
        // not forced to be unique here.
        if (item.second.login == login && sameDigest(item.second.passHash, passHash)) {
            return &item.second;
        }
    }
    return nullptr;
}

bool Security::authUser(const std::string& login, const std::string& password) {
    return findMatch(login, Utils::calcMd5String(password)) != nullptr;
}

UserEntity Security::getUserEntity(const std::string& login, const std::string& password) {
    std::string passHash = Utils::calcMd5String(password);
    const UserEntity* match = findMatch(login, passHash);
    // A miss yields id -1, so callers check the id rather than a pointer.
    return match ? *match : UserEntity(-1, login, passHash);
}

Json::Value Security::getUsersJson() const {
    Json::Value result(Json::arrayValue);
    for (const auto& item : _users) {
        // passHash is left out on purpose.
        Json::Value user(Json::objectValue);
        user["id"] = item.second.id;
        user["login"] = item.second.login;
        result.append(user);
    }
    return result;
}

bool Security::isExists(const std::string& login) const {
    for (const auto& item : _users) {
        if (item.second.login == login) {
            return true;
        }
    }
    return false;
}

bool Security::setUser(int id, const std::string& login, const std::string& password,
                       std::string* notStored) {
    // The whole map is copied before any change so that commit can put it back.
    std::map<int, UserEntity> before = _users;
    if (id == -1) {
        if (login.empty() || password.empty()) {
            return false;
        }
        // The smallest free id is found by probing upward: with ids {0, 1, 3}, freeId stops at 2.
        int freeId = 0;
        while (_users.count(freeId)) {
            ++freeId;
        }
        _users[freeId] = UserEntity(freeId, login, Utils::calcMd5String(password));
    } else {
        auto it = _users.find(id);
        // A password change needs an existing id, the same login and a non-empty password; this
        // path never changes a login.
        if (it == _users.end() || it->second.login != login || password.empty()) {
            return false;
        }
        it->second.passHash = Utils::calcMd5String(password);
    }
    // On disk at once, so that a crash does not bring back an old password.
    return commit(std::move(before), notStored);
}

bool Security::removeUser(int id, std::string* notStored) {
    // Refuses id -1, an unknown id, and any removal that would leave no account; with {0} alone,
    // removeUser(0) is false.
    if (id == -1 || _users.size() <= 1 || _users.count(id) == 0) {
        return false;
    }
    std::map<int, UserEntity> before = _users;
    _users.erase(id);
    return commit(std::move(before), notStored);
}
