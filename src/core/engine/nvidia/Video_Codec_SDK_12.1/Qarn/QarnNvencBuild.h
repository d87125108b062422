// What the encoder session of one build does differently, stated once per difference. Names that the
// older interface does not declare (tuning, the stream hand-over, AV1) are kept behind
// QARN_NVCSDK_BUILD tests where they are used, so that the code also compiles against that interface's
// headers.
#pragma once

#include "QarnNvidiaBuild.h"

namespace QARN_NVCSDK_ENGINE_NAMESPACE {

struct QarnNvencBuild {
#if QARN_NVCSDK_BUILD == 82
    // Statuses 0-25: interface 8.1 has no NV_ENC_ERR_NEED_MORE_OUTPUT.
    static constexpr int kStatusCount = 26;
    // Every picture is submitted as a frame, whatever the caller asked.
    static constexpr bool kForceFrameStructure = true;
    // The parameter sets go in front of every packet whose picture type has the bit of value 2 (I, IDR,
    // intra refresh).
    static constexpr bool kSequenceParamsBeforeIntra = true;
    static constexpr const char* kInputBuffersNotInitialized = "Encoder intialization failed";
#else
    static constexpr int kStatusCount = 27;
    static constexpr bool kForceFrameStructure = false;
    static constexpr bool kSequenceParamsBeforeIntra = false;
    static constexpr const char* kInputBuffersNotInitialized = "Encoder Initialization failed";
#endif
};

}  // namespace QARN_NVCSDK_ENGINE_NAMESPACE
