// The exact bytes written for one request, and what happens after them.
#pragma once

#include <functional>
#include <string>

struct HttpAnswer {
    std::string bytes;
    bool close = false;                // close the connection once the bytes are out
    std::function<void()> afterWrite;  // runs on the listener thread after the write
};
