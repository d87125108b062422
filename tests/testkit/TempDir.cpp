/*
 * Creates a uniquely named folder from a prefix and deletes it recursively on destruction.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testkit {

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and falls back to /tmp.
    const std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, null-terminated copy.
    if (!mkdtemp(buffer.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    _path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Removal errors are ignored, so the destructor never throws.
    std::filesystem::remove_all(_path, ignored);
}

}  // namespace testkit
