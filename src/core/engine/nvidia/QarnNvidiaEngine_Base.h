// What every NVIDIA engine build shares: the CUDA context it owns, the decoder (created by the first
// packet), one encoder per output name (created by the first decoded picture) and the drain at
// shutdown(). Members are destroyed encoders first, then the decoder, then the context. The host
// serialises calls.
#pragma once

#include <cuda.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QarnEngineDelivery.h"
#include "QarnNvidiaCudaContext.h"
#include "QarnNvidiaDecoder.h"
#include "QarnNvidiaEncoder.h"
#include "QarnNvidiaFatal.h"
#include "VelkEngine.h"
#include "nvenc/VelkNvEncoderCuda.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnNvidiaEngine_Base : public VelkEngine {
public:
    // Takes ownership of the context.
    QarnNvidiaEngine_Base(const VelkEngine::Config& config, CUcontext context)
        : VelkEngine(config), _cudaCtx(context, config.state.processorId) {}

    int getType() const override { return 1; }
    bool needRecreateAfterReconfiguring() const override { return false; }

    // End of stream: the decoder displays what it still holds, then every encoder gives back the
    // pictures inside its lag, all through the sink with their time stamps.
    void shutdown() override {
        if (!_decoder || !drainDecoder()) {
            return;
        }
        const std::string& processorId = _config.state.processorId;
        QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(_cudaCtx));
        QarnContextPopOnThrow popOnThrow;
        forEachEncoderOnce(
            [this](const std::shared_ptr<QarnNvidiaEncoder>& encoder, const VelkProcessorOutput& output) {
                std::vector<QARN_NVCSDK_ENGINE_NAMESPACE::QarnOutputPacket> packets;
                static_cast<QARN_NVCSDK_ENGINE_NAMESPACE::VelkNvEncoderCuda&>(*encoder).EndEncode(packets);
                deliver(encoder, output, packets);
            });
        QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
    }

    // A new source: what the old decoder still holds is encoded and delivered, then the decoder goes; the
    // next packet makes one for `input`. Encoders stay, so the outputs go on unbroken.
    bool changeSource(const VelkProcessorInput& input) override {
        if (_decoder) {
            drainDecoder();
            _decoder.reset();
        }
        VelkProcessorCurrentState& state = _config.state;
        if (state.currentInputIndex < state.inputs.size()) {
            state.inputs[state.currentInputIndex] = input;
        } else {
            state.inputs.push_back(input);
            state.currentInputIndex = state.inputs.size() - 1;
        }
        sourceChanged();
        return true;
    }

    // Outputs whose settings changed get their encoder drained (through the sink) and dropped; the next
    // picture makes a new one with the new settings. The decoder is not touched.
    bool reconfigureOutputs(const std::vector<VelkProcessorOutput>& outputs) override {
        std::vector<VelkProcessorOutput>& current = _config.state.outputs;
        if (outputs.size() != current.size()) {
            return false;
        }
        std::vector<std::string> changed;
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].outputName != current[i].outputName) {
                return false;
            }
            if (!sameEncoderSettings(outputs[i].stream, current[i].stream)) {
                changed.push_back(outputs[i].outputName);
            }
        }
        const auto isChanged = [&changed](const std::string& name) {
            return std::find(changed.begin(), changed.end(), name) != changed.end();
        };
        if (!changed.empty() && !_encoders.empty()) {
            const std::string& processorId = _config.state.processorId;
            QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(_cudaCtx));
            {
                QarnContextPopOnThrow popOnThrow;
                forEachEncoderOnce([&](const std::shared_ptr<QarnNvidiaEncoder>& encoder,
                                       const VelkProcessorOutput& output) {
                    if (isChanged(output.outputName)) {
                        std::vector<QARN_NVCSDK_ENGINE_NAMESPACE::QarnOutputPacket> packets;
                        static_cast<QARN_NVCSDK_ENGINE_NAMESPACE::VelkNvEncoderCuda&>(*encoder).EndEncode(
                            packets);
                        deliver(encoder, output, packets);
                    }
                });
            }
            QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
            for (const std::string& name : changed) {
                const auto found = _encoders.find(name);
                if (found != _encoders.end()) {
                    if (found->second) {
                        encoderDropped(found->second);
                    }
                    _encoders.erase(found);
                }
            }
        }
        current = outputs;
        return true;
    }

protected:
    // The build's per-source state starts again (the next packet makes the decoder).
    virtual void sourceChanged() {}
    // The build forgets what it kept for an encoder that is going.
    virtual void encoderDropped(const std::shared_ptr<QarnNvidiaEncoder>& encoder) { (void)encoder; }

    // Whether an encoder made for `a` serves `b` unchanged.
    static bool sameEncoderSettings(const QarnMediaStream& a, const QarnMediaStream& b) {
        const QarnMediaStream::Video& x = a.video;
        const QarnMediaStream::Video& y = b.video;
        return a.bitRate == b.bitRate && a.averageBitRate == b.averageBitRate &&
               a.maxBitRate == b.maxBitRate && x.videoCodec == y.videoCodec &&
               x.pixelFormat == y.pixelFormat && x.width == y.width && x.height == y.height &&
               x.progressive == y.progressive && x.frameRate == y.frameRate && x.maxBFrames == y.maxBFrames &&
               x.gopLength == y.gopLength && x.suppressParameterSets == y.suppressParameterSets &&
               x.sampleAspectRatio == y.sampleAspectRatio && x.displayAspectRatio == y.displayAspectRatio &&
               a.options == b.options && a.intOptions == b.intOptions;
    }

    // Sends the decoder its end of stream and encodes the pictures it gives back; false when no
    // decoding ever started.
    virtual bool drainDecoder() = 0;
    // Hands an encoder's packets to the sink, with the build's time stamps.
    virtual void deliver(const std::shared_ptr<QarnNvidiaEncoder>& encoder, const VelkProcessorOutput& output,
                         const std::vector<QARN_NVCSDK_ENGINE_NAMESPACE::QarnOutputPacket>& packets) = 0;

    // Calls fn once for every encoder made so far, with the first output it serves (outputs that share
    // a name share the encoder), in the order of the state's outputs.
    template <typename Fn>
    void forEachEncoderOnce(Fn fn) {
        std::vector<std::shared_ptr<QarnNvidiaEncoder>> done;
        for (const VelkProcessorOutput& output : _config.state.outputs) {
            const auto found = _encoders.find(output.outputName);
            if (found == _encoders.end() || !found->second ||
                std::find(done.begin(), done.end(), found->second) != done.end()) {
                continue;
            }
            done.push_back(found->second);
            fn(found->second, output);
        }
    }

    QarnNvidiaCudaContext _cudaCtx;
    std::unique_ptr<QarnNvidiaDecoder> _decoder;
    std::map<std::string, std::shared_ptr<QarnNvidiaEncoder>> _encoders;  // by outputName
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
