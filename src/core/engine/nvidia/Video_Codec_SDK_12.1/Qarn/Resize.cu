// CUDA launchers of the scalers.
#include "Resize.h"
#include "ResizeCudaBackend.cuh"
#include "ScalerLaunchers.h"

namespace nvcsdk_12_1 {

#include "ResizeLaunchers.inc"

}  // namespace nvcsdk_12_1
