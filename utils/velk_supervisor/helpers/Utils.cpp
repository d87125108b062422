#include "helpers/Utils.h"

#include <qarn/QarnJson.h>

#include <cstdlib>

namespace Utils {

bool executeShellCommand(const std::string& command) {
    return system(command.c_str()) != -1;
}

std::string calcMd5String(const std::string& text) {
    return ::calcMd5String(text);
}

}  // namespace Utils
