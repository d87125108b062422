// CPU launchers of the plane scalers.
#include "Scale.h"
#include "ScaleCpuBackend.h"
#include "ScalerLaunchers.h"

namespace nvcsdk_12_1 {

#include "ScaleLaunchers.inc"

}  // namespace nvcsdk_12_1
