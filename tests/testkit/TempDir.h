// A fresh private folder below $TMPDIR (else /tmp), removed with everything in it at destruction.
#pragma once

#include <string>

namespace testkit {

class TempDir {
public:
    // `prefix` starts the folder's name; throws std::runtime_error when no folder can be made.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

}  // namespace testkit
