// The build's engine maker, called by qarnCreateNvidiaEngine once the context exists.
#pragma once

#include <cuda.h>

#include <memory>

#include "QarnNvidiaBuild.h"
#include "VelkEngine.h"

#if QARN_NVCSDK_BUILD == 121
#define QARN_NVCSDK_ENGINE_NAMESPACE nvcsdk_12_1
#else
#define QARN_NVCSDK_ENGINE_NAMESPACE nvcsdk_8_2
#endif

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

// The engine takes ownership of the context.
std::shared_ptr<VelkEngine> makeCudaEngine(const VelkEngine::Config& config, CUcontext cudaContext);

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
