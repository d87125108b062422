// What every NVIDIA engine build shares: the CUDA context it owns, the decoder (created by the first
// packet) and one encoder per output name (created by the first decoded picture). Members are
// destroyed encoders first, then the decoder, then the context. The host serialises calls.
#pragma once

#include <cuda.h>

#include <map>
#include <memory>
#include <string>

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
    QarnNvidiaCudaContext _cudaCtx;
    std::unique_ptr<QarnNvidiaDecoder> _decoder;
    std::map<std::string, std::shared_ptr<QarnNvidiaEncoder>> _encoders;  // by outputName
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
