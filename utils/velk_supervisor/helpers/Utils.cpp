/*
 * Thin wrappers that turn failures into false rather than errors or exceptions.
 */
#include "helpers/Utils.h"

#include <qarn/QarnJson.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace Utils {

bool executeShellCommand(const std::string& command) {
    // system returns -1 only when no shell could be started.
    return system(command.c_str()) != -1;
}

std::string calcMd5String(const std::string& text) {
    // Forwards to the global function of the same name.
    return ::calcMd5String(text);
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A short write only advances `done`, and the loop writes the rest.
        done += static_cast<size_t>(n);
    }
    return true;
}

bool parseJson(const Json::CharReaderBuilder& builder, std::istream& in, Json::Value& out,
               std::string& errors) {
    try {
        return Json::parseFromStream(builder, in, &out, &errors);
    } catch (const Json::Exception& e) {
        errors = e.what();
        return false;
    }
}

}  // namespace Utils
