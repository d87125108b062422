// One program of a multi-program container. The engine only copies it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QarnMediaDescriptorsContainer.h"

class QarnMediaProgram {
public:
    int32_t programId = -1;
    std::string name;
    std::vector<int32_t> streamIndexes;
    QarnMediaDescriptorsContainer descriptors;
};
