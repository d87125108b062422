/*
 * Checks instance names. A name must be 1 to 200 ASCII letters, digits, "_" or "-" and must not
 * start with a digit, and within one array each name must be new.
 */
#include "process/InstanceNames.h"

namespace {
constexpr size_t kMaxNameLength = 200;

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool isValidInstanceName(const std::string& name) {
    // Example: "9cam" fails on its first character, while "cam-9" passes.
    if (name.empty() || name.size() > kMaxNameLength || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    for (char c : name) {
        if (!isNameCharacter(c)) {
            return false;
        }
    }
    return true;
}

std::string instanceNameProblem(const Json::Value& element, unsigned index, std::set<std::string>& seen,
                                std::string& name) {
    name.clear();
    // The element number in messages counts from 1, so index 0 reads "(element 1)".
    const std::string where = " (element " + std::to_string(index + 1) + ")";
    if (!element.isObject()) {
        return "Instance without \"velk_name_id\"" + where;
    }
    const Json::Value& id = element["velk_name_id"];
    if (id.isNull() || !id.isConvertibleTo(Json::stringValue)) {
        return "Instance without a readable \"velk_name_id\"" + where;
    }
    name = id.asString();
    if (!isValidInstanceName(name)) {
        return "Invalid instance name \"" + name + "\"" + where +
               ": 1 to 200 ASCII letters, digits, \"_\" or \"-\", not starting with a digit";
    }
    // Only names that passed the character check are added. A second "a" at index 1 gets the
    // duplicate message ending in "(element 2)".
    if (!seen.insert(name).second) {
        return "Duplicate instance name \"" + name + "\"" + where;
    }
    return std::string();
}
