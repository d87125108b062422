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

protected:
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
