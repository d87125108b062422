/*
 * Only the constructor sets the text; the file is never read again.
 */
#include "info/Version.h"

#include <fstream>

Version::Version(const std::string& filePath) {
    std::ifstream in(filePath);
    if (in) {
        std::getline(in, _version);
    }
    if (_version.empty()) {
        _version = "alpha";
    }
}
