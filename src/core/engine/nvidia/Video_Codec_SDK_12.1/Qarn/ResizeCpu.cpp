// CPU launchers of the scalers: the kernels' own per-thread code over the same grid, reading through
// the software texture unit. Device memory is host memory in the soft build, so the stream is only
// ordering that a synchronous run already gives.
#include "Resize.h"
#include "ResizeCpuBackend.h"
#include "ScalerLaunchers.h"

namespace nvcsdk_12_1 {

#include "ResizeLaunchers.inc"

}  // namespace nvcsdk_12_1
