// Pieces both builds' pipelines share: handing one encoded packet to the host's sink, and leaving the
// engine's context when per-output work leaves by an exception.
#pragma once

#include <cuda.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "QarnMediaPacket.h"
#include "QarnNvidiaBuild.h"
#include "VelkEngineSink.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

// Makes the host's packet from the bytes and passes it to the sink, in the order the host expects:
// prepare, time base, dts, pts, key frame.
inline void qarnDeliverPacket(VelkEngineSink* sink, const VelkProcessorOutput& output,
                              const std::vector<uint8_t>& bytes, const QarnRational& timeBase, int64_t dts,
                              int64_t pts, bool keyFrame) {
    std::shared_ptr<QarnMediaPacket> mediaPacket =
        std::make_shared<QarnMediaPacket>(bytes.data(), bytes.size());
    mediaPacket->prepare();
    mediaPacket->setTimeBase(timeBase);
    mediaPacket->setDts(dts, 0);
    mediaPacket->setPts(pts, 0);
    mediaPacket->setKeyFrame(keyFrame);
    sink->onEncodedPacket(mediaPacket, output);
}

// Pops the engine's context when per-output work leaves by an exception (a mapping error, a missing
// option), so that nothing stays current on the host's thread.
class QarnContextPopOnThrow {
public:
    ~QarnContextPopOnThrow() {
        if (std::uncaught_exceptions() > _exceptions) {
            CUcontext popped = nullptr;
            cuCtxPopCurrent(&popped);
        }
    }

private:
    const int _exceptions = std::uncaught_exceptions();
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
