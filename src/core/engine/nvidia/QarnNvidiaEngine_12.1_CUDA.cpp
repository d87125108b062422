/*
 * Implements the 12.1 build's engine on the shared base. One NVDEC decoder, created on the first
 * packet, decodes each packet. Every picture it returns is converted and encoded once per output,
 * by an NVENC encoder that is created on first use and kept in _encoders by output name. For each
 * picture the context is pushed, the scratch planes are checked against the decoder's largest
 * geometry, and each output gets zero, one or two submissions depending on field handling.
 * Submitted stamps are queued per encoder so that deliver can derive decoding stamps;
 * encoderDropped clears both per-encoder maps.
 */
#include "QarnNvidiaEngine_12.1_CUDA.h"

#include <cmath>
#include <cstring>

#include "QarnEngineDelivery.h"
#include "QarnNvidiaEngineFactory.h"
#include "QarnNvidiaFatal.h"
#include "QarnNvidiaUtils.h"
#include "Video_Codec_SDK_12.1/Qarn/BitDepth.h"
#include "Video_Codec_SDK_12.1/Qarn/ChromaLayout.h"
#include "Video_Codec_SDK_12.1/Qarn/QarnNvidiaEncoderParams.h"
#include "Video_Codec_SDK_12.1/Qarn/QarnNvidiaEncoderSetup.h"
#include "Video_Codec_SDK_12.1/Qarn/Resize.h"

namespace nvcsdk_12_1 {

namespace {

// Compares the whole GUID byte by byte; the result is true only if every byte matches.
bool sameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Only H.264 and HEVC are checked for intra refresh. AV1 and every other codec report it as off.
bool isIntraRefreshOn(const VelkNvEncoder& encoder) {
    const GUID& codec = encoder.GetInitializeParams().encodeGUID;
    const NV_ENC_CONFIG& config = encoder.GetConfig();
    // The codec configuration is a union: read only the member of the encoder's codec.
    if (sameGuid(codec, NV_ENC_CODEC_H264_GUID)) {
        return config.encodeCodecConfig.h264Config.enableIntraRefresh != 0;
    }
    if (sameGuid(codec, NV_ENC_CODEC_HEVC_GUID)) {
        return config.encodeCodecConfig.hevcConfig.enableIntraRefresh != 0;
    }
    return false;
}

// Rounds the encoder's rate up and never returns less than 1, so the modulo checks below never
// divide by zero. For example, 29.97 gives 30 and 0.5 gives 1.
unsigned framesPerSecond(const VelkNvEncoder& encoder) {
    const double fps = std::ceil(encoder.QarnGetFramerate());
    return fps >= 1.0 ? static_cast<unsigned>(fps) : 1u;
}

// A picture geometry with the decoder's accessor names, for the buffer sizes below.
class DecoderGeometry {
public:
    explicit DecoderGeometry(const QarnFrameGeometry& geometry) : _geometry(geometry) {}
    int GetWidth() const { return _geometry.width; }
    int GetHeight() const { return _geometry.lumaHeight; }
    int GetChromaHeight() const { return _geometry.chromaHeight; }
    int GetNumChromaPlanes() const { return _geometry.numChromaPlanes; }

private:
    const QarnFrameGeometry _geometry;
};

}  // namespace

std::shared_ptr<VelkEngine> makeCudaEngine(const VelkEngine::Config& config, CUcontext cudaContext) {
    return std::make_shared<QarnNvidiaEngine_12_1_CUDA>(config, cudaContext);
}

QarnNvidiaEngine_12_1_CUDA::QarnNvidiaEngine_12_1_CUDA(const VelkEngine::Config& config, CUcontext context)
    : QarnNvidiaEngine_Base(config, context) {}

// Builds the decoder for the current input's codec. Output always goes to pitched device memory,
// with no crop, no resize, no SEI extraction and no size limit (maxWidth and maxHeight are 0). The
// clock rate is the denominator of the stream's time base.
void QarnNvidiaEngine_12_1_CUDA::createDecoder() {
    const VelkProcessorCurrentState& state = _config.state;
    const QarnMediaStream& stream = state.currentInput().stream;
    QarnNvidiaDecoderConstruct construct;
    construct.cuContext = _cudaCtx;
    construct.bUseDeviceFrame = true;
    construct.eCodec = qarnVideoCodecToCudaVideoCodec(static_cast<QarnVideoCodec>(stream.video.videoCodec));
    construct.bLowLatency = false;
    construct.bDeviceFramePitched = true;
    construct.pCropRect = nullptr;
    construct.pResizeDim = nullptr;
    construct.bExtractUserSEIMessage = false;
    construct.maxWidth = 0;
    construct.maxHeight = 0;
    construct.bForceZeroLatency = false;
    construct.deinterlaceMode = qarnVideoDeintMode(state.deinterlaceMode);
    construct.clockRate = stream.timeBase.den;
    _decoder.reset(new VelkNvDecoder(state.processorId, construct));
}

void QarnNvidiaEngine_12_1_CUDA::pushPacket(std::shared_ptr<const QarnMediaPacket> packet) {
    // The decoder is created on the first packet, not in the constructor, from whichever input is
    // current at that time.
    if (!_decoder) {
        createDecoder();
    }
    const int64_t pts = packet->pts();
    // A pts of INT64_MIN means the packet has no stamp, so it is passed without
    // CUVID_PKT_TIMESTAMP.
    const int flags = pts == INT64_MIN ? 0 : CUVID_PKT_TIMESTAMP;
    // Decode returns how many pictures are ready now, and processDecodedPictures fetches each of
    // them.
    processDecodedPictures(decoder()->Decode(packet->dataPointer(), packet->dataSize(), flags, pts));
}

bool QarnNvidiaEngine_12_1_CUDA::drainDecoder() {
    // An empty end-of-stream packet makes the decoder hand out every picture it still holds. The
    // function always reports success.
    processDecodedPictures(decoder()->Decode(nullptr, 0, CUVID_PKT_ENDOFSTREAM, 0));
    return true;
}

void QarnNvidiaEngine_12_1_CUDA::sourceChanged() {
    // The next picture counts as the stream's first again, so its second field is timed one frame
    // duration after it.
    firstFrameTimestamp = INT64_MIN;
}

void QarnNvidiaEngine_12_1_CUDA::encoderDropped(const std::shared_ptr<QarnNvidiaEncoder>& encoder) {
    // Drops the stamp queue and packet count kept under that encoder, so a replacement encoder
    // starts from empty ones.
    pendingInputTimestamps.erase(encoder);
    deliveredPacketCounts.erase(encoder);
}

// Compares the decoder's largest geometry, output format and bit depth with the values the scratch
// planes were sized for. On any difference, every encoder frees its scratch planes, and
// prepareEncoderInput allocates them again at the new size.
void QarnNvidiaEngine_12_1_CUDA::checkScratchPlanes() {
    const QarnFrameGeometry largest = decoder()->GetMaxFrameGeometry();
    const int format = decoder()->GetOutputFormat();
    const int bitDepth = decoder()->GetBitDepth();
    const bool same = largest.width == _scratchGeometry.width &&
                      largest.lumaHeight == _scratchGeometry.lumaHeight &&
                      largest.chromaHeight == _scratchGeometry.chromaHeight &&
                      largest.numChromaPlanes == _scratchGeometry.numChromaPlanes &&
                      format == _scratchFormat && bitDepth == _scratchBitDepth;
    if (same) {
        return;
    }
    // A negative _scratchFormat means nothing has been recorded yet, so on the first call there
    // are no planes to free.
    if (_scratchFormat >= 0) {
        for (const auto& entry : _encoders) {
            if (entry.second) {
                static_cast<VelkNvEncoderCuda&>(*entry.second).ReleaseScratchPlanes();
            }
        }
    }
    _scratchGeometry = largest;
    _scratchFormat = format;
    _scratchBitDepth = bitDepth;
}

void QarnNvidiaEngine_12_1_CUDA::processDecodedPictures(int count) {
    const VelkProcessorCurrentState& state = _config.state;
    for (int i = 0; i < count; i++) {
        PictureInfo picture;
        picture.result = decoder()->GetFrame(&picture.timestamp);
        picture.geometry = decoder()->GetFrameGeometry();
        // The first picture after construction or sourceChanged sets the reference time and is
        // marked as first.
        if (firstFrameTimestamp == INT64_MIN) {
            firstFrameTimestamp = picture.timestamp;
            picture.isFirst = true;
        }
        const CUVIDEOFORMAT& format = decoder()->GetVideoFormatInfo();
        picture.progressive = format.progressive_sequence != 0;
        // A zero part in the parsed rate is recorded as 0/1, so the later rate comparison divides
        // by 1 and not by zero.
        if (format.frame_rate.numerator == 0 || format.frame_rate.denominator == 0) {
            picture.frameRate = QarnRational(0, 1);
        } else {
            picture.frameRate = QarnRational(static_cast<int32_t>(format.frame_rate.numerator),
                                             static_cast<int32_t>(format.frame_rate.denominator));
        }
        picture.timeBase = state.currentInput().stream.timeBase;

        // One push covers the scratch check and all outputs. The guard pops the context if any
        // output throws; on the normal path it is popped below.
        QARN_CUDA_DRIVER_CALL(state.processorId, cuCtxPushCurrent(_cudaCtx));
        {
            QarnContextPopOnThrow popOnThrow;
            checkScratchPlanes();
            // Outputs are served in the state's order, each through its own encoder.
            for (const VelkProcessorOutput& output : state.outputs) {
                encodePicture(picture, output);
            }
        }
        QARN_CUDA_DRIVER_CALL(state.processorId, cuCtxPopCurrent(NULL));
    }
}

// Gives the ticks of the input time base per encoded frame. For example, a 1/90000 time base and a
// 30/1 encoder rate give 90000 * 1 / (1 * 30) = 3000. Integer division truncates.
uint32_t QarnNvidiaEngine_12_1_CUDA::frameDuration(const VelkNvEncoderCuda& encoder) const {
    const QarnRational& tb = _config.state.currentInput().stream.timeBase;
    const NV_ENC_INITIALIZE_PARAMS& params = encoder.GetInitializeParams();
    const uint32_t numerator = static_cast<uint32_t>(tb.den) * params.frameRateDen;
    const uint32_t denominator = static_cast<uint32_t>(tb.num) * params.frameRateNum;
    // A time base with a zero numerator is the host's error; it must not end the process with SIGFPE.
    return denominator != 0 ? numerator / denominator : 0;
}

int64_t QarnNvidiaEngine_12_1_CUDA::secondFieldTimestamp(PictureInfo& picture, uint32_t duration) {
    // The first picture has no predecessor, so its second field comes one frame duration later.
    if (picture.isFirst) {
        return picture.timestamp + duration;
    }
    // Halfway to the next picture: half the distance from the previous one. Computed once per
    // picture, so that every double-rate output gets the same time stamp.
    if (!picture.secondFieldTimestampKnown) {
        // Example: the previous picture is at 3000 and this one at 6000. The delta is 1500, the
        // second field is stamped 7500, and the reference moves to 6000.
        const uint64_t delta = static_cast<uint64_t>(picture.timestamp - firstFrameTimestamp) >> 1;
        firstFrameTimestamp = picture.timestamp;
        picture.secondFieldTimestamp = picture.timestamp + static_cast<int64_t>(delta);
        picture.secondFieldTimestampKnown = true;
    }
    return picture.secondFieldTimestamp;
}

void QarnNvidiaEngine_12_1_CUDA::encodePicture(PictureInfo& picture, const VelkProcessorOutput& output) {
    const VelkProcessorCurrentState& state = _config.state;
    // operator[] inserts an empty holder for a new output name. It is filled from the first
    // picture that reaches this output.
    std::shared_ptr<QarnNvidiaEncoder>& entry = _encoders[output.outputName];
    if (!entry) {
        entry = setupQarnNvidiaEncoder(state.processorId, decoder(), output, _cudaCtx.get());
    }
    // The local copy keeps the encoder alive for the whole picture, even if the map entry is
    // replaced during the call.
    const std::shared_ptr<QarnNvidiaEncoder> encoderHolder = entry;
    VelkNvEncoderCuda& encoder = static_cast<VelkNvEncoderCuda&>(*encoderHolder);

    // There are two positions when lastIndex is 1, otherwise one. Slot 0 is skipped for a
    // progressive picture.
    const int positions = picture.result.lastIndex == 1 ? 2 : 1;
    for (int p = 0; p < positions; p++) {
        if (p == 0 && picture.progressive) {
            continue;  // a progressive picture is in slot 1
        }
        int count = 1;
        double encFps = 0;
        double srcFps = 0;
        // For an interlaced picture with two fields, the rounded-up rates decide. A 30 fps encoder
        // on a 29.97 source skips field 0 and encodes only field 1. A 60 fps encoder encodes both
        // fields, which doubles the rate.
        if (!picture.progressive && picture.result.lastIndex == 1) {
            encFps = std::ceil(encoder.QarnGetFramerate());
            srcFps = std::ceil(static_cast<double>(picture.frameRate.num) / picture.frameRate.den);
            if (srcFps >= encFps && p == 0) {
                count = 0;  // an output at the source's rate takes one field per frame: the second
            }
        }
        for (int repeat = 0; repeat < count; repeat++) {
            prepareEncoderInput(encoder, picture, p);

            NV_ENC_PIC_PARAMS picParams;
            std::memset(&picParams, 0, sizeof(picParams));
            picParams.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
            int64_t ts = picture.timestamp;
            const uint32_t duration = frameDuration(encoder);
            // An interlaced output encodes the picture as a field pair in the picture's field
            // order and keeps the picture's stamp. Only a progressive output at double rate moves
            // field 1 to the second-field stamp.
            if (output.stream.video.progressive == 0) {
                picParams.pictureStruct = picture.result.topFieldFirst ? NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM
                                                                       : NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP;
            } else if (!picture.progressive && p == 1 && srcFps < encFps) {
                ts = secondFieldTimestamp(picture, duration);
            }
            picParams.inputTimeStamp = static_cast<uint64_t>(ts);
            // Every submitted stamp is queued for this encoder. deliver takes them in the same
            // order to form decoding stamps.
            pendingInputTimestamps[encoderHolder].push(ts);

            const unsigned frameCount = encoder.getEncodedFrameCount();
            // With an infinite GOP and no intra refresh, an intra picture with parameter sets is
            // forced every framesPerSecond submissions. At 30 fps these are submissions 0, 30, 60
            // and so on, about once a second.
            if (encoder.GetConfig().gopLength == NVENC_INFINITE_GOPLENGTH && !isIntraRefreshOn(encoder) &&
                frameCount % framesPerSecond(encoder) == 0) {
                picParams.encodePicFlags = NV_ENC_PIC_FLAG_FORCEINTRA | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
            }
            // The count is raised before EncodeFrame, so a submission that throws still counts.
            encoder.setEncodedFrameCount(frameCount + 1);

            std::vector<QarnOutputPacket> packets;
            // deliver returns at once for an empty list, so a submission that yields no packet yet
            // still passes through.
            encoder.EncodeFrame(packets, &picParams);
            deliver(encoderHolder, output, packets);
        }
    }
}

// Fills the encoder's next input frame from one decoded slot in up to three steps, each writing
// into a pitched scratch plane owned by the input frame. First the bit depth is converted when
// decoder and encoder depths differ. Next the pixel format is converted when the matrix has a
// function for it. Last comes a plain copy when the sizes match, or a resize when they do not. The
// conversion and resize kernels run on the encoder's stream.
void QarnNvidiaEngine_12_1_CUDA::prepareEncoderInput(VelkNvEncoderCuda& encoder, const PictureInfo& picture,
                                                     int position) {
    const std::string& processorId = _config.state.processorId;
    // Sizes come from the picture (a later sequence may have changed the decoder's); scratch planes are
    // allocated once per input slot for the largest picture of the stream, so that every picture fits.
    const DecoderGeometry frame(picture.geometry);
    const DecoderGeometry largest(decoder()->GetMaxFrameGeometry());
    // Scratch planes are sized from the largest geometry, so a plane allocated for one picture
    // also fits every later picture until checkScratchPlanes frees it.
    const DecoderGeometry* velkNvDecoder = &largest;
    NvEncInputFrame* encoderInputFrame = encoder.GetNextInputFrame();
    uint8_t* src = picture.result.frame[position];
    int srcPitch = static_cast<int>(picture.result.pitch[position]);
    const CUstream stream = encoder.getCudaStream();

    const NV_ENC_BUFFER_FORMAT encoderFormat = encoder.GetPixelFormat();
    // Only the two 10-bit encoder formats take 16-bit samples.
    const bool bOut16 = encoderFormat == NV_ENC_BUFFER_FORMAT_YUV420_10BIT ||
                        encoderFormat == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
    // Counts the rows of the whole surface, luma plus every chroma plane. For example, 1080 luma
    // rows with one chroma plane of 540 rows give 1620.
    const int surfaceRows = frame.GetHeight() + frame.GetChromaHeight() * frame.GetNumChromaPlanes();
    const int bitDepth = decoder()->GetBitDepth();

    // An 8-bit picture going into a 10-bit encoder is widened to 16-bit samples; a deeper picture
    // going into an 8-bit encoder is narrowed. The plane is allocated once and reused.
    if (bitDepth == 8 && bOut16) {
        if (encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT] == nullptr) {
            // The width is doubled because each 16-bit sample takes two bytes.
            QARN_CUDA_DRIVER_CALL(
                processorId,
                cuMemAllocPitch((CUdeviceptr*)&encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT],
                                &encoderInputFrame->qarnAdvancePitch[QARN_ENCODER_BIT_CONVERT],
                                velkNvDecoder->GetWidth() * 2,
                                velkNvDecoder->GetHeight() +
                                    velkNvDecoder->GetChromaHeight() * velkNvDecoder->GetNumChromaPlanes(),
                                16));
        }
        uint8_t* plane = static_cast<uint8_t*>(encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT]);
        const int planePitch =
            static_cast<int>(encoderInputFrame->qarnAdvancePitch[QARN_ENCODER_BIT_CONVERT]);
        ConvertUInt8ToUInt16(src, reinterpret_cast<uint16_t*>(plane), srcPitch, planePitch, frame.GetWidth(),
                             surfaceRows, stream);
        // From here src points to the converted plane, so the later steps read from it instead of
        // from the decoder's frame.
        src = plane;
        srcPitch = planePitch;
    } else if (bitDepth > 8 && !bOut16) {
        if (encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT] == nullptr) {
            QARN_CUDA_DRIVER_CALL(
                processorId,
                cuMemAllocPitch((CUdeviceptr*)&encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT],
                                &encoderInputFrame->qarnAdvancePitch[QARN_ENCODER_BIT_CONVERT],
                                velkNvDecoder->GetWidth(),
                                velkNvDecoder->GetHeight() +
                                    velkNvDecoder->GetChromaHeight() * velkNvDecoder->GetNumChromaPlanes(),
                                16));
        }
        uint8_t* plane = static_cast<uint8_t*>(encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT]);
        const int planePitch =
            static_cast<int>(encoderInputFrame->qarnAdvancePitch[QARN_ENCODER_BIT_CONVERT]);
        ConvertUInt16ToUInt8(reinterpret_cast<uint16_t*>(src), plane, srcPitch, planePitch, frame.GetWidth(),
                             surfaceRows, stream);
        src = plane;
        srcPitch = planePitch;
    }

    int videoWidth = frame.GetWidth();
    int videoHeight = frame.GetHeight();
    const QarnPixelFormatConvertFn fn =
        cudaPixelFormatFnMatrix[decoder()->GetOutputFormat()][qarnGetIndexBufferFormatNVENC(encoderFormat)];
    if (fn != nullptr) {
        // With a conversion, the size used below is rounded down to even, so 1919x1081 becomes
        // 1918x1080. Without a conversion an odd size stays as it is.
        videoWidth &= ~1;
        videoHeight &= ~1;
        if (encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_YUV_CONVERT] == nullptr) {
            // These names shadow the outer sizes, so the plane is sized from the largest geometry
            // and not from this picture.
            const int videoWidth = largest.GetWidth() & ~1;
            const int videoHeight = largest.GetHeight() & ~1;
            const int encoderChromaHeight =
                VelkNvEncoder::GetNumChromaPlanes(processorId, encoderFormat) *
                VelkNvEncoder::GetChromaHeight(processorId, encoderFormat, videoHeight);
            QARN_CUDA_DRIVER_CALL(
                processorId,
                cuMemAllocPitch((CUdeviceptr*)&encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_YUV_CONVERT],
                                &encoderInputFrame->qarnAdvancePitch[QARN_ENCODER_YUV_CONVERT],
                                (bOut16 ? videoWidth * 2 : videoWidth), videoHeight + encoderChromaHeight,
                                16));
        }
        uint8_t* plane = static_cast<uint8_t*>(encoderInputFrame->qarnAdvancePtr[QARN_ENCODER_YUV_CONVERT]);
        const int planePitch =
            static_cast<int>(encoderInputFrame->qarnAdvancePitch[QARN_ENCODER_YUV_CONVERT]);
        fn(plane, src, planePitch, srcPitch, frame.GetWidth(), frame.GetHeight(), bOut16, stream);
        src = plane;
        srcPitch = planePitch;
    }

    const int encodeWidth = static_cast<int>(encoder.GetEncodeWidth());
    const int encodeHeight = static_cast<int>(encoder.GetEncodeHeight());
    uint8_t* dst = static_cast<uint8_t*>(encoderInputFrame->inputPtr);
    const int dstPitch = static_cast<int>(encoderInputFrame->pitch);
    // Matching sizes, after any even rounding, get a device-to-device copy. Any other size is
    // resized into the input frame.
    if (encodeWidth == videoWidth && encodeHeight == videoHeight) {
        VelkNvEncoderCuda::QarnCopyFrame(
            processorId, _cudaCtx.get(), src, srcPitch, dst, dstPitch, encodeWidth, encodeHeight,
            CU_MEMORYTYPE_DEVICE, CU_MEMORYTYPE_DEVICE, encoderInputFrame->bufferFormat,
            encoderInputFrame->chromaOffsets, encoderInputFrame->numChromaPlanes, false, NULL);
        return;
    }
    // The encoder format selects the resizer. The 4:2:0 formats use the NV12 or P016 resizer and
    // the 4:4:4 formats use the planar ones, in 8-bit or 16-bit form depending on bOut16.
    switch (encoderFormat) {
        case NV_ENC_BUFFER_FORMAT_NV12:
        case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
            if (bOut16) {
                ResizeP016(processorId, dst, dstPitch, encodeWidth, encodeHeight, src, srcPitch, videoWidth,
                           videoHeight, stream);
            } else {
                ResizeNV12(processorId, dst, dstPitch, encodeWidth, encodeHeight, src, srcPitch, videoWidth,
                           videoHeight, stream);
            }
            break;
        case NV_ENC_BUFFER_FORMAT_YUV444:
        case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
            if (bOut16) {
                ResizeYUV444P16(processorId, dst, dstPitch, encodeWidth, encodeHeight, src, srcPitch,
                                videoWidth, videoHeight, stream);
            } else {
                ResizeYUV444P(processorId, dst, dstPitch, encodeWidth, encodeHeight, src, srcPitch,
                              videoWidth, videoHeight, stream);
            }
            break;
        default:
            break;  // unreachable: the format index lookup above throws for any other format
    }
}

// Passes NVENC's packets to the sink one by one. Each packet gets parameter sets in front where
// they are needed in band, and a decoding stamp from this encoder's queue.
void QarnNvidiaEngine_12_1_CUDA::deliver(const std::shared_ptr<QarnNvidiaEncoder>& encoderHolder,
                                         const VelkProcessorOutput& output,
                                         const std::vector<QarnOutputPacket>& packets) {
    if (packets.empty()) {
        return;
    }
    VelkNvEncoderCuda& encoder = static_cast<VelkNvEncoderCuda&>(*encoderHolder);
    // This is the same input time base that frameDuration uses, so the dts offsets and the stamps
    // share units.
    const QarnRational timeBase = _config.state.currentInput().stream.timeBase;
    const NV_ENC_CONFIG& config = encoder.GetConfig();
    const bool infiniteGop = config.gopLength == NVENC_INFINITE_GOPLENGTH;
    const bool intraRefresh = isIntraRefreshOn(encoder);
    // AV1 packets carry their IVF frame header in front, and key frames their sequence header in band.
    const bool inBandHeaders = sameGuid(encoder.GetInitializeParams().encodeGUID, NV_ENC_CODEC_AV1_GUID);
    // numB counts the pictures between references: a frameIntervalP of 3 gives 2, and 1 or 0 gives
    // 0.
    const int64_t numB = config.frameIntervalP - 1 > 0 ? config.frameIntervalP - 1 : 0;
    const uint32_t duration = frameDuration(encoder);
    std::queue<int64_t>& pending = pendingInputTimestamps[encoderHolder];
    uint64_t& delivered = deliveredPacketCounts[encoderHolder];

    for (const QarnOutputPacket& packet : packets) {
        std::vector<uint8_t> sequenceParams;
        // For any codec except AV1, with an infinite GOP or intra refresh, parameter sets go in
        // front of each intra-refresh packet and of every framesPerSecond-th packet delivered.
        if (!inBandHeaders && (infiniteGop || intraRefresh) &&
            (packet.pictureType == NV_ENC_PIC_TYPE_INTRA_REFRESH ||
             delivered % framesPerSecond(encoder) == 0)) {
            encoder.GetSequenceParams(sequenceParams);
        }
        // Post-increment: index is this packet's position counted from 0, and the counter moves on
        // to the next one.
        const uint64_t index = delivered++;

        // NVENC gives each packet its picture's own time stamp. The decoding stamps run numB pictures
        // behind the submitted ones, so that no packet is decoded after it is shown: the first numB lie
        // one frame apart before the first picture.
        const int64_t pts = static_cast<int64_t>(packet.timestamp);
        // When nothing is queued, the dts stays INT64_MIN.
        int64_t dts = INT64_MIN;
        if (!pending.empty()) {
            // Example with numB 2, a duration of 3000 and a first stamp of 0. Packet 0 gets -6000
            // and packet 1 gets -3000, and neither pops the queue. Packet 2 gets 0 and pops it.
            // Each later packet pops the next submitted stamp.
            if (index < static_cast<uint64_t>(numB)) {
                dts = pending.front() - (numB - static_cast<int64_t>(index)) * duration;
            } else {
                dts = pending.front();
                pending.pop();
            }
        }

        std::vector<uint8_t> data;
        const std::vector<uint8_t>* bytes = &packet.data;
        // The parameter sets are copied into a new buffer ahead of the packet bytes. Without them,
        // the packet's own bytes are passed unchanged.
        if (!sequenceParams.empty()) {
            data.reserve(sequenceParams.size() + packet.data.size());
            data.insert(data.end(), sequenceParams.begin(), sequenceParams.end());
            data.insert(data.end(), packet.data.begin(), packet.data.end());
            bytes = &data;
        }
        // Only a packet whose picture type is IDR is flagged as a key frame.
        qarnDeliverPacket(_config.sink, output, *bytes, timeBase, dts, pts,
                          packet.pictureType == NV_ENC_PIC_TYPE_IDR);
    }
}

}  // namespace nvcsdk_12_1
