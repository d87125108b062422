/*
 * The constructor reads the first line of the file. setIdentity checks the new text and rewrites
 * the file through save, and the destructor saves once more.
 */
#include "info/Identity.h"

#include <regex.h>

#include <fstream>
#include <vector>

#include "helpers/NSRegExp.h"

Identity::Identity(const std::string& directory) : _filePath(directory + "identity") {
    std::ifstream in(_filePath);
    if (in) {
        std::getline(in, _identity);
    }
}

Identity::~Identity() {
    save();
}

bool Identity::save() {
    std::ofstream out(_filePath, std::ios::binary | std::ios::trunc);
    out << _identity;
    out.flush();
    return out.good();
}

bool Identity::setIdentity(const std::string& identity) {
    // An unchanged text returns false without writing.
    if (identity == _identity) {
        return false;
    }
    // The pattern matches somewhere in any text; only a match of the whole text counts.
    NSRegExp pattern("[a-zA-Z0-9]{0,64}", REG_EXTENDED);
    std::vector<std::string> groups;
    // Only the leftmost match counts, so "ab-c" matches only "ab" and is refused; "" matches
    // itself.
    if (!pattern.match(identity, groups) || groups.empty() || groups[0] != identity) {
        return false;
    }
    _identity = identity;
    return save();
}
