// CUDA launchers of the colour-matrix conversions.
#include <string>

#include "ColorSpace.h"
#include "QarnCudaTexture.cuh"
#include "QarnNvidiaFatal.h"

using qarn_kernel::qarnDim3;

namespace nvcsdk_12_1 {

#include "ColorSpaceCudaBackend.inc"
#include "ColorSpaceLaunchers.inc"

}  // namespace nvcsdk_12_1
