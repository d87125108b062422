// The engine interface between the transcoder and an engine plug-in. The virtual slot order and the
// layout of Config are part of the host/plug-in interface. The host serialises calls on one engine.
#pragma once

#include <memory>

#include "QarnMediaPacket.h"
#include "VelkEngineSink.h"
#include "VelkProcessorCurrentState.h"

class VelkEngine {
public:
    class Config {
    public:
        VelkEngineSink* sink = nullptr;  // not owned; must outlive the engine
        VelkProcessorCurrentState state;
    };

    explicit VelkEngine(const Config& config) : _config(config) {}
    virtual ~VelkEngine() {}

    virtual int getType() const = 0;
    virtual bool needRecreateAfterReconfiguring() const = 0;
    // Decodes one packet of the current input's video stream; encoded packets leave through the sink.
    virtual void pushPacket(std::shared_ptr<const QarnMediaPacket> packet) = 0;
    virtual void shutdown() {}

    const Config& config() const { return _config; }

protected:
    Config _config;
};
