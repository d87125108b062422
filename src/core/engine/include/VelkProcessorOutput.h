// One encoded output of a processing chain. The engine keeps one encoder per outputName.
#pragma once

#include <string>

#include "QarnMediaStream.h"

class VelkProcessorOutput {
public:
    std::string outputName;
    QarnMediaStream stream;
};
