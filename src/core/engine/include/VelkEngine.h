// The engine interface between the transcoder and an engine plug-in. The virtual slot order and the
// layout of Config are part of the host/plug-in interface. The host serialises calls on one engine.
#pragma once

#include <memory>
#include <vector>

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
    // Appended to the slots above, which keep their order.
    // The processor's source changes (another input, or the same one with another codec): the engine
    // delivers what it still decodes of the old source, then takes the next packets, from a key packet,
    // as `input`'s; its encoders and their outputs go on. False: it cannot, the host makes a new engine.
    virtual bool changeSource(const VelkProcessorInput& input) {
        (void)input;
        return false;
    }
    // New settings for the same outputs (same names, same order): every output whose settings changed has
    // its encoder drained and made again at the next picture, while decoding goes on. False: it cannot,
    // the host makes a new engine.
    virtual bool reconfigureOutputs(const std::vector<VelkProcessorOutput>& outputs) {
        (void)outputs;
        return false;
    }

    const Config& config() const { return _config; }

protected:
    Config _config;
};
