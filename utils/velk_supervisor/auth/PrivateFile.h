// Files that hold secrets (account digests, session tokens): created with mode
// 0600, replaced atomically, never reached through a symbolic link.
#pragma once

#include <string>

namespace PrivateFile {

// Opens `directory` (close-on-exec) after checking the whole path: no component
// may be a symbolic link that someone other than root or this user owns, every
// component must be owned by root or this user and not writable by others
// (unless it is root's sticky directory, like /tmp), and `directory` itself
// must belong to this user and be writable by it alone. Returns the descriptor,
// or -1 with the reason in `error`.
int openSecureDirectory(const std::string& directory, std::string& error);

// Replaces `name` in the directory by `content` through a temporary file;
// on failure errno says why.
bool writeAt(int directoryFd, const std::string& name, const std::string& content);
// Reads `name`, refusing symbolic links, anything but a regular file and files
// of other owners. On failure `refusal`, when given, is empty for a missing file
// and otherwise says why the file was not read.
bool readAt(int directoryFd, const std::string& name, std::string& content, std::string* refusal = nullptr);

}  // namespace PrivateFile
