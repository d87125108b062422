// The operator's web console: static files kept in web/console/ and compiled
// into the program at build time (EmbedConsole.cmake), so it needs no install
// path.
#pragma once

#include <cstddef>
#include <string>

struct ConsoleFile {
    const char* name;  // file name, e.g. "index.html"
    const char* data;
    size_t size;
};

// The file of that name, or null.
const ConsoleFile* findConsoleFile(const std::string& name);
