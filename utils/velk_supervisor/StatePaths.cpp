/*
 * Prefixes the fixed state paths with a root directory that is read from the environment once, on
 * first use.
 */
#include "StatePaths.h"

#include <cstdlib>

namespace StatePaths {

const std::string& rootPrefix() {
    static const std::string prefix = [] {
        const char* value = getenv(kRootPrefixVariable);
        std::string result = value ? value : "";
        // For example, "/srv/t//" becomes "/srv/t", so resolve("/run/qarn/") gives
        // "/srv/t/run/qarn/".
        while (!result.empty() && result.back() == '/') {
            result.pop_back();
        }
        return result;
    }();
    return prefix;
}

std::string resolve(const char* path) {
    return rootPrefix() + path;
}

}  // namespace StatePaths
