// The firmware version: the first line of the version file, read once, or
// "alpha" when the file is missing or that line is empty.
#pragma once

#include <string>

class Version {
public:
    explicit Version(const std::string& filePath);

    std::string getFirmwareVersionString() const { return _version; }

private:
    std::string _version;
};
