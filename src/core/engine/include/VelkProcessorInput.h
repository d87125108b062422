// One input of a processing chain: its container, and the video stream the engine decodes.
#pragma once

#include <cstdint>

#include "QarnMediaInfo.h"
#include "QarnMediaStream.h"

class VelkProcessorInput {
public:
    QarnMediaInfo info;
    int64_t startTime = 0;
    QarnMediaStream stream;
};
