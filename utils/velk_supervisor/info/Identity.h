// The appliance's identity text, kept in "identity" of the given directory
// (the text alone, no line break). Written on every accepted change and at
// destruction. No lock of its own: the web API serialises its callers.
#pragma once

#include <string>

class Identity {
public:
    // `directory` ends with a slash.
    explicit Identity(const std::string& directory);
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    std::string getIdentityString() const { return _identity; }
    bool save();
    // Accepts 0 to 64 letters and digits that differ from the current text;
    // returns whether the new text was stored and written.
    bool setIdentity(const std::string& identity);

private:
    std::string _filePath;
    std::string _identity;
};
