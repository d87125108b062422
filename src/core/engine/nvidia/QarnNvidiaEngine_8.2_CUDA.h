// The SDK 8.2 engine: one NVDEC decode on the engine's own stream feeding one NVENC encode per output,
// pictures kept in device memory (deeper pictures narrowed to 8-bit NV12 first), every encoded packet
// handed to the sink before pushPacket returns. Interlaced sources are split into fields only when an
// output runs above 30 frames per second. shutdown() drains the decoder and the encoders through the
// sink; the destructor delivers nothing. Not thread-safe: the host serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "QarnNvidiaEngine_Base.h"
#include "QarnRational.h"
#include "Video_Codec_SDK_8.2/Qarn/VelkNvDecoder.h"
#include "nvenc/VelkNvEncoderCuda.h"

namespace nvcsdk_8_2 {

class QarnNvidiaEngine_8_2_CUDA : public QarnNvidiaEngine_Base {
public:
    QarnNvidiaEngine_8_2_CUDA(const VelkEngine::Config& config, CUcontext context);
    ~QarnNvidiaEngine_8_2_CUDA() override;

    void pushPacket(std::shared_ptr<const QarnMediaPacket> packet) override;

private:
    // Per encoder: the time stamps of the submitted pictures, oldest first; the first two give the
    // first packet's dts.
    class TimestampContext {
    public:
        int64_t first = INT64_MIN;
        int64_t second = INT64_MIN;
        std::queue<int64_t> timestamps;
        bool ready = false;
    };

    VelkNvDecoder* decoder() const { return static_cast<VelkNvDecoder*>(_decoder.get()); }
    void createDecoder();
    void decode(const uint8_t* data, int size, int64_t pts);
    void processPicture(uint8_t* frame, const CUVIDPARSERDISPINFO& info, int index);
    std::shared_ptr<QarnNvidiaEncoder> createEncoder(const VelkProcessorOutput& output);
    void encodePicture(const std::shared_ptr<QarnNvidiaEncoder>& encoder, const VelkProcessorOutput& output,
                       uint8_t* frame, int framePitch, int width, int height, int64_t timestamp);
    bool drainDecoder() override;
    void encoderDropped(const std::shared_ptr<QarnNvidiaEncoder>& encoder) override {
        _timestamps.erase(encoder);
    }
    void deliver(const std::shared_ptr<QarnNvidiaEncoder>& encoder, const VelkProcessorOutput& output,
                 const std::vector<QarnOutputPacket>& packets) override;
    // An output's frame rate, or the input's when the output has none.
    QarnRational outputFrameRate(const VelkProcessorOutput& output) const;

    CUstream _cuvidStream = nullptr;
    bool _progressiveOutput = false;  // some output asks for frames ("progressive" other than 0)
    bool _disableFieldSplit = true;   // no output runs above 30 frames per second
    std::unordered_map<std::shared_ptr<QarnNvidiaEncoder>, TimestampContext> _timestamps;
};

}  // namespace nvcsdk_8_2
