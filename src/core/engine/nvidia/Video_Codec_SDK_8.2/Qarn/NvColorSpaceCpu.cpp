// CPU launchers of the SDK 8.2 colour-matrix conversions.
#include "NvColorSpace.h"
#include "QarnSoftTexture.h"

namespace nvcsdk_8_2 {

#include "ColorSpaceCpuBackend.inc"
#include "NvColorSpaceLaunchers.inc"

}  // namespace nvcsdk_8_2
