// One account of the management API: the password is kept only as its MD5 digest.
#pragma once

#include <string>

class UserEntity {
public:
    UserEntity() = default;
    UserEntity(int id, std::string login, std::string passHash)
        : id(id), login(std::move(login)), passHash(std::move(passHash)) {}

    // Same login and digest; the id is ignored.
    bool weakCompare(const UserEntity& other) const {
        return login == other.login && passHash == other.passHash;
    }
    bool operator==(const UserEntity& other) const { return id == other.id && weakCompare(other); }

    int id = 0;  // -1: no account
    std::string login;
    std::string passHash;  // 32 lower-case hexadecimal digits
};
