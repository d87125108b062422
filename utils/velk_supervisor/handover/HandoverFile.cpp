/*
 * Writes and reads the hand-over file with POSIX calls. write() puts the compact text into a side
 * file, syncs it, renames it over the target and syncs the folder, so a reader finds either the
 * old file or the complete new one. take() reads the whole file, removes it once it is opened, and
 * accepts it only as a JSON object with the expected format name and version. Failures come back
 * as text with the system's reason.
 */
#include "handover/HandoverFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "StatePaths.h"
#include "helpers/CompactJson.h"

namespace HandoverFile {

namespace {

std::string systemError(const char* what, const std::string& path) {
    return std::string(what) + " \"" + path + "\": " + strerror(errno);
}

// Loops over partial writes and retries after EINTR; a zero-byte write counts as a failure so the
// loop cannot spin.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string defaultPath() {
    return StatePaths::resolve(StatePaths::kVarLibDir) + kFileName;
}

std::string toText(const Json::Value& body) {
    // A body that is not an object is replaced by an empty one, so the file always has at least
    // the format and version, which overwrite any members of the same names.
    Json::Value root = body.isObject() ? body : Json::Value(Json::objectValue);
    root["format"] = kFormat;
    root["version"] = kVersion;
    return qarnToCompactString(root);
}

bool write(const std::string& path, const Json::Value& body, std::string& error) {
    const std::string temporary = path + ".new";
    // O_TRUNC reuses a side file left behind by an earlier failed write, O_NOFOLLOW refuses a
    // symbolic link at that name, and mode 0600 limits it to the owner.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = systemError("Cannot create", temporary);
        return false;
    }
    // Synced before the rename, so the name never points at a file whose data is not yet on disk.
    const bool written = writeAll(fd, toText(body)) && fsync(fd) == 0;
    if (!written) {
        error = systemError("Cannot write", temporary);
    }
    // A failed close after a good write still fails the whole write; when the write already
    // failed, its error text is kept.
    if (close(fd) != 0 && written) {
        error = systemError("Cannot write", temporary);
        unlink(temporary.c_str());
        return false;
    }
    if (!written) {
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError("Cannot rename to", path);
        unlink(temporary.c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    // Example: "/var/lib/x.json" gives "/var/lib", "/x.json" gives "/", and "x.json" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        // Makes the rename itself durable; a failure here is not reported, because the file is
        // already in place.
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool take(const std::string& path, Json::Value& body, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = systemError("Cannot open", path);
        return false;
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = systemError("Cannot read", path);
            close(fd);
            // Removed even when reading fails, so a broken file is not read again.
            unlink(path.c_str());
            return false;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // Read once: a later start must never take the same processes again.
    unlink(path.c_str());

    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::string errors;
    std::istringstream in(text);
    // The parser's own message is dropped; a parse failure and a root that is not an object both
    // read as damaged.
    if (!Json::parseFromStream(builder, in, &body, &errors) || !body.isObject()) {
        error = "\"" + path + "\" is not a hand-over file (damaged)";
        return false;
    }
    // A missing format member compares unequal, so such a file reads as another kind of file.
    if (body["format"] != kFormat) {
        error = "\"" + path + "\" is not a hand-over file";
        return false;
    }
    if (!body["version"].isInt() || body["version"].asInt() != kVersion) {
        // Example: "version": 2 gives "has format version 2, this program reads version 1".
        std::string version = qarnToCompactString(body["version"]);
        version.pop_back();  // the newline
        error = "\"" + path + "\" has format version " + version + ", this program reads version " +
                std::to_string(kVersion);
        return false;
    }
    return true;
}

}  // namespace HandoverFile
