// The build's engine maker, called by qarnCreateNvidiaEngine once the context exists.
#pragma once

#include <cuda.h>

#include <memory>

#include "QarnNvidiaBuild.h"
#include "VelkEngine.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

// The engine takes ownership of the context.
std::shared_ptr<VelkEngine> makeCudaEngine(const VelkEngine::Config& config, CUcontext cudaContext);

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
