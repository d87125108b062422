// The processing chain an engine serves: its id, inputs, outputs and the input now playing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VelkProcessorInput.h"
#include "VelkProcessorOutput.h"

class VelkProcessorCurrentState {
public:
    // Throws std::out_of_range when currentInputIndex does not name an input.
    const VelkProcessorInput& currentInput() const { return inputs.at(currentInputIndex); }

    std::string processorId;  // prefixes the engine's log lines when not empty
    int32_t instanceIndex = 0;
    int32_t generation = 0;
    std::vector<VelkProcessorInput> inputs;
    std::vector<VelkProcessorOutput> outputs;
    size_t currentInputIndex = 0;
    bool restarted = false;
    bool reconfigured = false;
    std::string deinterlaceMode;  // "weave", "bob", "adaptive"; anything else: not set
};
