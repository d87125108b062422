// A tagged byte blob attached to a stream (for example a transport-stream descriptor).
// The engine only copies it.
#pragma once

#include <cstdint>
#include <vector>

class QarnMediaDescriptor {
public:
    int32_t tag = 0;
    std::vector<uint8_t> data;
};
