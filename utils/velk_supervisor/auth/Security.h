// The accounts that may log in to the management API, ordered by id, kept in
// "users.json" of the given directory (mode 0600, rewritten after every
// change). The file is read and written only when the directory and the path
// to it cannot be changed by other users and the file is no symbolic link;
// otherwise the default account lives in memory only. A missing file installs
// the default account; a damaged one is first kept aside as "users.json.bad".
// No lock of its own: the web API serialises its callers.
#pragma once

#include <json/json.h>

#include <istream>
#include <map>
#include <string>

#include "auth/UserEntity.h"

class Security {
public:
    static constexpr const char* kDefaultLogin = "admin";
    static constexpr const char* kDefaultPassword = "plumo";
    // Overrides the default account's password (set it: the built-in one is public).
    static constexpr const char* kDefaultPasswordVariable = "VELK_SV_DEFAULT_PASSWORD";

    // `directory` ends with a slash. `defaultPassword` is what the default account gets.
    explicit Security(const std::string& directory, const std::string& defaultPassword = kDefaultPassword);
    ~Security();
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;

    // The environment's default password, or the built-in one.
    static std::string defaultPasswordFromEnvironment();

    // False when the file cannot be written (or must not be: memory only);
    // `error`, when given, then says why.
    bool writeConfig(std::string* error = nullptr);
    // Replaces every account by the default one and writes the file. Always true.
    bool setDefaultConfig();
    // Adds the accounts read from `in`; false (logged) at the first invalid part.
    bool parseConfig(std::istream& in);
    void printUsersInfo();

    bool authUser(const std::string& login, const std::string& password);
    // The first matching account, or id -1 with the login and the password's digest.
    UserEntity getUserEntity(const std::string& login, const std::string& password);
    // [{"id", "login"}...] in id order; digests are never sent.
    Json::Value getUsersJson() const;
    bool isExists(const std::string& login) const;
    // id -1 adds an account under the smallest free id; another id changes the
    // password of that account when the login matches. The change is written
    // to the file at once; when that fails, the accounts stay as the file has
    // them, `notStored` (when given) gets the reason and the result is false.
    bool setUser(int id, const std::string& login, const std::string& password,
                 std::string* notStored = nullptr);
    // Never removes the last account. Written at once, as setUser.
    bool removeUser(int id, std::string* notStored = nullptr);

    const std::map<int, UserEntity>& users() const { return _users; }
    const std::string& configPath() const { return _configPath; }

private:
    void installDefaultAccount();
    // Writes the file after a change; an error is logged and given in `error`.
    bool persist(std::string* error = nullptr);
    // Keeps the change to `before` when it reached the file, else restores it.
    bool commit(std::map<int, UserEntity> before, std::string* notStored);
    const UserEntity* findMatch(const std::string& login, const std::string& passHash) const;

    std::map<int, UserEntity> _users;
    std::string _directory;
    std::string _configPath;
    std::string _defaultPassword;
    bool _memoryOnly = false;  // the file could not be trusted: never written
};
