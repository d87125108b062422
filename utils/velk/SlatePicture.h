// The picture a processor's outputs carry when no source delivers: a colour, or an image fitted to
// the size (kept in proportion, the rest black), encoded once as a short H.264 stream of key pictures
// that the engine decodes like any source. Feeding them in turn gives the slate at any rate.
#pragma once

#include <string>
#include <vector>

#include "VelkConfig.h"
#include "VelkProcessorInput.h"

class SlatePicture {
public:
    // Makes the pictures at `width` x `height`. An image that cannot be read gives a black slate and
    // `error` names why; false only when nothing could be encoded.
    bool make(const VelkSlateConfig& slate, int width, int height, const QarnRational& frameRate,
              std::string& error);

    // The stream as the engine is told about it (time base 1/90000).
    const VelkProcessorInput& input() const { return _input; }
    // Key pictures, each complete with its parameter sets, to be fed in turn.
    const std::vector<std::vector<uint8_t>>& pictures() const { return _pictures; }

private:
    VelkProcessorInput _input;
    std::vector<std::vector<uint8_t>> _pictures;
};
