// Encoder sessions on the soft NVENC: the slot ring and its lag, the drain, AV1 in IVF framing, parameter
// sets, frame copies, teardown with the soft platform's counters, and every fatal report in a child.
#include <gtest/gtest.h>

#include <memory>

#include "EncoderTestKit.h"
#include "QarnNvidiaEncoderParams.h"
#include "QarnNvidiaEncoderSetup.h"
#include "VelkNvEncoderCuda.h"

using namespace nvcsdk_12_1;

namespace {

// Default session for these tests: H.264 from NV12 at 320x240, frameIntervalP 1 so no B-frames, no
// look-ahead, and a GOP and IDR period of 25. Each test changes only the fields it is about, so
// the buffer counts it expects follow from these values.
class SessionSettings {
public:
    GUID codec = NV_ENC_CODEC_H264_GUID;
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12;
    uint32_t width = 320;
    uint32_t height = 240;
    int frameIntervalP = 1;
    uint16_t lookahead = 0;
    uint32_t gopLength = 25;
};

// Opens a session in the order the encoder needs. CreateDefaultEncoderParams fills params and
// config from preset P1 with high-quality tuning. The frame rate, GOP, B-frame interval,
// look-ahead and IDR period are then overwritten, and only after that does CreateEncoder open the
// session. config is local to this function; the session keeps its own copy, as the preset test
// shows through GetInitializeParams.
std::unique_ptr<VelkNvEncoderCuda> openEncoder(CUcontext context, const SessionSettings& s) {
    auto encoder = std::make_unique<VelkNvEncoderCuda>("p1/out", context, s.width, s.height, s.format);
    NV_ENC_INITIALIZE_PARAMS params{};
    NV_ENC_CONFIG config{};
    params.encodeConfig = &config;
    encoder->CreateDefaultEncoderParams(&params, s.codec, NV_ENC_PRESET_P1_GUID,
                                        NV_ENC_TUNING_INFO_HIGH_QUALITY);
    params.frameRateNum = 25;
    params.frameRateDen = 1;
    config.gopLength = s.gopLength;
    config.frameIntervalP = s.frameIntervalP;
    config.rcParams.lookaheadDepth = s.lookahead;
    // Look-ahead is enabled exactly when a depth is given, so the default depth 0 leaves it off
    // and adds nothing to the buffer count.
    config.rcParams.enableLookahead = s.lookahead > 0;
    // The H.264 IDR period is written for every codec. The HEVC and AV1 periods are written only
    // when that codec is chosen, so each codec puts an IDR picture every gopLength pictures.
    config.encodeCodecConfig.h264Config.idrPeriod = s.gopLength;
    if (qarnIsSameGuid(s.codec, NV_ENC_CODEC_HEVC_GUID)) {
        config.encodeCodecConfig.hevcConfig.idrPeriod = s.gopLength;
    } else if (qarnIsSameGuid(s.codec, NV_ENC_CODEC_AV1_GUID)) {
        config.encodeCodecConfig.av1Config.idrPeriod = s.gopLength;
    }
    // Opening the session here creates the input slots and bitstream buffers whose number
    // GetEncoderBufferCount reports.
    encoder->CreateEncoder(&params);
    return encoder;
}

const uint64_t kTicks = 3600;  // one picture at 25 fps in a 90 kHz time base

// Encodes `count` pictures with time stamps i * kTicks; `perCall` receives how many packets each call gave.
std::vector<QarnOutputPacket> encode(VelkNvEncoderCuda& encoder, CUcontext context, int count,
                                     std::vector<size_t>* perCall = nullptr) {
    std::vector<QarnOutputPacket> all;
    // packets is reused on every call and its content is appended to all. perCall records its size
    // right after EncodeFrame, so EncodeFrame must leave in it only what this call delivered.
    std::vector<QarnOutputPacket> packets;
    for (int i = 0; i < count; ++i) {
        fillNextInput(encoder, context, i);
        NV_ENC_PIC_PARAMS picture{};
        picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
        // Picture i carries stamp i x 3600, so picture 2 carries 7200. The tests later match
        // packet stamps against these values to check output order.
        picture.inputTimeStamp = static_cast<uint64_t>(i) * kTicks;
        encoder.EncodeFrame(packets, &picture);
        if (perCall) {
            perCall->push_back(packets.size());
        }
        all.insert(all.end(), packets.begin(), packets.end());
    }
    return all;
}

std::vector<QarnOutputPacket> drain(VelkNvEncoderCuda& encoder) {
    std::vector<QarnOutputPacket> packets{QarnOutputPacket()};  // EndEncode replaces what was there
    encoder.EndEncode(packets);
    return packets;
}

// Concatenates the payloads in delivery order into the byte stream that is written to disk for
// probing; for AV1 this includes the IVF headers the packets carry.
std::vector<uint8_t> join(const std::vector<QarnOutputPacket>& packets) {
    std::vector<uint8_t> bytes;
    for (const QarnOutputPacket& packet : packets) {
        bytes.insert(bytes.end(), packet.data.begin(), packet.data.end());
    }
    return bytes;
}

// Accepts a four-byte or a three-byte start code at the very beginning. The size checks require at
// least one byte after the code, so a bare start code gives false.
bool startsWithStartCode(const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> three{0, 0, 1};
    const std::vector<uint8_t> four{0, 0, 0, 1};
    return (data.size() > 4 && std::equal(four.begin(), four.end(), data.begin())) ||
           (data.size() > 3 && std::equal(three.begin(), three.end(), data.begin()));
}

// Every test gets a fresh soft CUDA context and its own temporary directory for the files it
// probes.
class EncoderSessionTest : public ::testing::Test {
protected:
    SoftContext context;
    TempDir dir;
};

// With 4 slots the output lags 3 pictures. Calls 0 to 2 deliver nothing, calls 3 to 29 deliver one
// packet each (27 in all), and the drain delivers the remaining 3, for 30 in total.
TEST_F(EncoderSessionTest, FourSlotsGiveALagOfThreeAndTheDrainDeliversTheRest) {
    auto encoder = openEncoder(context.get(), SessionSettings());
    EXPECT_EQ(encoder->GetEncoderBufferCount(), 4);
    EXPECT_EQ(encoder->GetOutputLag(), 3);

    std::vector<size_t> perCall;
    std::vector<QarnOutputPacket> packets = encode(*encoder, context.get(), 30, &perCall);
    std::vector<size_t> expected(30, 1);
    expected[0] = expected[1] = expected[2] = 0;
    EXPECT_EQ(perCall, expected);
    const std::vector<QarnOutputPacket> rest = drain(*encoder);
    EXPECT_EQ(rest.size(), 3u);
    packets.insert(packets.end(), rest.begin(), rest.end());

    ASSERT_EQ(packets.size(), 30u);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].timestamp, i * kTicks) << i;        // no B-frames: output in input order
        EXPECT_TRUE(startsWithStartCode(packets[i].data)) << i;  // no IVF framing outside AV1
    }
    // The IDR period of 25 makes pictures 0 and 25 IDR, and the probed picture types show the
    // same.
    EXPECT_EQ(packets[0].pictureType, NV_ENC_PIC_TYPE_IDR);
    EXPECT_EQ(packets[25].pictureType, NV_ENC_PIC_TYPE_IDR);

    // The joined stream is probed as a file, so the check covers the bytes themselves and not only
    // the encoder's packet fields.
    const std::string path = dir.path() + "/out.h264";
    writeFile(path, join(packets));
    const ProbeResult probed = probe(path);
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 240);
    EXPECT_EQ(probed.pictTypes, "IPPPPPPPPPPPPPPPPPPPPPPPPIPPPP");
}

// The buffer count is frameIntervalP + lookaheadDepth + 3, here 4 + 8 + 3 = 15, and the lag is one
// less, 14. The default session gives 1 + 0 + 3 = 4 by the same rule.
TEST_F(EncoderSessionTest, ThreeBFramesAndLookAheadEightGiveFifteenSlots) {
    SessionSettings settings;
    settings.frameIntervalP = 4;
    settings.lookahead = 8;
    settings.gopLength = 50;
    auto encoder = openEncoder(context.get(), settings);
    EXPECT_EQ(encoder->GetEncoderBufferCount(), 15);
    EXPECT_EQ(encoder->GetOutputLag(), 14);

    std::vector<size_t> perCall;
    std::vector<QarnOutputPacket> packets = encode(*encoder, context.get(), 40, &perCall);
    for (size_t i = 0; i < perCall.size(); ++i) {
        // Calls 0 to 13 deliver nothing and calls 14 to 39 deliver one packet each, 26 in all; the
        // drain delivers the other 14.
        EXPECT_EQ(perCall[i], i < 14 ? 0u : 1u) << i;
    }
    const std::vector<QarnOutputPacket> rest = drain(*encoder);
    packets.insert(packets.end(), rest.begin(), rest.end());
    ASSERT_EQ(packets.size(), 40u);
    std::vector<uint64_t> stamps;
    for (const QarnOutputPacket& packet : packets) {
        stamps.push_back(packet.timestamp);
    }
    // With B-frames, packets leave in coding order, so the stamps are sorted before checking that
    // each multiple of kTicks from 0 to 39 appears exactly once.
    std::sort(stamps.begin(), stamps.end());
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i], i * kTicks);
    }

    const std::string path = dir.path() + "/b.h264";
    writeFile(path, join(packets));
    const ProbeResult probed = probe(path);
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.pictTypes.size(), 40u);
    // At least one B picture must appear in the probed stream, showing that frameIntervalP 4
    // really produced B-frames.
    EXPECT_NE(probed.pictTypes.find('B'), std::string::npos) << probed.pictTypes;
}

// A GOP of one picture leaves no room for B-frames, so frameIntervalP is cut from 4 to 1 and the
// buffer count becomes 1 + 0 + 3 = 4.
TEST_F(EncoderSessionTest, AGopOfOneShortensTheBFramePattern) {
    SessionSettings settings;
    settings.frameIntervalP = 4;
    settings.gopLength = 1;
    auto encoder = openEncoder(context.get(), settings);
    EXPECT_EQ(encoder->GetConfig().frameIntervalP, 1);
    EXPECT_EQ(encoder->GetEncoderBufferCount(), 4);

    // An infinite GOP is compared unsigned and keeps the pattern.
    settings.gopLength = NVENC_INFINITE_GOPLENGTH;
    auto infinite = openEncoder(context.get(), settings);
    EXPECT_EQ(infinite->GetConfig().frameIntervalP, 4);
}

// With encodeConfig null at CreateEncoder, the session takes the preset's configuration, which
// carries the current config version and a positive GOP length.
TEST_F(EncoderSessionTest, WithoutAConfigurationThePresetIsTaken) {
    VelkNvEncoderCuda encoder("p1/out", context.get(), 320, 240, NV_ENC_BUFFER_FORMAT_NV12);
    NV_ENC_INITIALIZE_PARAMS params{};
    NV_ENC_CONFIG config{};
    params.encodeConfig = &config;
    encoder.CreateDefaultEncoderParams(&params, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID,
                                       NV_ENC_TUNING_INFO_LOW_LATENCY);
    params.encodeConfig = nullptr;
    encoder.CreateEncoder(&params);
    const NV_ENC_CONFIG& taken = encoder.GetConfig();
    EXPECT_EQ(taken.version, NV_ENC_CONFIG_VER);
    EXPECT_GT(taken.gopLength, 0u);
    // The same buffer-count rule holds for whatever values the preset supplies.
    EXPECT_EQ(encoder.GetEncoderBufferCount(), taken.frameIntervalP + taken.rcParams.lookaheadDepth + 3);
    // The stored initialize params point at the session's own copy of the config.
    EXPECT_EQ(encoder.GetInitializeParams().encodeConfig, &taken);
    std::vector<QarnOutputPacket> packets = encode(encoder, context.get(), 8);
    const std::vector<QarnOutputPacket> rest = drain(encoder);
    // Only the sum over encode and drain is checked, since the preset's values decide how the 8
    // packets are split between them.
    EXPECT_EQ(packets.size() + rest.size(), 8u);
}

// The first packet holds a 32-byte file header and then a 12-byte frame header, 44 bytes before
// its payload. Every later packet holds only the 12-byte frame header.
TEST_F(EncoderSessionTest, Av1PacketsCarryTheIvfFileHeaderOnceAndAFrameHeaderEach) {
    SessionSettings settings;
    settings.codec = NV_ENC_CODEC_AV1_GUID;
    auto encoder = openEncoder(context.get(), settings);
    std::vector<QarnOutputPacket> packets = encode(*encoder, context.get(), 6);
    const std::vector<QarnOutputPacket> rest = drain(*encoder);
    packets.insert(packets.end(), rest.begin(), rest.end());
    ASSERT_EQ(packets.size(), 6u);

    const std::vector<uint8_t> fileHeader{'D', 'K',  'I',  'F',  0,    0,  32, 0, 'A', 'V', '0',
                                          '1', 0x40, 0x01, 0xF0, 0x00, 25, 0,  0, 0,   1,   0,
                                          0,   0,    0xFF, 0xFF, 0,    0,  0,  0, 0,   0};
    for (size_t i = 0; i < packets.size(); ++i) {
        const std::vector<uint8_t>& data = packets[i].data;
        const size_t headers = i == 0 ? 44 : 12;
        ASSERT_GT(data.size(), headers) << i;
        if (i == 0) {
            EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 32), fileHeader);
        }
        // The frame header is the payload size in 4 bytes and the stamp in 8 bytes, both least
        // significant byte first. Packet 2 with 150 bytes of data would carry size 138 and stamp
        // 7200.
        const uint32_t size = static_cast<uint32_t>(data.size() - headers);
        const uint64_t stamp = i * kTicks;
        std::vector<uint8_t> frameHeader;
        for (int b = 0; b < 4; ++b) {
            frameHeader.push_back(static_cast<uint8_t>(size >> (8 * b)));
        }
        for (int b = 0; b < 8; ++b) {
            frameHeader.push_back(static_cast<uint8_t>(stamp >> (8 * b)));
        }
        // The frame header is the 12 bytes just before the payload, so in packet 0 it starts at
        // byte 32, right after the file header.
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + static_cast<long>(headers) - 12,
                                       data.begin() + static_cast<long>(headers)),
                  frameHeader)
            << i;
    }

    const std::string path = dir.path() + "/out.ivf";
    writeFile(path, join(packets));
    const ProbeResult probed = probe(path);
    EXPECT_EQ(probed.codec, "av1");
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 240);
    EXPECT_EQ(probed.pictTypes.size(), 6u);
}

// Each codec and input format pair encodes 8 pictures at 192x108. The probed file must report that
// codec, that size and 8 pictures, so the 10-bit and 4:4:4 inputs are checked end to end like
// NV12.
TEST_F(EncoderSessionTest, EachCodecAndInputFormatDecodes) {
    const struct {
        GUID codec;
        NV_ENC_BUFFER_FORMAT format;
        const char* probed;
        const char* file;
    } cases[] = {
        {NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV444, "h264", "444.h264"},
        {NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_NV12, "hevc", "420.hevc"},
        {NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, "hevc", "420p10.hevc"},
        {NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, "hevc", "444p10.hevc"},
        {NV_ENC_CODEC_AV1_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, "av1", "420p10.ivf"},
    };
    for (const auto& c : cases) {
        SessionSettings settings;
        settings.codec = c.codec;
        settings.format = c.format;
        settings.width = 192;
        settings.height = 108;
        auto encoder = openEncoder(context.get(), settings);
        std::vector<QarnOutputPacket> packets = encode(*encoder, context.get(), 8);
        const std::vector<QarnOutputPacket> rest = drain(*encoder);
        packets.insert(packets.end(), rest.begin(), rest.end());
        const std::string path = dir.path() + "/" + c.file;
        writeFile(path, join(packets));
        const ProbeResult probed = probe(path);
        EXPECT_EQ(probed.codec, c.probed) << c.file;
        EXPECT_EQ(probed.width, 192) << c.file;
        EXPECT_EQ(probed.height, 108) << c.file;
        EXPECT_EQ(probed.pictTypes.size(), 8u) << c.file;
    }
}

// For both H.264 and HEVC, the parameter sets must begin with a start code and be the exact prefix
// of the first packet.
TEST_F(EncoderSessionTest, SequenceParametersAreTheOnesInFrontOfTheFirstPicture) {
    for (GUID codec : {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID}) {
        SessionSettings settings;
        settings.codec = codec;
        auto encoder = openEncoder(context.get(), settings);
        // The vector starts with three bytes, so leftovers would break the start-code check unless
        // GetSequenceParams replaces the content.
        std::vector<uint8_t> parameterSets{1, 2, 3};
        encoder->GetSequenceParams(parameterSets);
        ASSERT_TRUE(startsWithStartCode(parameterSets));
        ASSERT_LE(parameterSets.size(), 1024u);
        std::vector<QarnOutputPacket> packets = encode(*encoder, context.get(), 4);
        // Four pictures against a lag of 3 leave exactly one packet, the first picture's.
        ASSERT_EQ(packets.size(), 1u);
        ASSERT_GT(packets[0].data.size(), parameterSets.size());
        EXPECT_TRUE(std::equal(parameterSets.begin(), parameterSets.end(), packets[0].data.begin()));
    }
}

// The session is built through setupQarnNvidiaEncoder from an output description rather than
// through openEncoder. The description asks for interlaced output, no B-frames and a gopLength of
// -1, and every picture is submitted as a top-then-bottom field pair.
TEST_F(EncoderSessionTest, TheCallersPictureStructureAndFlagsReachTheEncoder) {
    // Field encoding: the picture structure is the caller's, not forced to frames.
    VelkProcessorOutput output = makeOutput(QarnVideoCodec_H264, 320, 240, 25, 1);
    output.stream.video.progressive = 0;
    output.stream.video.maxBFrames = 0;
    output.stream.video.gopLength = -1;
    auto encoder = std::static_pointer_cast<VelkNvEncoderCuda>(setupQarnNvidiaEncoder(
        "p1", cudaVideoSurfaceFormat_NV12, makeFormat(320, 240, 25, 1), output, context.get()));
    std::vector<QarnOutputPacket> all;
    std::vector<QarnOutputPacket> packets;
    std::vector<uint8_t> parameterSets;
    encoder->GetSequenceParams(parameterSets);
    for (int i = 0; i < 20; ++i) {
        fillNextInput(*encoder, context.get(), i);
        NV_ENC_PIC_PARAMS picture{};
        picture.pictureStruct = NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM;
        picture.inputTimeStamp = static_cast<uint64_t>(i) * kTicks;
        // Picture 10 asks for a forced intra picture with parameter sets. It must come out as IDR
        // starting with the same parameter sets, while picture 9 before it stays P.
        if (i == 10) {
            picture.encodePicFlags = NV_ENC_PIC_FLAG_FORCEINTRA | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
        }
        encoder->EncodeFrame(packets, &picture);
        all.insert(all.end(), packets.begin(), packets.end());
    }
    const std::vector<QarnOutputPacket> rest = drain(*encoder);
    all.insert(all.end(), rest.begin(), rest.end());
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all[10].pictureType, NV_ENC_PIC_TYPE_IDR);
    ASSERT_GT(all[10].data.size(), parameterSets.size());
    EXPECT_TRUE(std::equal(parameterSets.begin(), parameterSets.end(), all[10].data.begin()));
    EXPECT_EQ(all[9].pictureType, NV_ENC_PIC_TYPE_P);

    const std::string path = dir.path() + "/fields.h264";
    writeFile(path, join(all));
    const ProbeResult probed = probe(path);
    EXPECT_EQ(probed.codec, "h264");
    // The probed field order "tt" shows that the field structure reached the bitstream.
    EXPECT_EQ(probed.fieldOrder, "tt");
}

// Destroying a session while pictures are still inside the lag must release everything it took.
// The 4 slots give 4 bitstream buffers and 4 registered resources, and each of the 10 pictures is
// mapped and unmapped once. The 5 allocations are the 4 input buffers plus the scratch plane added
// below.
TEST_F(EncoderSessionTest, DestroyingInsideTheLagDiscardsThoseAndReleasesEverything) {
    const char* counters[] = {"nvenc.session.opened",
                              "nvenc.session.destroyed",
                              "nvenc.picture.submitted",
                              "nvenc.picture.delivered",
                              "nvenc.bitstream.created",
                              "nvenc.bitstream.destroyed",
                              "nvenc.resource.registered",
                              "nvenc.resource.unregistered",
                              "nvenc.resource.mapped",
                              "nvenc.resource.unmapped",
                              "nvenc.released_with_session",
                              "cuda.mem.allocs",
                              "cuda.mem.frees",
                              "cuda.stream.created",
                              "cuda.stream.destroyed"};
    // The counters belong to the soft platform and keep counting across tests, so only the
    // difference between before and after is compared.
    std::map<std::string, int64_t> before;
    for (const char* name : counters) {
        before[name] = softCounter(name);
    }
    size_t delivered = 0;
    {
        // The block ends the encoder's life, so its destructor has run before the counters are
        // read again.
        auto encoder = openEncoder(context.get(), SessionSettings());
        delivered = encode(*encoder, context.get(), 10).size();
        // A scratch plane the pipeline would have added is freed with the slot.
        NvEncInputFrame* input = encoder->GetNextInputFrame();
        // The allocation is made with the session's context current, and that context is popped
        // again so that no context stays current afterwards.
        ASSERT_EQ(cuCtxPushCurrent(context.get()), CUDA_SUCCESS);
        CUdeviceptr scratch = 0;
        ASSERT_EQ(cuMemAllocPitch(&scratch, &input->qarnAdvancePitch[QARN_ENCODER_YUV_CONVERT], 640, 360, 16),
                  CUDA_SUCCESS);
        input->qarnAdvancePtr[QARN_ENCODER_YUV_CONVERT] = reinterpret_cast<void*>(scratch);
        CUcontext popped = nullptr;
        ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    }
    // 10 pictures minus the lag of 3 gives 7 delivered to the caller.
    EXPECT_EQ(delivered, 7u);
    std::map<std::string, int64_t> delta;
    for (const char* name : counters) {
        delta[name] = softCounter(name) - before[name];
    }
    EXPECT_EQ(delta["nvenc.session.opened"], 1);
    EXPECT_EQ(delta["nvenc.session.destroyed"], 1);
    EXPECT_EQ(delta["nvenc.picture.submitted"], 10);
    EXPECT_EQ(delta["nvenc.picture.delivered"], 10);  // the last three flushed and dropped
    EXPECT_EQ(delta["nvenc.bitstream.created"], 4);
    EXPECT_EQ(delta["nvenc.bitstream.destroyed"], 4);
    EXPECT_EQ(delta["nvenc.resource.registered"], 4);
    EXPECT_EQ(delta["nvenc.resource.unregistered"], 4);
    EXPECT_EQ(delta["nvenc.resource.mapped"], 10);
    EXPECT_EQ(delta["nvenc.resource.unmapped"], 10);
    EXPECT_EQ(delta["nvenc.released_with_session"], 0);
    EXPECT_EQ(delta["cuda.mem.allocs"], 5);
    EXPECT_EQ(delta["cuda.mem.frees"], 5);
    EXPECT_EQ(delta["cuda.stream.created"], 1);
    EXPECT_EQ(delta["cuda.stream.destroyed"], 1);
}

// Each format is copied from host to device and back into a packed host buffer prefilled with
// 0xEE, and must come back exactly. 33x17 is odd in both directions, so the 4:2:0 chroma planes
// cannot be an exact half of the luma.
TEST_F(EncoderSessionTest, CopyFrameRoundTripsEveryFormatAtOddSizes) {
    const int width = 33;
    const int height = 17;
    for (NV_ENC_BUFFER_FORMAT format :
         {NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_BUFFER_FORMAT_YUV444, NV_ENC_BUFFER_FORMAT_YUV420_10BIT,
          NV_ENC_BUFFER_FORMAT_YUV444_10BIT}) {
        for (int mode = 0; mode < 3; ++mode) {  // synchronous, on a stream, unaligned device source
            const std::vector<uint8_t> picture = testPicture(format, width, height, 5);
            const uint32_t planes = VelkNvEncoder::GetNumChromaPlanes("t", format);
            // rows covers the luma plus every chroma plane at one pitch, which is the height the
            // pitched allocation needs for the whole picture.
            const uint32_t rows = height + planes * VelkNvEncoder::GetChromaHeight("t", format, height);
            ASSERT_EQ(cuCtxPushCurrent(context.get()), CUDA_SUCCESS);
            CUdeviceptr device = 0;
            size_t pitch = 0;
            ASSERT_EQ(cuMemAllocPitch(&device, &pitch, VelkNvEncoder::GetWidthInBytes("t", format, width),
                                      rows, 16),
                      CUDA_SUCCESS);
            CUstream stream = nullptr;
            // Only mode 1 creates a stream. In modes 0 and 2 the stream stays null, which selects
            // the plain cuMemcpy2D over the async form.
            if (mode == 1) {
                ASSERT_EQ(cuStreamCreate(&stream, CU_STREAM_DEFAULT), CUDA_SUCCESS);
            }
            CUcontext popped = nullptr;
            ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);

            std::vector<uint32_t> deviceOffsets;
            // Chroma offsets come from the device pitch for the upload and from the packed row
            // width for the download, so each side finds its planes with its own row length.
            VelkNvEncoder::GetChromaSubPlaneOffsets("t", format, static_cast<uint32_t>(pitch), height,
                                                    deviceOffsets);
            // The offset arrays are resized to two entries before being passed, whatever the
            // format's plane count.
            deviceOffsets.resize(2);
            VelkNvEncoderCuda::QarnCopyFrame("t", context.get(), picture.data(), 0,
                                             reinterpret_cast<void*>(device), static_cast<uint32_t>(pitch),
                                             width, height, CU_MEMORYTYPE_HOST, CU_MEMORYTYPE_DEVICE, format,
                                             deviceOffsets.data(), planes, false, stream);
            std::vector<uint8_t> back(picture.size(), 0xEE);
            std::vector<uint32_t> hostOffsets;
            VelkNvEncoder::GetChromaSubPlaneOffsets(
                "t", format, VelkNvEncoder::GetWidthInBytes("t", format, width), height, hostOffsets);
            hostOffsets.resize(2);
            VelkNvEncoderCuda::QarnCopyFrame("t", context.get(), reinterpret_cast<const void*>(device),
                                             static_cast<uint32_t>(pitch), back.data(), 0, width, height,
                                             CU_MEMORYTYPE_DEVICE, CU_MEMORYTYPE_HOST, format,
                                             hostOffsets.data(), planes, mode == 2, stream);
            EXPECT_EQ(back, picture) << format << " mode " << mode;

            ASSERT_EQ(cuCtxPushCurrent(context.get()), CUDA_SUCCESS);
            if (stream) {
                EXPECT_EQ(cuStreamDestroy(stream), CUDA_SUCCESS);
            }
            EXPECT_EQ(cuMemFree(device), CUDA_SUCCESS);
            ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
        }
    }
    // current starts as a non-null value, so a successful query that sets it to null is visible.
    CUcontext current = reinterpret_cast<CUcontext>(1);
    EXPECT_EQ(cuCtxGetCurrent(&current), CUDA_SUCCESS);
    EXPECT_EQ(current, nullptr);  // every push was popped
}

// The common tail of an NVENC failure report of encoder p1/out.
std::string nvencCall(const std::string& call, const std::string& status) {
    return "NVENC API call \"" + call + "\" returned code " + status;
}

// Each of these constants is the status name and description of one code, joined the way the
// reports print them.
const std::string kGeneric = "NV_ENC_ERR_GENERIC, Unknown internal error has occurred";
const std::string kOutOfMemory =
    "NV_ENC_ERR_OUT_OF_MEMORY, API call failed because it was unable to allocate enough memory to perform "
    "the "
    "requested operation";
const std::string kInvalidContext = "CUDA_ERROR_INVALID_CONTEXT, invalid device context";
const std::string kInvalidValue = "CUDA_ERROR_INVALID_VALUE, invalid argument";
const std::string kInvalidParam =
    "NV_ENC_ERR_INVALID_PARAM, One or more of the parameter passed to the API call is invalid";

// Every case runs the same script in a child, with one soft setting that makes one call fail. The
// script opens a session, queries a capability, encodes six pictures, fetches parameter sets and
// drains, so every listed call is reached. Driver failures end with status 17 and NVENC failures
// with 19, and the line names the source file and the quoted call.
TEST(EncoderSessionFatalTest, EveryFailingCallEndsTheProcessWithItsLine) {
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        int status;
        std::string file;
        std::string body;
    } cases[] = {
        {"driver too old",
         {{"QARN_SOFT_NVENC_MAX_VERSION", "192"}},
         19,
         "VelkNvEncoder.cpp",
         "NVENC exit message : Current Driver Version does not support this NvEncodeAPI version, please "
         "upgrade "
         "driver, code NV_ENC_ERR_INVALID_VERSION, Invalid struct version was used by the client"},
        {"version query",
         {{"QARN_SOFT_FAIL", "NvEncodeAPIGetMaxSupportedVersion:1:20"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("NvEncodeAPIGetMaxSupportedVersion(&version)", kGeneric)},
        {"instance",
         {{"QARN_SOFT_FAIL", "NvEncodeAPICreateInstance:1:15"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("NvEncodeAPICreateInstance(&m_nvenc)",
                   "NV_ENC_ERR_INVALID_VERSION, Invalid struct version was used by the client")},
        {"session",
         {{"QARN_SOFT_FAIL", "nvEncOpenEncodeSessionEx:1:10"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncOpenEncodeSessionEx(&encodeSessionExParams, &hEncoder)", kOutOfMemory)},
        {"stream",
         {{"QARN_SOFT_FAIL", "cuStreamCreate:1:2"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuStreamCreate(&_cudaStream, CU_STREAM_DEFAULT)\" returned code "
         "CUDA_ERROR_OUT_OF_MEMORY, out of memory"},
        {"initialize",
         {{"QARN_SOFT_FAIL", "nvEncInitializeEncoder:1:8"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncInitializeEncoder(m_hEncoder, &m_initializeParams)", kInvalidParam)},
        {"bitstream buffer",
         {{"QARN_SOFT_FAIL", "nvEncCreateBitstreamBuffer:2:10"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncCreateBitstreamBuffer(m_hEncoder, &createBitstreamBuffer)", kOutOfMemory)},
        {"input buffer",
         {{"QARN_SOFT_FAIL", "cuMemAllocPitch:3:2"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuMemAllocPitch((CUdeviceptr*)&pDeviceFrame, &m_cudaPitch, "
         "GetWidthInBytes(_processorId, "
         "GetPixelFormat(), GetMaxEncodeWidth()), GetMaxEncodeHeight() + chromaHeight, 16)\" returned code "
         "CUDA_ERROR_OUT_OF_MEMORY, out of memory"},
        {"register",
         {{"QARN_SOFT_FAIL", "nvEncRegisterResource:4:23"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncRegisterResource(m_hEncoder, &registerResource)",
                   "NV_ENC_ERR_RESOURCE_REGISTER_FAILED, ::NvEncRegisterResource API failed to register the "
                   "resource")},
        {"map",
         {{"QARN_SOFT_FAIL", "nvEncMapInputResource:2:16"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall(
             "m_nvenc.nvEncMapInputResource(m_hEncoder, &mapInputResource)",
             "NV_ENC_ERR_MAP_FAILED, ::NvEncMapInputResource() API failed to map the client provided input "
             "resource")},
        {"encode",
         {{"QARN_SOFT_FAIL", "nvEncEncodePicture:2:20"}},
         19,
         "VelkNvEncoder.cpp",
         "NVENC exit message : nvEncEncodePicture API failed, code " + kGeneric},
        {"lock",
         {{"QARN_SOFT_FAIL", "nvEncLockBitstream:1:13"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncLockBitstream(m_hEncoder, &lockBitstreamData)",
                   "NV_ENC_ERR_LOCK_BUSY, ::NvEncLockBitstream() failed to lock the output buffer")},
        {"unlock",
         {{"QARN_SOFT_FAIL", "nvEncUnlockBitstream:1:9"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncUnlockBitstream(m_hEncoder, lockBitstreamData.outputBitstream)",
                   "NV_ENC_ERR_INVALID_CALL, API call was made in wrong sequence/order")},
        {"unmap",
         {{"QARN_SOFT_FAIL", "nvEncUnmapInputResource:1:25"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall(
             "m_nvenc.nvEncUnmapInputResource(m_hEncoder, m_vMappedInputBuffers[m_iGot % m_nEncoderBuffer])",
             "NV_ENC_ERR_RESOURCE_NOT_MAPPED, Client is attempting to unmap a resource that has not been "
             "successfully mapped")},
        {"sequence parameters",
         {{"QARN_SOFT_FAIL", "nvEncGetSequenceParams:1:14"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall(
             "m_nvenc.nvEncGetSequenceParams(m_hEncoder, &payload)",
             "NV_ENC_ERR_NOT_ENOUGH_BUFFER, Size of the user buffer passed by the client is insufficient for "
             "the requested operation")},
        {"preset configuration",
         {{"QARN_SOFT_FAIL", "nvEncGetEncodePresetConfig:1:8"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncGetEncodePresetConfig(m_hEncoder, codecGuid, presetGuid, &presetConfig)",
                   kInvalidParam)},
        {"tuned preset configuration",
         {{"QARN_SOFT_FAIL", "nvEncGetEncodePresetConfigEx:1:8"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncGetEncodePresetConfigEx(m_hEncoder, codecGuid, presetGuid, tuningInfo, "
                   "&presetConfigEx)",
                   kInvalidParam)},
        {"capability",
         {{"QARN_SOFT_FAIL", "nvEncGetEncodeCaps:1:8"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncGetEncodeCaps(m_hEncoder, guidCodec, &capsParam, &v)", kInvalidParam)},
        {"streams",
         {{"QARN_SOFT_FAIL", "nvEncSetIOCudaStreams:1:8"}},
         19,
         "VelkNvEncoderCuda.cpp",
         nvencCall("m_nvenc.nvEncSetIOCudaStreams(m_hEncoder, &_cudaStream, &_cudaStream)", kInvalidParam)},
        {"push",
         {{"QARN_SOFT_FAIL", "cuCtxPushCurrent:1:201"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuCtxPushCurrent(m_cuContext)\" returned code " + kInvalidContext},
        {"pop",
         {{"QARN_SOFT_FAIL", "cuCtxPopCurrent:2:201"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuCtxPopCurrent(NULL)\" returned code " + kInvalidContext},
        {"copy push",
         {{"QARN_SOFT_FAIL", "cuCtxPushCurrent:3:201"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuCtxPushCurrent(device)\" returned code " + kInvalidContext},
        {"copy",
         {{"QARN_SOFT_FAIL", "cuMemcpy2D:1:1"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"stream == NULL ? cuMemcpy2D(&m) : cuMemcpy2DAsync(&m, stream)\" returned code " +
             kInvalidValue},
        {"free",
         {{"QARN_SOFT_FAIL", "cuMemFree:1:1"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuMemFree(reinterpret_cast<CUdeviceptr>(m_vInputFrames[i].inputPtr))\" returned "
         "code " +
             kInvalidValue},
        {"stream destruction",
         {{"QARN_SOFT_FAIL", "cuStreamDestroy:1:1"}},
         17,
         "VelkNvEncoderCuda.cpp",
         "CUDA DRIVER API \"cuStreamDestroy(_cudaStream)\" returned code " + kInvalidValue},
        {"end of stream",
         {{"QARN_SOFT_FAIL", "nvEncEncodePicture:7:20"}},
         19,
         "VelkNvEncoder.cpp",
         nvencCall("m_nvenc.nvEncEncodePicture(m_hEncoder, &picParams)", kGeneric)},
    };
    for (const auto& c : cases) {
        // The lambda captures nothing; the soft setting alone decides which call fails in the
        // child.
        const ChildResult result = runInChild(c.settings, [] {
            SoftContext context;
            auto encoder = openEncoder(context.get(), SessionSettings());
            encoder->GetCapabilityValue(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES);
            encode(*encoder, context.get(), 6);
            std::vector<uint8_t> parameterSets;
            encoder->GetSequenceParams(parameterSets);
            drain(*encoder);
        });
        EXPECT_EQ(result.status, c.status) << c.name;
        // fatalLine builds the full expected error line from the file, the processor id and the
        // body, and the log descriptor must stay empty.
        EXPECT_EQ(result.error, fatalLine(c.file, "p1/out", c.body)) << c.name;
        EXPECT_EQ(result.log, "") << c.name;
    }
}

// Destruction frees a slot's input buffer and then its scratch planes. The expected line quotes
// the scratch-plane free, so the failure must come from that second step.
TEST(EncoderSessionFatalTest, ScratchPlaneReleaseAndUnalignedCopy) {
    const ChildResult release = runInChild({{"QARN_SOFT_FAIL", "cuMemFree:2:1"}}, [] {
        SoftContext context;
        auto encoder = openEncoder(context.get(), SessionSettings());
        NvEncInputFrame* input = encoder->GetNextInputFrame();  // slot 0
        cuCtxPushCurrent(context.get());
        CUdeviceptr scratch = 0;
        cuMemAllocPitch(&scratch, &input->qarnAdvancePitch[QARN_ENCODER_BIT_CONVERT], 640, 360, 16);
        input->qarnAdvancePtr[QARN_ENCODER_BIT_CONVERT] = reinterpret_cast<void*>(scratch);
        CUcontext popped = nullptr;
        cuCtxPopCurrent(&popped);
        encoder.reset();  // frees slot 0's buffer, then its scratch plane
    });
    EXPECT_EQ(release.status, 17);
    EXPECT_EQ(
        release.error,
        fatalLine(
            "VelkNvEncoderCuda.cpp", "p1/out",
            "CUDA DRIVER API \"cuMemFree(reinterpret_cast<CUdeviceptr>(m_vInputFrames[i].qarnAdvancePtr[j]))"
            "\" returned code " +
                kInvalidValue));

    // Passing true as the last flag makes the device-to-host copy use cuMemcpy2DUnaligned, and its
    // failure ends with the driver status 17.
    const ChildResult copy = runInChild({{"QARN_SOFT_FAIL", "cuMemcpy2DUnaligned:1:1"}}, [] {
        SoftContext context;
        cuCtxPushCurrent(context.get());
        CUdeviceptr device = 0;
        cuMemAlloc(&device, 64 * 48);
        CUcontext popped = nullptr;
        cuCtxPopCurrent(&popped);
        std::vector<uint8_t> host(64 * 48);
        const uint32_t offsets[2] = {0, 0};
        VelkNvEncoderCuda::QarnCopyFrame("p1/out", context.get(), reinterpret_cast<const void*>(device), 64,
                                         host.data(), 64, 64, 32, CU_MEMORYTYPE_DEVICE, CU_MEMORYTYPE_HOST,
                                         NV_ENC_BUFFER_FORMAT_NV12, offsets, 1, true);
    });
    EXPECT_EQ(copy.status, 17);
    EXPECT_EQ(copy.error,
              fatalLine("VelkNvEncoderCuda.cpp", "p1/out",
                        "CUDA DRIVER API \"cuMemcpy2DUnaligned(&m)\" returned code " + kInvalidValue));
}

// Every case ends with status 19 and an "NVENC exit message" line. The file is
// VelkNvEncoderCuda.cpp only for the cases whose names begin with "copy".
TEST(EncoderSessionFatalTest, StateAndParameterChecks) {
    // Each body breaks one rule on a freshly opened session.
    typedef std::function<void(VelkNvEncoderCuda&, NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&)> Breach;
    const struct {
        const char* name;
        NV_ENC_BUFFER_FORMAT format;
        GUID codec;
        Breach breach;
        std::string body;
    } cases[] = {
        {"encode before create", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&) {
             std::vector<QarnOutputPacket> packets;
             e.EncodeFrame(packets);
         },
         "Encoder device not found, code NV_ENC_ERR_NO_ENCODE_DEVICE, No encode capable devices were "
         "detected"},
        {"end before create", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&) {
             std::vector<QarnOutputPacket> packets;
             e.EndEncode(packets);
         },
         "Encoder device not initialized, code NV_ENC_ERR_ENCODER_NOT_INITIALIZED, Encoder has not been "
         "initialized "
         "with ::NvEncInitializeEncoder() or that initialization has failed"},
        {"no parameters", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&) { e.CreateEncoder(nullptr); },
         "Invalid NV_ENC_INITIALIZE_PARAMS ptr, code NV_ENC_ERR_INVALID_PTR, One or more of the pointers "
         "passed to "
         "the API call is invalid"},
        {"no configuration", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) {
             // CreateDefaultEncoderParams refuses params without a config, since the config is
             // where it writes the preset values.
             p.encodeConfig = nullptr;
             e.CreateDefaultEncoderParams(&p, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID);
         },
         "pInitializeParams and pInitializeParams->encodeConfig can't be NULL, code NV_ENC_ERR_INVALID_PTR, "
         "One or "
         "more of the pointers passed to the API call is invalid"},
        {"zero size", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) {
             p.encodeHeight = 0;
             e.CreateEncoder(&p);
         },
         "Invalid encoder width and height, code " + kInvalidParam},
        {"codec", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) {
             // A preset GUID given in place of a codec GUID is refused as a codec.
             p.encodeGUID = NV_ENC_PRESET_P1_GUID;
             e.CreateEncoder(&p);
         },
         "Invalid codec guid, code " + kInvalidParam},
        {"10-bit H.264", NV_ENC_BUFFER_FORMAT_YUV420_10BIT, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { e.CreateEncoder(&p); },
         "10-bit format isn't supported by H264 encoder, code " + kInvalidParam},
        {"4:4:4 AV1", NV_ENC_BUFFER_FORMAT_YUV444, NV_ENC_CODEC_AV1_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG&) { e.CreateEncoder(&p); },
         "YUV444 format isn't supported by AV1 encoder, code " + kInvalidParam},
        {"H.264 chroma format", NV_ENC_BUFFER_FORMAT_YUV444, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG& c) {
             // The chroma format must agree with the input buffer format: YUV444 input with
             // chromaFormatIDC 1 is refused, and the HEVC and AV1 chroma cases below check the
             // same rule.
             c.encodeCodecConfig.h264Config.chromaFormatIDC = 1;
             e.CreateEncoder(&p);
         },
         "Invalid ChromaFormatIDC, code " + kInvalidParam},
        {"HEVC bit depth", NV_ENC_BUFFER_FORMAT_YUV420_10BIT, NV_ENC_CODEC_HEVC_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG& c) {
             // 10-bit input with pixelBitDepthMinus8 0 is refused as a bit-depth mismatch, and the
             // AV1 case below checks the same.
             c.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = 0;
             e.CreateEncoder(&p);
         },
         "Invalid PixelBitdepth, code " + kInvalidParam},
        {"HEVC chroma format", NV_ENC_BUFFER_FORMAT_YUV444, NV_ENC_CODEC_HEVC_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG& c) {
             c.encodeCodecConfig.hevcConfig.chromaFormatIDC = 1;
             e.CreateEncoder(&p);
         },
         "Invalid ChromaFormatIDC, code " + kInvalidParam},
        {"AV1 bit depth", NV_ENC_BUFFER_FORMAT_YUV420_10BIT, NV_ENC_CODEC_AV1_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG& c) {
             c.encodeCodecConfig.av1Config.pixelBitDepthMinus8 = 0;
             e.CreateEncoder(&p);
         },
         "Invalid PixelBitdepth, code " + kInvalidParam},
        {"AV1 chroma format", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_AV1_GUID,
         [](VelkNvEncoderCuda& e, NV_ENC_INITIALIZE_PARAMS& p, NV_ENC_CONFIG& c) {
             c.encodeCodecConfig.av1Config.chromaFormatIDC = 3;
             e.CreateEncoder(&p);
         },
         "Invalid ChromaFormatIDC, code " + kInvalidParam},
        {"copy source", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda&, NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&) {
             const uint32_t offsets[2] = {0, 0};
             uint8_t bytes[64];
             // An array source is refused here and a unified destination in the next case; host
             // and device are the memory types the copy accepts.
             VelkNvEncoderCuda::QarnCopyFrame("p1/out", nullptr, bytes, 0, bytes, 0, 4, 4,
                                              CU_MEMORYTYPE_ARRAY, CU_MEMORYTYPE_HOST,
                                              NV_ENC_BUFFER_FORMAT_NV12, offsets, 1);
         },
         "Invalid source memory type for copy, code " + kInvalidParam},
        {"copy destination", NV_ENC_BUFFER_FORMAT_NV12, NV_ENC_CODEC_H264_GUID,
         [](VelkNvEncoderCuda&, NV_ENC_INITIALIZE_PARAMS&, NV_ENC_CONFIG&) {
             const uint32_t offsets[2] = {0, 0};
             uint8_t bytes[64];
             VelkNvEncoderCuda::QarnCopyFrame("p1/out", nullptr, bytes, 0, bytes, 0, 4, 4, CU_MEMORYTYPE_HOST,
                                              CU_MEMORYTYPE_UNIFIED, NV_ENC_BUFFER_FORMAT_NV12, offsets, 1);
         },
         "Invalid destination memory type for copy, code " + kInvalidParam},
    };
    for (const auto& c : cases) {
        const ChildResult result = runInChild({}, [&c] {
            SoftContext context;
            VelkNvEncoderCuda encoder("p1/out", context.get(), 320, 240, c.format);
            NV_ENC_INITIALIZE_PARAMS params{};
            NV_ENC_CONFIG config{};
            params.encodeConfig = &config;
            encoder.CreateDefaultEncoderParams(&params, c.codec, NV_ENC_PRESET_P1_GUID,
                                               NV_ENC_TUNING_INFO_HIGH_QUALITY);
            c.breach(encoder, params, config);
        });
        // rfind with position 0 is a starts-with test on the case name.
        const std::string file =
            std::string(c.name).rfind("copy", 0) == 0 ? "VelkNvEncoderCuda.cpp" : "VelkNvEncoder.cpp";
        EXPECT_EQ(result.status, 19) << c.name;
        EXPECT_EQ(result.error, fatalLine(file, "p1/out", "NVENC exit message : " + c.body)) << c.name;
    }
}

}  // namespace
