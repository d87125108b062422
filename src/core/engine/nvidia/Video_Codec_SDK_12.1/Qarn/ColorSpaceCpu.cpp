// CPU launchers of the colour-matrix conversions.
#include "ColorSpace.h"
#include "QarnSoftTexture.h"

namespace nvcsdk_12_1 {

#include "ColorSpaceCpuBackend.inc"
#include "ColorSpaceLaunchers.inc"

}  // namespace nvcsdk_12_1
