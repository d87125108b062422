// Receives an engine's encoded packets. Implemented by the transcoder; called on the thread that
// called VelkEngine::pushPacket, before that call returns.
#pragma once

#include <memory>

#include "QarnMediaPacket.h"
#include "VelkProcessorOutput.h"

class VelkEngineSink {
public:
    virtual ~VelkEngineSink() {}
    // `output` is the entry of the engine's state.outputs the packet belongs to.
    virtual void onEncodedPacket(std::shared_ptr<const QarnMediaPacket> packet,
                                 const VelkProcessorOutput& output) = 0;
};
