// The exact bytes written for one request, and what happens after them.
#pragma once

#include <functional>
#include <string>

struct HttpAnswer {
    // Hands the finished answer over, from any thread.
    using Deliver = std::function<void(HttpAnswer)>;

    std::string bytes;
    bool close = false;                // close the connection once the bytes are out
    std::function<void()> afterWrite;  // runs on the listener thread after the write
    // When set, the answer is not ready yet (bytes are empty): the listener
    // calls it once with a Deliver and serves its other clients meanwhile.
    std::function<void(Deliver)> later;
    // The request carried a valid session (its connection is an operator's).
    bool authenticated = false;
};
