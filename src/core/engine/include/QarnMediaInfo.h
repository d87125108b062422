// Description of one input container: its streams and programs. The engine only copies it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "QarnMediaProgram.h"
#include "QarnMediaStream.h"

class QarnMediaInfo {
public:
    std::string url;
    std::string formatName;
    bool live = false;
    uint64_t duration = 0;
    uint64_t bitRate = 0;
    std::vector<QarnMediaStream> streams;
    std::list<QarnMediaProgram> programs;
};
