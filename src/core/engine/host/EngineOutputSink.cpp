/*
 * Hands each encoded packet to the handler routed for its output's name; a missing route or a null
 * packet is logged and makes the sink unhealthy.
 */
#include "EngineOutputSink.h"

#include <qarn/QarnLogger.h>

void EngineOutputSink::onEncodedPacket(std::shared_ptr<const QarnMediaPacket> packet,
                                       const VelkProcessorOutput& output) {
    const auto found = _routes.find(output.outputName);
    if (found == _routes.end() || packet == nullptr) {
        QARN_ERR("%s: packet for unknown output \"%s\"", _owner.c_str(), output.outputName.c_str());
        // Nothing in the class sets the flag back to true.
        _healthy = false;
        return;
    }
    found->second(*packet, output);
}
