// What every NVIDIA engine build shares: the CUDA context it owns, the decoder (created by the first
// packet) and one encoder per output name (created by the first decoded picture). Members are
// destroyed encoders first, then the decoder, then the context. The host serialises calls.
#pragma once

#include <cuda.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QarnNvidiaCudaContext.h"
#include "QarnNvidiaDecoder.h"
#include "QarnNvidiaEncoder.h"
#include "VelkEngine.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnNvidiaEngine_Base : public VelkEngine {
public:
    // Takes ownership of the context.
    QarnNvidiaEngine_Base(const VelkEngine::Config& config, CUcontext context)
        : VelkEngine(config), _cudaCtx(context, config.state.processorId) {}

    int getType() const override { return 1; }
    bool needRecreateAfterReconfiguring() const override { return false; }

protected:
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
