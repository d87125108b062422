/*
 * Keeps the run file as one line of three numbers, e.g. "1234 2 0\n" from toText, which read
 * parses back. write replaces the file through a ".new" file beside it, so a reader sees either
 * the old line or the new one. defaultPath creates the missing folders first.
 */
#include "handover/RunFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "StatePaths.h"

namespace RunFile {

std::string defaultPath() {
    const std::string folder = StatePaths::resolve(StatePaths::kRunDir);
    // Makes every prefix ending before a slash, skipping the leading one; for "/a/b/" that is
    // "/a", then "/a/b". Errors, such as an existing folder, are ignored.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0755);
    }
    return folder + kFileName;
}

std::string toText(const RunFileState& state) {
    return std::to_string(state.pid) + " " + std::to_string(state.handovers) + " " +
           std::to_string(state.failures) + "\n";
}

bool write(const std::string& path, const RunFileState& state) {
    const std::string temporary = path + ".new";
    const std::string text = toText(state);
    // O_NOFOLLOW refuses a symlink at the temporary name; O_TRUNC clears a leftover from an
    // earlier failure.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // rename swaps the whole file in at once; on any failure the temporary is removed.
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool read(const std::string& path, RunFileState& state) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    std::istringstream fields(line);
    RunFileState read;
    // Text after the third number is ignored; a pid of zero or below is refused.
    if (!(fields >> read.pid >> read.handovers >> read.failures) || read.pid <= 0) {
        return false;
    }
    // `state` is changed only on success.
    state = read;
    return true;
}

}  // namespace RunFile
