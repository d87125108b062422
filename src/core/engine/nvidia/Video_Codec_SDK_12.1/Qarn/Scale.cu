// CUDA launchers of the plane scalers.
#include "Scale.h"
#include "ScaleCudaBackend.cuh"
#include "ScalerLaunchers.h"

namespace nvcsdk_12_1 {

#include "ScaleLaunchers.inc"

}  // namespace nvcsdk_12_1
