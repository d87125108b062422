// CUDA launchers of the SDK 8.2 colour-matrix conversions.
#include <string>

#include "NvColorSpace.h"
#include "QarnCudaTexture.cuh"
#include "QarnNvidiaFatal.h"

using qarn_kernel::qarnDim3;

namespace nvcsdk_8_2 {

#include "ColorSpaceCudaBackend.inc"
#include "NvColorSpaceLaunchers.inc"

}  // namespace nvcsdk_8_2
