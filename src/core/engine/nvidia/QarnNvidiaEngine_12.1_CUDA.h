// The SDK 12.1 engine: one NVDEC decode feeding one NVENC encode per output, pictures kept in device
// memory, every encoded packet handed to the sink before pushPacket returns. shutdown() drains the
// decoder and the encoders through the sink; the destructor delivers nothing. Not thread-safe: the
// host serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "QarnNvidiaEngine_Base.h"
#include "QarnRational.h"
#include "Video_Codec_SDK_12.1/Qarn/VelkNvDecoder.h"
#include "nvenc/VelkNvEncoderCuda.h"

namespace nvcsdk_12_1 {

class QarnNvidiaEngine_12_1_CUDA : public QarnNvidiaEngine_Base {
public:
    QarnNvidiaEngine_12_1_CUDA(const VelkEngine::Config& config, CUcontext context);

    void pushPacket(std::shared_ptr<const QarnMediaPacket> packet) override;

private:
    // What every output of one decoded picture shares.
    class PictureInfo {
    public:
        QarnCuvidResult result;
        QarnFrameGeometry geometry;  // as the picture was copied out
        int64_t timestamp = 0;
        bool isFirst = false;
        bool progressive = true;
        QarnRational frameRate;
        QarnRational timeBase;
        bool secondFieldTimestampKnown = false;  // the double-rate time stamp, computed once per picture
        int64_t secondFieldTimestamp = 0;
    };

    VelkNvDecoder* decoder() const { return static_cast<VelkNvDecoder*>(_decoder.get()); }
    void createDecoder();
    void processDecodedPictures(int count);
    void encodePicture(PictureInfo& picture, const VelkProcessorOutput& output);
    void prepareEncoderInput(VelkNvEncoderCuda& encoder, const PictureInfo& picture, int position);
    int64_t secondFieldTimestamp(PictureInfo& picture, uint32_t frameDuration);
    bool drainDecoder() override;
    void sourceChanged() override;
    void encoderDropped(const std::shared_ptr<QarnNvidiaEncoder>& encoder) override;
    // Scratch planes are sized for the largest picture of the decoder; a larger one, another decoder or
    // another picture format has them allocated again.
    void checkScratchPlanes();
    void deliver(const std::shared_ptr<QarnNvidiaEncoder>& encoder, const VelkProcessorOutput& output,
                 const std::vector<QarnOutputPacket>& packets) override;
    uint32_t frameDuration(const VelkNvEncoderCuda& encoder) const;

    int64_t firstFrameTimestamp = INT64_MIN;
    // What the encoders' scratch planes were sized for: the largest picture, its format and bit depth.
    QarnFrameGeometry _scratchGeometry;
    int _scratchFormat = -1;
    int _scratchBitDepth = 0;
    // Per encoder: time stamps of the submitted pictures not yet matched with a packet, oldest first.
    std::unordered_map<std::shared_ptr<QarnNvidiaEncoder>, std::queue<int64_t>> pendingInputTimestamps;
    // Per encoder: packets delivered, for the once-per-second parameter sets.
    std::unordered_map<std::shared_ptr<QarnNvidiaEncoder>, uint64_t> deliveredPacketCounts;
};

}  // namespace nvcsdk_12_1
