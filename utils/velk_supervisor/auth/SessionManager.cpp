/*
 * Keeps sessions in a map from token to Session. The file sessions.json is loaded at construction,
 * and rewritten at construction, on save(), at destruction and right after account-driven endings.
 * Each file access reopens the directory through PrivateFile::openSecureDirectory and closes it
 * again, so an unusable directory just leaves the map in memory, with the reason logged once.
 * newSession, updateSession, deleteSession and save first drop sessions past
 * Session::kLifetimeSeconds. newSession keeps each account under its limit by ending that
 * account's least recently used session.
 */
#include "auth/SessionManager.h"

#include <qarn/QarnLogger.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "auth/PrivateFile.h"
#include "helpers/CompactJson.h"
#include "helpers/Utils.h"

namespace {

const char* const kFileName = "sessions.json";
const char* const kUserKey = "user";

}  // namespace

SessionManager::SessionManager(const std::string& directory, size_t maxSessionsPerAccount)
    : _directory(directory),
      _configPath(directory + kFileName),
      _maxSessionsPerAccount(maxSessionsPerAccount) {
    // load() adds to the empty map; save() then drops expired sessions and writes the file, so a
    // file that load could not use is replaced by whatever load added.
    load();
    save();
}

SessionManager::~SessionManager() {
    save();
}

int SessionManager::openDirectory() {
    std::string error;
    int fd = PrivateFile::openSecureDirectory(_directory, error);
    // _unsafeReported limits logging to the first failure; later failures return -1 silently.
    if (fd < 0 && !_unsafeReported) {
        _unsafeReported = true;
        QARN_ERR("Session directory %s cannot be trusted (%s): sessions are kept in memory only",
                 _directory.c_str(), error.c_str());
    }
    return fd;
}

bool SessionManager::load() {
    int dirFd = openDirectory();
    if (dirFd < 0) {
        return false;
    }
    std::string text;
    // No refusal is asked for: a missing, refused or unreadable file all just return false.
    bool read = PrivateFile::readAt(dirFd, kFileName, text);
    close(dirFd);
    if (!read) {
        return false;
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    if (!Utils::parseJson(builder, in, root, errors) || !root.isArray()) {
        return false;
    }
    // fromJson may have added sessions before reaching a bad element; those stay in the map.
    if (!fromJson(root)) {
        return false;
    }
    QARN_INF("Session info has been successfully loaded");
    return true;
}

bool SessionManager::fromJson(const Json::Value& root) {
    if (!root.isArray()) {
        return false;
    }
    for (const Json::Value& element : root) {
        // Sessions stored before they named their account have no "user".
        if (!element.isObject() || !element["token"].isString() || !element["time"].isNumeric() ||
            !(element[kUserKey].isNull() || element[kUserKey].isInt())) {
            return false;
        }
        int64_t time;
        try {
            // asInt64 can throw for a numeric time it cannot represent, and the exception rejects
            // the element.
            time = element["time"].asInt64();
        } catch (const Json::Exception&) {
            return false;
        }
        int userId = element[kUserKey].isNull() ? Session::kNoUser : element[kUserKey].asInt();
        Session session(element["token"].asString(), NSTime(time), element["data"], userId);
        // A repeated token replaces the earlier session.
        _sessions[session.token] = session;
    }
    return true;
}

Json::Value SessionManager::toJson() const {
    Json::Value root(Json::arrayValue);
    for (const auto& item : _sessions) {
        Json::Value element(Json::objectValue);
        element["data"] = item.second.data;
        element["time"] = static_cast<Json::Int64>(item.second.time.toInt64());
        element["token"] = item.second.token;
        // kNoUser is stored as an absent "user" key, which fromJson reads back as kNoUser.
        if (item.second.userId != Session::kNoUser) {
            element[kUserKey] = item.second.userId;
        }
        root.append(element);
    }
    return root;
}

bool SessionManager::save() {
    // Expired sessions are dropped before logging and writing, so neither shows them.
    removeExpiredSessions();
    printSessions();
    return writeFile();
}

bool SessionManager::writeFile() {
    int dirFd = openDirectory();
    if (dirFd < 0) {
        return false;
    }
    bool ok = PrivateFile::writeAt(dirFd, kFileName, qarnToCompactString(toJson()));
    close(dirFd);
    return ok;
}

void SessionManager::removeExpiredSessions() {
    // One instant for the whole sweep, so every session is judged against the same time.
    NSTime now = NSTime::now();
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        if (it->second.isValidAt(now)) {
            ++it;
        } else {
            it = _sessions.erase(it);
        }
    }
}

Session SessionManager::newSession(const UserEntity& user) {
    removeExpiredSessions();
    // At the limit, the account's least recently used session makes room.
    size_t count = 0;
    auto oldest = _sessions.end();
    for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
        if (it->second.userId == user.id) {
            ++count;
            if (oldest == _sessions.end() || it->second.time < oldest->second.time) {
                oldest = it;
            }
        }
    }
    // With a limit of 64 and 64 sessions, one is ended and the new one brings the count back to
    // 64. With a limit of 0, no session of the account exists, oldest stays end(), and nothing is
    // ended.
    if (count >= _maxSessionsPerAccount && oldest != _sessions.end()) {
        QARN_INF("Session limit of account %d reached: session %s ended", user.id,
                 tokenForLog(oldest->first).c_str());
        _sessions.erase(oldest);
    }
    // randomToken throws if no random bytes can be obtained. The new session is only in memory
    // until the next write.
    Session session(randomToken(), NSTime::now(), Json::Value(), user.id);
    _sessions[session.token] = session;
    return session;
}

bool SessionManager::updateSession(const std::string& token) {
    removeExpiredSessions();
    auto it = _sessions.find(token);
    if (it == _sessions.end()) {
        return false;
    }
    // Refreshing pushes expiry to one lifetime from now.
    it->second.time = NSTime::now();
    return true;
}

Session SessionManager::getSession(const std::string& token) const {
    auto it = _sessions.find(token);
    // Nothing is swept here; a default Session has an empty token, so isValid() on it is false.
    return it == _sessions.end() ? Session() : it->second;
}

void SessionManager::deleteSession(const std::string& token) {
    removeExpiredSessions();
    _sessions.erase(token);
}

size_t SessionManager::endSessionsOf(int userId, const std::string& keepToken) {
    size_t ended = 0;
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        // Sessions of kNoUser count as this account's, since they may belong to it.
        bool ofAccount = it->second.userId == userId || it->second.userId == Session::kNoUser;
        if (ofAccount && it->first != keepToken) {
            it = _sessions.erase(it);
            ++ended;
        } else {
            ++it;
        }
    }
    if (ended > 0) {
        QARN_INF("%zu session(s) of account %d ended", ended, userId);
        // writeFile rather than save, so expired sessions are not swept here.
        writeFile();
    }
    return ended;
}

void SessionManager::keepSessionsOf(const std::map<int, UserEntity>& accounts) {
    bool ended = false;
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        // Sessions of kNoUser stay, because their account is unknown.
        if (it->second.userId != Session::kNoUser && accounts.count(it->second.userId) == 0) {
            it = _sessions.erase(it);
            ended = true;
        } else {
            ++it;
        }
    }
    if (ended) {
        writeFile();
    }
}

void SessionManager::printSessions() const {
    for (const auto& item : _sessions) {
        QARN_INF("%s %s", tokenForLog(item.first).c_str(),
                 item.second.time.toString("%Y-%m-%d %H:%M:%S").c_str());
    }
}

std::string SessionManager::randomToken() {
    // 16 bytes give 32 hexadecimal digits.
    unsigned char bytes[16];
    size_t done = 0;
    while (done < sizeof bytes) {
        // getrandom may return fewer bytes than asked, so the loop continues from done. EINTR is
        // retried, and any other error throws.
        ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("No random source for session tokens");
        }
        done += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High nibble first: the byte 0xa5 gives "a5".
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

std::string SessionManager::tokenForLog(const std::string& token) {
    // A token longer than 6 characters shows its first 6 followed by "..."; a shorter one is shown
    // whole.
    return token.size() > 6 ? token.substr(0, 6) + "..." : token;
}
