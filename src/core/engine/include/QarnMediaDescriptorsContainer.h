// The descriptors of one stream or program, in their original order. The engine only copies them.
#pragma once

#include <vector>

#include "QarnMediaDescriptor.h"

class QarnMediaDescriptorsContainer {
public:
    std::vector<QarnMediaDescriptor> descriptors;
};
