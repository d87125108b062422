// Streams from the soft NVENC, judged by ffprobe: codec, size, pixel format, frame count and picture types;
// the delay each encoder adds against the lag NVENC callers allow; draining at end of stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "QarnSoftNv.h"
#include "SoftNvEncRig.h"

namespace {

struct StreamCase {
    const char* name;
    GUID codec;
    NV_ENC_BUFFER_FORMAT format;
    int frameIntervalP;
    uint32_t lookahead;
    int bRun;  // longest run of B pictures expected
    const char* probeCodec;
    const char* pixFmt;
};

class SoftNvEncStreamTest : public ::testing::TestWithParam<StreamCase> {};

const StreamCase kCases[] = {
    {"H264_NV12", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 1, 0, 0, "h264", "yuv420p"},
    {"H264_NV12_B2_LA4", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 3, 4, 2, "h264", "yuv420p"},
    {"H264_YUV444_B3_LA8", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV444, 4, 8, 3, "h264", "yuv444p"},
    {"HEVC_NV12", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_NV12, 1, 0, 0, "hevc", "yuv420p"},
    {"HEVC_NV12_B3_LA8", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_NV12, 4, 8, 3, "hevc", "yuv420p"},
    {"HEVC_P010_B1", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 2, 0, 0, "hevc",
     "yuv420p10le"},
    {"HEVC_YUV444_10BIT", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, 1, 2, 0, "hevc",
     "yuv444p10le"},
    {"AV1_NV12", NV_ENC_CODEC_AV1_GUID, NV_ENC_BUFFER_FORMAT_NV12, 1, 0, 0, "av1", "yuv420p"},
    {"AV1_P010", NV_ENC_CODEC_AV1_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 1, 0, 0, "av1", "yuv420p10le"},
};

TEST_P(SoftNvEncStreamTest, EncodesWithLagAndDrains) {
    const StreamCase& c = GetParam();
    const int frames = 30;
    qarnSoftCountersReset();
    SoftNvEncRig rig;
    RigSettings s;
    s.codec = c.codec;
    s.format = c.format;
    s.frameIntervalP = c.frameIntervalP;
    s.lookahead = c.lookahead;
    s.gopLength = 12;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    EXPECT_EQ(c.frameIntervalP + int(c.lookahead) + 3, rig.slots());

    std::vector<RigPacket> all;
    std::vector<RigPacket> got;
    int64_t held = 0;
    for (int i = 0; i < frames; ++i) {
        NVENCSTATUS st = rig.encodeFrame(got);
        ASSERT_TRUE(st == NV_ENC_SUCCESS || st == NV_ENC_ERR_NEED_MORE_INPUT) << st << " at picture " << i;
        // Nothing for the first lag pictures, then exactly one per call.
        EXPECT_EQ(i < rig.lag() ? 0u : 1u, got.size()) << "picture " << i;
        all.insert(all.end(), got.begin(), got.end());
        held = std::max(held, qarnSoftCounterGet("nvenc.picture.submitted") -
                                  qarnSoftCounterGet("nvenc.picture.encoded"));
    }
    ASSERT_EQ(NV_ENC_SUCCESS, rig.endEncode(got));
    EXPECT_EQ(size_t(std::min(rig.lag(), frames)), got.size());
    all.insert(all.end(), got.begin(), got.end());
    ASSERT_EQ(size_t(frames), all.size());
    // The encoder's own delay must fit in the lag callers use.
    EXPECT_LE(held, rig.lag());
    RecordProperty("delay", static_cast<int>(held));
    std::printf("[ delay    ] %s holds at most %lld pictures, lag %d\n", c.name, static_cast<long long>(held),
                rig.lag());

    // Every picture once, in coding order; time stamps and indices follow the picture.
    std::string types(frames, '?');
    for (const RigPacket& p : all) {
        EXPECT_EQ(3600u, p.duration);
        ASSERT_LT(p.frameIdx, uint32_t(frames));
        EXPECT_EQ(uint64_t(p.frameIdx) * 3600, p.timeStamp);
        EXPECT_EQ('?', types[p.frameIdx]);
        types[p.frameIdx] = p.type == NV_ENC_PIC_TYPE_IDR || p.type == NV_ENC_PIC_TYPE_I ? 'I'
                            : p.type == NV_ENC_PIC_TYPE_B                                ? 'B'
                                                                                         : 'P';
        // Key pictures exactly at the GOP boundaries.
        EXPECT_EQ(p.frameIdx % 12 == 0, p.type == NV_ENC_PIC_TYPE_IDR) << "picture " << p.frameIdx;
    }
    EXPECT_EQ(NV_ENC_PIC_TYPE_IDR, all[0].type);
    EXPECT_EQ(0u, all[0].frameIdx);
    // B runs as long as the configuration allows (libx265 shortens them with a shallow look-ahead).
    const size_t maxRun = c.bRun;
    EXPECT_EQ(std::string::npos, types.find(std::string(maxRun + 1, 'B'))) << types;
    if (maxRun > 0) {
        EXPECT_NE(std::string::npos, types.find(std::string(maxRun, 'B'))) << types;
    }

    TempDir dir;
    ProbeResult r = probe(writeStream(dir, c.codec, s.width, s.height, all));
    EXPECT_EQ(c.probeCodec, r.codec);
    EXPECT_EQ(c.pixFmt, r.pixFmt);
    EXPECT_EQ(320, r.width);
    EXPECT_EQ(240, r.height);
    EXPECT_EQ(types, r.pictTypes);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SoftNvEncStreamTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

}  // namespace
