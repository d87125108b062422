/*
 * Decodes each pushed packet with NVDEC and feeds every decoded picture, kept in device memory, to
 * one NVENC encoder per output, delivering each encoder's packets to the sink as soon as
 * EncodeFrame returns them. The decoder and its CUDA stream are created on the first pushPacket,
 * and each encoder on the first picture that reaches its output. Pictures deeper than 8 bits are
 * first narrowed to an NV12 copy. Pictures are copied or resized into the encoder's input, the
 * encoder's stream is synchronised, and the picture is then encoded. Per-encoder time stamp queues
 * turn the submitted time stamps into decode time stamps, and every packet is delivered in a
 * 1/90000 time base.
 */
#include "QarnNvidiaEngine_8.2_CUDA.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QarnEngineDelivery.h"
#include "QarnNvidiaEngineFactory.h"
#include "QarnNvidiaFatal.h"
#include "QarnNvidiaUtils.h"
#include "Video_Codec_SDK_8.2/Qarn/NvResize.h"
#include "Video_Codec_SDK_8.2/Qarn/QarnNvidiaPresets.h"
#include "nvenc/QarnNvencGuids.h"

namespace nvcsdk_8_2 {

namespace {

// The unit of every packet this build delivers.
const QarnRational kPacketTimeBase(1, 90000);

// Non-positive parts give 0, so an unknown rate compares below every real one; 30000/1001 gives
// about 29.97.
double ratePerSecond(const QarnRational& rate) {
    return rate.num > 0 && rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0;
}

// first - (second - first), or "no time stamp" where that cannot be represented.
int64_t dtsBeforeFirst(int64_t first, int64_t second) {
    // Example: first 3000 and second 6000 give a step of 3000 and a result of 0; an overflow in
    // either subtraction gives INT64_MIN, the engine's "no time stamp" value.
    int64_t step = 0;
    int64_t dts = 0;
    if (__builtin_sub_overflow(second, first, &step) || __builtin_sub_overflow(first, step, &dts)) {
        return INT64_MIN;
    }
    return dts;
}

// The 8-bit copy of one deeper picture, freed however the work on the picture ends (an output without
// an option throws out of it).
class NarrowedPicture {
public:
    explicit NarrowedPicture(const std::string& processorId) : _processorId(processorId) {}
    // Frees only what cudaMalloc stored, and also while an exception unwinds the stack.
    ~NarrowedPicture() {
        if (narrowed != nullptr) {
            QARN_CUDA_RUNTIME_CALL(_processorId, cudaFree(narrowed));
        }
    }
    NarrowedPicture(const NarrowedPicture&) = delete;
    NarrowedPicture& operator=(const NarrowedPicture&) = delete;

    uint8_t* narrowed = nullptr;

private:
    // Held by reference, so the string must outlive this object; processPicture passes the
    // processor id kept in _config.
    const std::string& _processorId;
};

}  // namespace

std::shared_ptr<VelkEngine> makeCudaEngine(const VelkEngine::Config& config, CUcontext cudaContext) {
    return std::make_shared<QarnNvidiaEngine_8_2_CUDA>(config, cudaContext);
}

QarnNvidiaEngine_8_2_CUDA::QarnNvidiaEngine_8_2_CUDA(const VelkEngine::Config& config, CUcontext context)
    : QarnNvidiaEngine_Base(config, context) {}

QarnNvidiaEngine_8_2_CUDA::~QarnNvidiaEngine_8_2_CUDA() {
    // Encoders and decoder go first: they may still work on the decoding stream's pictures.
    _timestamps.clear();
    _encoders.clear();
    _decoder.reset();
    // The stream exists only once a packet has been pushed; destroying it needs the engine's
    // context current, so the context is pushed before the call and popped after it.
    if (_cuvidStream != nullptr) {
        const std::string& processorId = _config.state.processorId;
        QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(_cudaCtx));
        QARN_CUDA_DRIVER_CALL(processorId, cuStreamDestroy(_cuvidStream));
        QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
    }
}

// The output's own rate when both parts are nonzero, otherwise the input's rate, which may itself
// be unknown and then counts as 0 in ratePerSecond.
QarnRational QarnNvidiaEngine_8_2_CUDA::outputFrameRate(const VelkProcessorOutput& output) const {
    const QarnRational& rate = output.stream.video.frameRate;
    if (rate.num != 0 && rate.den != 0) {
        return rate;
    }
    return _config.state.currentInput().stream.video.frameRate;
}

void QarnNvidiaEngine_8_2_CUDA::createDecoder() {
    const VelkProcessorCurrentState& state = _config.state;
    // _progressiveOutput only ever becomes true here, as an OR over all outputs. Rates are rounded
    // up, so 59.94 counts as 60 and enables field splitting, while 29.97 counts as 30 and leaves
    // it disabled.
    double highestRate = 0;
    for (const VelkProcessorOutput& output : state.outputs) {
        // Any value but 0 (field encoding) asks for frames; the host's default is -1.
        _progressiveOutput = _progressiveOutput || output.stream.video.progressive != 0;
        highestRate = std::max(highestRate, std::ceil(ratePerSecond(outputFrameRate(output))));
    }
    // Fields are only worth splitting for an output that can show them one by one.
    _disableFieldSplit = !(highestRate > 30);
    const cudaVideoCodec codec = qarnVideoCodecToCudaVideoCodec(
        static_cast<QarnVideoCodec>(state.currentInput().stream.video.videoCodec));
    _decoder.reset(new VelkNvDecoder(state.processorId, _cudaCtx, 0, 0, true, codec, _disableFieldSplit,
                                     nullptr, false, true));
}

// The decoder is created lazily because field splitting depends on the outputs' rates; the stream
// is created once and then reused by every later Decode.
void QarnNvidiaEngine_8_2_CUDA::pushPacket(std::shared_ptr<const QarnMediaPacket> packet) {
    if (!_decoder) {
        createDecoder();
    }
    if (_cuvidStream == nullptr) {
        const std::string& processorId = _config.state.processorId;
        QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(_cudaCtx));
        QARN_CUDA_DRIVER_CALL(processorId, cuStreamCreate(&_cuvidStream, CU_STREAM_DEFAULT));
        QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
    }
    decode(packet->dataPointer(), packet->dataSize(), packet->pts());
}

// Returns false when no packet was ever pushed; otherwise flushes the decoder with empty data, so
// that the pictures it still holds go through processPicture like any others.
bool QarnNvidiaEngine_8_2_CUDA::drainDecoder() {
    if (_cuvidStream == nullptr) {
        return false;
    }
    decode(nullptr, 0, 0);
    return true;
}

// Decode returns count pictures with their display infos; the index is passed on so that
// processPicture can read that picture's size and tell second fields from first ones.
void QarnNvidiaEngine_8_2_CUDA::decode(const uint8_t* data, int size, int64_t pts) {
    uint8_t** frames = nullptr;
    int count = 0;
    CUVIDPARSERDISPINFO* infos = nullptr;
    decoder()->Decode(data, size, &frames, &count, 0, &infos, pts, _cuvidStream);
    for (int i = 0; i < count; ++i) {
        processPicture(frames[i], infos[i], i);
    }
}

// options.at throws std::out_of_range when "preset" or "filter" is missing. The size falls back
// from the output's size to the input's size, then to the decoder's size.
std::shared_ptr<QarnNvidiaEncoder> QarnNvidiaEngine_8_2_CUDA::createEncoder(
    const VelkProcessorOutput& output) {
    const VelkProcessorCurrentState& state = _config.state;
    const QarnMediaStream& input = state.currentInput().stream;
    const QarnMediaStream& stream = output.stream;
    const std::string& preset = stream.options.at("preset");
    const std::string& filter = stream.options.at("filter");
    const GUID codecGuid = qarnVideoCodecToNVGUID(static_cast<QarnVideoCodec>(stream.video.videoCodec));

    uint32_t width = stream.video.width;
    uint32_t height = stream.video.height;
    if (width == 0 || height == 0) {
        width = input.video.width;
        height = input.video.height;
    }
    if (width == 0 || height == 0) {
        // A source whose size was unknown when it opened: the decoded pictures tell it.
        width = static_cast<uint32_t>(decoder()->GetWidth());
        height = static_cast<uint32_t>(decoder()->GetHeight());
    }
    std::shared_ptr<VelkNvEncoderCuda> encoder = std::make_shared<VelkNvEncoderCuda>(
        state.processorId, _cudaCtx.get(), width, height, NV_ENC_BUFFER_FORMAT_NV12, 3, false);

    NV_ENC_INITIALIZE_PARAMS initParams;
    NV_ENC_CONFIG config;
    std::memset(&initParams, 0, sizeof(initParams));
    std::memset(&config, 0, sizeof(config));
    initParams.encodeConfig = &config;
    encoder->CreateDefaultEncoderParams(&initParams, codecGuid, qarnPresetStringToNVGUID(preset));

    const QarnRational rate = outputFrameRate(output);
    initParams.frameRateNum = static_cast<uint32_t>(rate.num);
    initParams.frameRateDen = static_cast<uint32_t>(rate.den);
    const QarnRational& sar = input.video.sampleAspectRatio;
    const uint32_t inputWidth = input.video.width > 0 ? input.video.width : decoder()->GetWidth();
    const uint32_t inputHeight = input.video.height > 0 ? input.video.height : decoder()->GetHeight();
    // The display aspect is the input size times its sample aspect ratio: 720x576 with 16/15 gives
    // 11520:8640, which is 4:3. A zero part counts as 1.
    initParams.darWidth = inputWidth * static_cast<uint32_t>(sar.num != 0 ? sar.num : 1);
    initParams.darHeight = inputHeight * static_cast<uint32_t>(sar.den != 0 ? sar.den : 1);

    // One key frame a second: the frame rate rounded to whole pictures (30000/1001 gives 30).
    config.gopLength = static_cast<uint32_t>(std::max(1L, std::lround(ratePerSecond(rate))));
    // The codec configuration is a union: only the encoder's codec gets its IDR period.
    const bool hevc = qarnIsSameGuid(codecGuid, NV_ENC_CODEC_HEVC_GUID);
    if (hevc) {
        config.encodeCodecConfig.hevcConfig.idrPeriod = config.gopLength;
    } else {
        config.encodeCodecConfig.h264Config.idrPeriod = config.gopLength;
        config.frameIntervalP = 3;
    }
    config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    // Constant bit rate aims at the average: left alone, the preset's rate would stay the target.
    if (stream.bitRate > 0) {
        config.rcParams.averageBitRate = static_cast<uint32_t>(stream.bitRate);
    }
    config.rcParams.maxBitRate = static_cast<uint32_t>(stream.bitRate);
    config.rcParams.enableLookahead = 1;
    config.rcParams.lookaheadDepth = 3;
    config.rcParams.enableAQ = 1;
    config.rcParams.disableIadapt = 1;
    encoder->CreateEncoder(&initParams);
    encoder->setFilteringType(static_cast<unsigned>(qarnNvidiaFilteringTypeFromString(filter)));
    return encoder;
}

void QarnNvidiaEngine_8_2_CUDA::processPicture(uint8_t* frame, const CUVIDPARSERDISPINFO& info, int index) {
    const VelkProcessorCurrentState& state = _config.state;
    const std::string& processorId = state.processorId;
    const CUVIDEOFORMAT& format = decoder()->GetVideoFormatInfo();
    // The picture's own size: a new sequence inside the last Decode may have changed the decoder's.
    const QarnDecodedFrameSize& size = decoder()->GetDecodedFrameSize(index);
    const int width = size.width;
    const int height = size.height;
    const int64_t timestamp = info.timestamp;

    // The context stays current for the whole picture and is popped once every output has taken
    // it.
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPushCurrent(_cudaCtx));
    {
        QarnContextPopOnThrow popOnThrow;
        uint8_t* src = frame;
        int srcPitch = size.pitch;
        NarrowedPicture picture(processorId);
        if (decoder()->GetBitDepth() > 8) {
            // An 8-bit copy at the pitch of an encoder of the decoder's size, which then takes it whole.
            int pitch = srcPitch / 2;
            for (const auto& entry : _encoders) {
                const VelkNvEncoderCuda* encoder = static_cast<const VelkNvEncoderCuda*>(entry.second.get());
                if (encoder != nullptr && static_cast<int>(encoder->GetEncodeWidth()) == width &&
                    static_cast<int>(encoder->GetEncodeHeight()) == height) {
                    pitch =
                        static_cast<int>(const_cast<VelkNvEncoderCuda*>(encoder)->GetNextInputFrame()->pitch);
                }
            }
            uint8_t*& narrowed = picture.narrowed;
            // NV12 holds a full-height luma plane and a half-height chroma plane; at a height of
            // 1080 and a pitch of 2048 this is 1080 * 2048 * 3 / 2 bytes.
            QARN_CUDA_RUNTIME_CALL(processorId, cudaMalloc((void**)&narrowed, height * pitch * 3 / 2));
            p016toNV12(frame, srcPitch, pitch, width, height, narrowed);
            src = narrowed;
            srcPitch = pitch;
        }

        // With fields split for a double-rate output, every second picture is a picture's second field.
        const bool secondField = !format.progressive_sequence && !_disableFieldSplit && index % 2 == 1;
        const QarnRational frameRate(static_cast<int32_t>(format.frame_rate.numerator),
                                     static_cast<int32_t>(format.frame_rate.denominator));
        // The field rate, twice the coded frame rate: 25 frames a second give 50.
        const double pictureRate = 2 * ratePerSecond(frameRate);
        for (const VelkProcessorOutput& output : state.outputs) {
            // operator[] inserts an empty entry, so each output's encoder is created on the first
            // picture that reaches it.
            std::shared_ptr<QarnNvidiaEncoder>& entry = _encoders[output.outputName];
            if (!entry) {
                entry = createEncoder(output);
            }
            int64_t pictureTimestamp = timestamp;
            if (_progressiveOutput && secondField) {
                // With a field rate of 50, an output at 25 skips every second field, while one at
                // 50 takes both.
                if (ratePerSecond(outputFrameRate(output)) < pictureRate) {
                    continue;  // an output below the field rate takes one picture per frame
                }
                // Half a frame later: one unit of den / (2 x num) seconds in the input's time base.
                const int64_t half =
                    frameRate.num > 0 && frameRate.den > 0
                        ? QarnRational::rescale(1, QarnRational(frameRate.den, 2 * frameRate.num),
                                                state.currentInput().stream.timeBase)
                        : INT64_MIN;
                // If the time stamp or the half step is unknown, the second field keeps the first
                // field's time stamp.
                if (timestamp != INT64_MIN && half != INT64_MIN) {
                    pictureTimestamp = timestamp + half;
                }
            }
            // A shared_ptr copy keeps the encoder alive for the whole call, even if its map entry
            // is replaced or erased in the meantime.
            const std::shared_ptr<QarnNvidiaEncoder> encoder = entry;
            encodePicture(encoder, output, src, srcPitch, width, height, pictureTimestamp);
        }
    }
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
}

void QarnNvidiaEngine_8_2_CUDA::encodePicture(const std::shared_ptr<QarnNvidiaEncoder>& encoderHolder,
                                              const VelkProcessorOutput& output, uint8_t* frame,
                                              int framePitch, int width, int height, int64_t timestamp) {
    const std::string& processorId = _config.state.processorId;
    VelkNvEncoderCuda& encoder = static_cast<VelkNvEncoderCuda&>(*encoderHolder);
    NvEncInputFrame* input = encoder.GetNextInputFrame();
    uint8_t* dst = static_cast<uint8_t*>(input->inputPtr);
    const int dstPitch = static_cast<int>(input->pitch);
    const int encodeWidth = static_cast<int>(encoder.GetEncodeWidth());
    const int encodeHeight = static_cast<int>(encoder.GetEncodeHeight());
    const CUstream stream = encoder.getCudaStream();
    // Same size: a plain copy. Otherwise the output's filter picks smooth downscaling or batch
    // resizing into the encoder's size.
    if (encodeWidth == width && encodeHeight == height) {
        if (framePitch == dstPitch) {
            // Equal pitches let the NV12 luma and chroma planes go as one block of height * pitch
            // * 3 / 2 bytes.
            QARN_CUDA_RUNTIME_CALL(processorId, cudaMemcpyAsync(dst, frame, height * framePitch * 3 / 2,
                                                                cudaMemcpyDeviceToDevice, stream));
        } else {
            // Pitches that differ cannot be copied as one block.
            QARN_CUDA_RUNTIME_CALL(processorId,
                                   cudaMemcpy2DAsync(dst, dstPitch, frame, framePitch, width, height * 3 / 2,
                                                     cudaMemcpyDeviceToDevice, stream));
        }
    } else if (encoder.getFilteringType() == QARN_FILTERING_SMOOTH_DOWNSCALING) {
        smoothResize(processorId, frame, framePitch, width, height, dst, dstPitch, encodeWidth, encodeHeight,
                     stream);
    } else {
        resizeNV12Batch(processorId, frame, framePitch, width, height, dst, dstPitch, encodeWidth,
                        encodeHeight, 1, stream);
    }
    // NVENC of this interface does not share the encoder's stream: the picture must be complete.
    QARN_CUDA_DRIVER_CALL(processorId, cuStreamSynchronize(encoder.getCudaStream()));

    NV_ENC_PIC_PARAMS picParams;
    std::memset(&picParams, 0, sizeof(picParams));
    picParams.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    picParams.inputTimeStamp = static_cast<uint64_t>(timestamp);
    // Every submitted time stamp is queued for deliver; the first two are also kept once so that
    // the first packet's dts can be derived from them.
    TimestampContext& context = _timestamps[encoderHolder];
    context.timestamps.push(timestamp);
    if (context.first == INT64_MIN) {
        context.first = timestamp;
    } else if (context.second == INT64_MIN) {
        context.second = timestamp;
    }
    // The count is raised before EncodeFrame, so it includes the picture being submitted.
    encoder.setEncodedFrameCount(encoder.getEncodedFrameCount() + 1);

    std::vector<QarnOutputPacket> packets;
    // packets may be empty when the encoder holds pictures back; deliver then returns at once.
    encoder.EncodeFrame(packets, &picParams);
    deliver(encoderHolder, output, packets);
}

void QarnNvidiaEngine_8_2_CUDA::deliver(const std::shared_ptr<QarnNvidiaEncoder>& encoder,
                                        const VelkProcessorOutput& output,
                                        const std::vector<QarnOutputPacket>& packets) {
    if (packets.empty()) {
        return;
    }
    const QarnRational timeBase = _config.state.currentInput().stream.timeBase;
    TimestampContext& context = _timestamps[encoder];
    for (const QarnOutputPacket& packet : packets) {
        int64_t dts = INT64_MIN;
        // The first branch pops nothing, so each later dts is the time stamp of an earlier
        // picture. Pictures at 0, 3000 and 6000 give packet dts values of -3000, then 0, then
        // 3000.
        if (!context.ready && context.second != INT64_MIN) {
            // The first packet's dts lies one picture before the first picture.
            dts = dtsBeforeFirst(context.first, context.second);
            context.ready = true;
        } else if (!context.timestamps.empty()) {
            dts = context.timestamps.front();
            context.timestamps.pop();
        }
        // packet.timestamp carries back the inputTimeStamp set in encodePicture, in the input's
        // time base.
        int64_t pts = static_cast<int64_t>(packet.timestamp);
        // Packets are labelled 1/90000: time stamps of another input time base are brought to it, so that
        // the values match their label.
        if (timeBase != kPacketTimeBase) {
            // Example: with an input time base of 1/1000, a pts of 40 becomes 3600.
            pts = QarnRational::rescale(pts, timeBase, kPacketTimeBase);
            dts = QarnRational::rescale(dts, timeBase, kPacketTimeBase);
        }
        // Only IDR pictures are flagged as key frames.
        qarnDeliverPacket(_config.sink, output, packet.data, kPacketTimeBase, dts, pts,
                          packet.pictureType == NV_ENC_PIC_TYPE_IDR);
    }
}

}  // namespace nvcsdk_8_2
