// The host's sink of one engine: every encoded packet goes to the handler routed for its output's
// name, on the thread that pushed the packet. Routes are set before the engine is created and not
// changed while it runs; a packet for an output without a route is logged and makes the sink
// unhealthy.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "VelkEngineSink.h"

class EngineOutputSink : public VelkEngineSink {
public:
    using Handler = std::function<void(const QarnMediaPacket& packet, const VelkProcessorOutput& output)>;

    explicit EngineOutputSink(std::string owner) : _owner(std::move(owner)) {}

    // Outputs that share a name share the route.
    void route(const std::string& outputName, Handler handler) { _routes[outputName] = std::move(handler); }
    bool routed(const std::string& outputName) const { return _routes.count(outputName) != 0; }

    void onEncodedPacket(std::shared_ptr<const QarnMediaPacket> packet,
                         const VelkProcessorOutput& output) override;

    bool healthy() const { return _healthy; }

protected:
    void setUnhealthy() { _healthy = false; }

private:
    const std::string _owner;  // names the program in its log lines
    std::map<std::string, Handler> _routes;
    bool _healthy = true;
};
