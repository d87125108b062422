// What the encoder session of one build does differently, stated once per difference, from the
// interface features of QarnNvidiaBuild.h. Names that the older interface does not declare (tuning, the
// stream hand-over, AV1) are kept behind those features where they are used, so that the code also
// compiles against that interface's headers.
#pragma once

#include "QarnNvidiaBuild.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

struct QarnNvencBuild {
    // Statuses 0-26, or 0-25 where the interface has no NV_ENC_ERR_NEED_MORE_OUTPUT.
    static constexpr int kStatusCount = QARN_NVENC_HAVE_NEED_MORE_OUTPUT ? 27 : 26;
#if QARN_NVENC_SDK82_SESSION
    // Every picture is submitted as a frame, whatever the caller asked.
    static constexpr bool kForceFrameStructure = true;
    // The parameter sets go in front of every packet whose picture type has the bit of value 2 (I, IDR,
    // intra refresh).
    static constexpr bool kSequenceParamsBeforeIntra = true;
    static constexpr const char* kInputBuffersNotInitialized = "Encoder intialization failed";
#else
    static constexpr bool kForceFrameStructure = false;
    static constexpr bool kSequenceParamsBeforeIntra = false;
    static constexpr const char* kInputBuffersNotInitialized = "Encoder Initialization failed";
#endif
};

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
