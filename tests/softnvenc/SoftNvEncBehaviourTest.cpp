// What NVENC does beyond plain encoding: where parameter sets go, picture flags, field pictures, intra
// refresh, a new stream after an end of stream, and injected failures leaving nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "QarnSoftNv.h"
#include "SoftNvEncRig.h"

namespace {

// A fixture that starts each test with QARN_SOFT_FAIL and QARN_SOFT_NVENC_FRAME_INDEX unset and
// qarnSoftReload called after they are cleared. SetUp also zeroes the counters, so every counter
// comparison covers only the test that is running.
class SoftNvEncBehaviourTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("QARN_SOFT_FAIL");
        unsetenv("QARN_SOFT_NVENC_FRAME_INDEX");
        qarnSoftReload();
        qarnSoftCountersReset();
    }
    // Clears and reloads again, so an injected failure or frame-index mode set by one test does
    // not carry over to tests that run later in the same process.
    void TearDown() override {
        unsetenv("QARN_SOFT_FAIL");
        unsetenv("QARN_SOFT_NVENC_FRAME_INDEX");
        qarnSoftReload();
    }

    // Encodes `frames` pictures (flags per picture from `flags`) and drains; packets in coding order.
    std::vector<RigPacket> run(SoftNvEncRig& rig, int frames,
                               const std::function<uint32_t(int)>& flags = nullptr) {
        // all collects the packets of every call; got is reused for each encodeFrame and endEncode
        // call, and its contents are appended after each one.
        std::vector<RigPacket> all;
        std::vector<RigPacket> got;
        for (int i = 0; i < frames; ++i) {
            // With no flags function, every picture is submitted with flags 0.
            NVENCSTATUS st = rig.encodeFrame(got, flags ? flags(i) : 0);
            // NV_ENC_ERR_NEED_MORE_INPUT is accepted because the encoder may hold pictures back,
            // for B-frames or look-ahead; their packets arrive with a later call or at the drain.
            EXPECT_TRUE(st == NV_ENC_SUCCESS || st == NV_ENC_ERR_NEED_MORE_INPUT) << st;
            all.insert(all.end(), got.begin(), got.end());
        }
        // endEncode drains the pictures still held, so all ends with every packet.
        EXPECT_EQ(NV_ENC_SUCCESS, rig.endEncode(got));
        all.insert(all.end(), got.begin(), got.end());
        return all;
    }

    // A linear search that returns the first packet with the given display index. It throws rather
    // than returning a default, so a missing picture fails the test instead of being compared
    // against garbage.
    static const RigPacket& byIndex(const std::vector<RigPacket>& packets, uint32_t frameIdx) {
        for (const RigPacket& p : packets)
            if (p.frameIdx == frameIdx)
                return p;
        throw std::runtime_error("no packet for picture " + std::to_string(frameIdx));
    }

    static bool startsWith(const std::vector<uint8_t>& data, const std::vector<uint8_t>& prefix) {
        // The size check comes first, so std::equal never reads past the end of a packet shorter
        // than the prefix.
        return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
    }
};

// One parameter-set placement case: disable and repeat go to disableSPSPPS and repeatSPSPPS of
// whichever codec config hevc selects.
struct HeaderCase {
    const char* name;
    GUID codec;
    bool hevc;
    bool disable;
    bool repeat;
    // Pictures (display numbering) whose packet starts with the parameter sets; GOP 12, 30 pictures,
    // picture 5 asks for them with NV_ENC_PIC_FLAG_OUTPUT_SPSPPS, picture 7 is forced to IDR.
    std::vector<uint32_t> withHeaders;
};

// Trace for "repeated": picture 0 is the first IDR, 5 asks with the flag, 7 is the forced IDR and
// 19 = 7 + 12 is the next IDR. "first IDR only" keeps 0 and 5. "suppressed" has none, even at
// picture 5's request.
TEST_F(SoftNvEncBehaviourTest, ParameterSetsWhereNvencPutsThem) {
    const HeaderCase cases[] = {
        {"H264 first IDR only", NV_ENC_CODEC_H264_GUID, false, false, false, {0, 5}},
        {"H264 repeated", NV_ENC_CODEC_H264_GUID, false, false, true, {0, 5, 7, 19}},
        {"H264 suppressed", NV_ENC_CODEC_H264_GUID, false, true, false, {}},
        {"HEVC first IDR only", NV_ENC_CODEC_HEVC_GUID, true, false, false, {0, 5}},
        {"HEVC repeated", NV_ENC_CODEC_HEVC_GUID, true, false, true, {0, 5, 7, 19}},
        {"HEVC suppressed", NV_ENC_CODEC_HEVC_GUID, true, true, false, {}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftNvEncRig rig;
        RigSettings s;
        s.codec = c.codec;
        s.gopLength = 12;
        // c is captured by reference; this is safe because rig.open uses adjust while c is still
        // in scope.
        s.adjust = [&c](NV_ENC_CONFIG& cfg) {
            if (c.hevc) {
                cfg.encodeCodecConfig.hevcConfig.disableSPSPPS = c.disable;
                cfg.encodeCodecConfig.hevcConfig.repeatSPSPPS = c.repeat;
            } else {
                cfg.encodeCodecConfig.h264Config.disableSPSPPS = c.disable;
                cfg.encodeCodecConfig.h264Config.repeatSPSPPS = c.repeat;
            }
        };
        ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
        const std::vector<uint8_t> ps = rig.sequenceParams();
        // The parameter sets contain only SPS and PPS (NAL types 7, 8) for H.264, and VPS, SPS and
        // PPS (32, 33, 34) for HEVC.
        EXPECT_EQ(c.hevc ? std::vector<int>({32, 33, 34}) : std::vector<int>({7, 8}), nalTypes(ps, c.hevc));
        std::vector<RigPacket> packets = run(rig, 30, [](int i) {
            return i == 5   ? uint32_t(NV_ENC_PIC_FLAG_OUTPUT_SPSPPS)
                   : i == 7 ? uint32_t(NV_ENC_PIC_FLAG_FORCEIDR)
                            : 0u;
        });
        // Exactly one packet per submitted picture, whatever the reordering.
        ASSERT_EQ(30u, packets.size());
        for (uint32_t i = 0; i < 30; ++i) {
            bool expected = std::find(c.withHeaders.begin(), c.withHeaders.end(), i) != c.withHeaders.end();
            EXPECT_EQ(expected, startsWith(byIndex(packets, i).data, ps)) << "picture " << i;
        }
        // The forced IDR restarts the GOP: the next key picture is 12 later.
        for (uint32_t i : {0u, 7u, 19u})
            EXPECT_EQ(NV_ENC_PIC_TYPE_IDR, byIndex(packets, i).type) << "picture " << i;
        // Without the restart at 7, picture 12 would be an IDR; after it, 12 must be a plain P
        // picture.
        EXPECT_EQ(NV_ENC_PIC_TYPE_P, byIndex(packets, 12).type);
        // Suppressed parameter sets: the stream decodes once the caller puts them in front.
        if (c.disable)
            packets[0].data.insert(packets[0].data.begin(), ps.begin(), ps.end());
        TempDir dir;
        ProbeResult r = probe(writeStream(dir, c.codec, s.width, s.height, packets));
        // All 30 pictures must decode, which also shows the in-band sets are well formed.
        EXPECT_EQ(30u, r.pictTypes.size()) << r.pictTypes;
    }
}

// Field coding with one B-frame (frameIntervalP 2): every packet reports a top-then-bottom field
// pair, and the decoder sees 20 interlaced frames with top field first ("tt").
TEST_F(SoftNvEncBehaviourTest, FieldPicturesForInterlacedOutput) {
    SoftNvEncRig rig;
    RigSettings s;
    s.fields = true;
    s.frameIntervalP = 2;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    std::vector<RigPacket> packets = run(rig, 20);
    ASSERT_EQ(20u, packets.size());
    for (const RigPacket& p : packets)
        EXPECT_EQ(NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM, p.pictureStruct);
    TempDir dir;
    ProbeResult r = probe(writeStream(dir, s.codec, s.width, s.height, packets));
    EXPECT_EQ("h264", r.codec);
    EXPECT_EQ(20u, r.pictTypes.size());
    EXPECT_EQ(20, r.interlacedFrames);
    EXPECT_EQ("tt", r.fieldOrder);
}

TEST_F(SoftNvEncBehaviourTest, IntraRefreshWavesInsteadOfKeyFrames) {
    for (const GUID& codec : {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID}) {
        // GUIDs are compared byte by byte with memcmp.
        const bool hevc = std::memcmp(&codec, &NV_ENC_CODEC_HEVC_GUID, sizeof(GUID)) == 0;
        SCOPED_TRACE(hevc ? "HEVC" : "H264");
        SoftNvEncRig rig;
        RigSettings s;
        s.codec = codec;
        // The GOP length and idrPeriod are both infinite, so any key picture after 0 could only
        // come from intra refresh.
        s.gopLength = NVENC_INFINITE_GOPLENGTH;
        s.adjust = [hevc](NV_ENC_CONFIG& cfg) {
            if (hevc) {
                NV_ENC_CONFIG_HEVC& h = cfg.encodeCodecConfig.hevcConfig;
                h.enableIntraRefresh = 1;
                h.intraRefreshPeriod = 10;
                h.intraRefreshCnt = 9;
                h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
            } else {
                NV_ENC_CONFIG_H264& h = cfg.encodeCodecConfig.h264Config;
                h.enableIntraRefresh = 1;
                h.intraRefreshPeriod = 10;
                h.intraRefreshCnt = 9;
                h.idrPeriod = NVENC_INFINITE_GOPLENGTH;
            }
        };
        ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
        std::vector<RigPacket> packets = run(rig, 30);
        ASSERT_EQ(30u, packets.size());
        EXPECT_EQ(NV_ENC_PIC_TYPE_IDR, byIndex(packets, 0).type);
        for (const RigPacket& p : packets) {
            // A boolean EXPECT_NE: a picture is an IDR exactly when its index is 0. For picture 0,
            // false differs from true.
            EXPECT_NE(p.frameIdx > 0, p.type == NV_ENC_PIC_TYPE_IDR) << "picture " << p.frameIdx;
            // With period 10 over 30 pictures, only pictures 10 and 20 are marked intra refresh; 0
            // is excluded because it is the IDR.
            EXPECT_EQ(p.frameIdx > 0 && p.frameIdx % 10 == 0, p.type == NV_ENC_PIC_TYPE_INTRA_REFRESH)
                << "picture " << p.frameIdx;
        }
        TempDir dir;
        EXPECT_EQ(30u, probe(writeStream(dir, codec, s.width, s.height, packets)).pictTypes.size());
    }
}

// Two rounds on one session, each ending in endEncode. The frame indices of the second round
// continue from the first: 10 to 17. The joined stream must decode to 18 pictures, and the
// submitted and delivered counters must match, so nothing is lost at the drain.
TEST_F(SoftNvEncBehaviourTest, EndOfStreamThenANewStream) {
    SoftNvEncRig rig;
    RigSettings s;
    s.codec = NV_ENC_CODEC_HEVC_GUID;
    s.frameIntervalP = 3;
    // Two B-frames and a look-ahead of 4 make sure pictures are still held when endEncode drains.
    s.lookahead = 4;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    std::vector<RigPacket> first = run(rig, 10);
    ASSERT_EQ(10u, first.size());
    // Encoding goes on after the drain: a new stream starting with an IDR and its parameter sets.
    std::vector<RigPacket> second = run(rig, 8);
    ASSERT_EQ(8u, second.size());
    EXPECT_EQ(NV_ENC_PIC_TYPE_IDR, second[0].type);
    EXPECT_EQ(10u, second[0].frameIdx);
    std::vector<int> types = nalTypes(second[0].data, true);
    // Checked before slicing, so begin() + 3 stays inside the vector.
    ASSERT_GE(types.size(), 3u);
    // The new stream's first packet opens with VPS, SPS and PPS in that order.
    EXPECT_EQ(std::vector<int>({32, 33, 34}), std::vector<int>(types.begin(), types.begin() + 3));
    first.insert(first.end(), second.begin(), second.end());
    TempDir dir;
    ProbeResult r = probe(writeStream(dir, s.codec, s.width, s.height, first));
    EXPECT_EQ(18u, r.pictTypes.size()) << r.pictTypes;
    EXPECT_EQ(qarnSoftCounterGet("nvenc.picture.submitted"), qarnSoftCounterGet("nvenc.picture.delivered"));
}

// The older plug-in's way: interface 8.1, a legacy preset, CBR with look-ahead, two B-frames for H.264.
TEST_F(SoftNvEncBehaviourTest, OlderInterfaceClient) {
    for (const GUID& codec : {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID}) {
        SoftNvEncRig rig;
        RigSettings s;
        s.codec = codec;
        s.olderInterface = true;
        s.preset = NV_ENC_PRESET_LOW_LATENCY_HQ_GUID;
        // H.264 gets two B-frames (frameIntervalP 3); HEVC gets none (1).
        s.frameIntervalP = std::memcmp(&codec, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0 ? 3 : 1;
        s.lookahead = 3;
        s.adjust = [](NV_ENC_CONFIG& cfg) {
            cfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
            cfg.rcParams.maxBitRate = 1000000;
            cfg.rcParams.enableAQ = 1;
            cfg.rcParams.disableIadapt = 1;
        };
        ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
        std::vector<RigPacket> packets = run(rig, 20);
        ASSERT_EQ(20u, packets.size());
        for (const RigPacket& p : packets)
            EXPECT_EQ(NV_ENC_PIC_STRUCT_FRAME, p.pictureStruct);
        TempDir dir;
        EXPECT_EQ(20u, probe(writeStream(dir, codec, s.width, s.height, packets)).pictTypes.size());
    }
}

// The mode is set before the rig opens. In other tests, with the variable unset, packets carry
// counted indices 0, 1, 2 and so on. Here every packet carries the index it was submitted with.
TEST_F(SoftNvEncBehaviourTest, FrameIndexCountedOrEchoed) {
    setenv("QARN_SOFT_NVENC_FRAME_INDEX", "submitted", 1);
    SoftNvEncRig rig;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(RigSettings()));
    // The rig submits every picture with frame index 0, as the engine does.
    for (const RigPacket& p : run(rig, 6))
        EXPECT_EQ(0u, p.frameIdx);
}

TEST_F(SoftNvEncBehaviourTest, Av1SequenceHeaderBeforeAndAfterEncoding) {
    SoftNvEncRig rig;
    RigSettings s;
    s.codec = NV_ENC_CODEC_AV1_GUID;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    std::vector<uint8_t> seq = rig.sequenceParams();
    ASSERT_FALSE(seq.empty());
    std::vector<RigPacket> packets = run(rig, 4);
    ASSERT_EQ(4u, packets.size());
    // The sequence header must stay identical after encoding, so a caller may fetch it at any
    // time.
    EXPECT_EQ(seq, rig.sequenceParams());
    // The AV1 OBU type sits in bits 6..3 of the first header byte; type 1 is the sequence header.
    // For example, 0x0A shifted right by 3 and masked gives 1.
    EXPECT_EQ(1, (seq[0] >> 3) & 0xf);  // OBU_SEQUENCE_HEADER
    // The key temporal unit carries it in band.
    EXPECT_NE(packets[0].data.end(),
              std::search(packets[0].data.begin(), packets[0].data.end(), seq.begin(), seq.end()));
}

// fail is the value put into QARN_SOFT_FAIL. duringOpen says whether rig.open or an encodeFrame
// call must return the expected status.
struct InjectionCase {
    const char* fail;
    bool duringOpen;
    NVENCSTATUS expected;
};

TEST_F(SoftNvEncBehaviourTest, InjectedFailuresReturnTheirCodesAndLeakNothing) {
    const InjectionCase cases[] = {
        {"nvEncOpenEncodeSessionEx:1:1", true, NV_ENC_ERR_NO_ENCODE_DEVICE},
        {"nvEncInitializeEncoder:1:10", true, NV_ENC_ERR_OUT_OF_MEMORY},
        {"nvEncCreateBitstreamBuffer:3:10", true, NV_ENC_ERR_OUT_OF_MEMORY},
        {"nvEncRegisterResource:2:23", true, NV_ENC_ERR_RESOURCE_REGISTER_FAILED},
        {"nvEncMapInputResource:4:16", false, NV_ENC_ERR_MAP_FAILED},
        {"nvEncEncodePicture:5:18", false, NV_ENC_ERR_ENCODER_BUSY},
        {"nvEncLockBitstream:2:13", false, NV_ENC_ERR_LOCK_BUSY},
        {"nvEncUnmapInputResource:1:25", false, NV_ENC_ERR_RESOURCE_NOT_MAPPED},
    };
    for (const InjectionCase& c : cases) {
        SCOPED_TRACE(c.fail);
        // Set, reload, then reset the counters, in the same order as SetUp, so the counts start at
        // zero for this case.
        setenv("QARN_SOFT_FAIL", c.fail, 1);
        qarnSoftReload();
        qarnSoftCountersReset();
        {
            // The inner scope destroys the rig before the counters are read below.
            SoftNvEncRig rig;
            NVENCSTATUS st = rig.open(RigSettings());
            if (c.duringOpen) {
                EXPECT_EQ(c.expected, st);
            } else {
                ASSERT_EQ(NV_ENC_SUCCESS, st);
                NVENCSTATUS failed = NV_ENC_SUCCESS;
                std::vector<RigPacket> got;
                // Stops at the first status that is neither success nor
                // NV_ENC_ERR_NEED_MORE_INPUT, or after 12 pictures. If none fails, failed stays
                // NV_ENC_SUCCESS and the check below reports it.
                for (int i = 0; i < 12 && failed == NV_ENC_SUCCESS; ++i) {
                    NVENCSTATUS r = rig.encodeFrame(got);
                    if (r != NV_ENC_SUCCESS && r != NV_ENC_ERR_NEED_MORE_INPUT)
                        failed = r;
                }
                EXPECT_EQ(c.expected, failed);
            }
        }  // the rig releases everything, as the engine's teardown does
        for (const char* pair :
             {"session.opened/session.destroyed", "bitstream.created/bitstream.destroyed",
              "resource.registered/resource.unregistered", "resource.mapped/resource.unmapped",
              "bitstream.locked/bitstream.unlocked"}) {
            std::string p(pair);
            // Each pair is split at '/' and both halves get the "nvenc." prefix. For example,
            // "session.opened/session.destroyed" gives "nvenc.session.opened" and
            // "nvenc.session.destroyed". Equal counts mean each acquire was matched by a release,
            // even after the failure.
            std::string a = "nvenc." + p.substr(0, p.find('/'));
            std::string b = "nvenc." + p.substr(p.find('/') + 1);
            EXPECT_EQ(qarnSoftCounterGet(a.c_str()), qarnSoftCounterGet(b.c_str())) << pair;
        }
        // This counter must also stay at zero for every case.
        EXPECT_EQ(0, qarnSoftCounterGet("nvenc.released_with_session"));
    }
}

}  // namespace

namespace {

// pixFmt is the planar format the decoder writes, chosen to match the input buffer format so the
// bytes compare directly.
struct LosslessCase {
    const char* name;
    GUID codec;
    NV_ENC_BUFFER_FORMAT format;
    const char* pixFmt;
};

// Lossless coding proves that every sample reached the encoder where it belongs: plane order, chroma
// interleaving, pitch, 10-bit alignment.
TEST_F(SoftNvEncBehaviourTest, LosslessRoundTripIsExact) {
    const LosslessCase cases[] = {
        {"H264 NV12", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, "yuv420p"},
        {"H264 YUV444", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV444, "yuv444p"},
        {"HEVC P010", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, "yuv420p10le"},
        {"HEVC YUV444_10BIT", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, "yuv444p10le"},
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftNvEncRig rig;
        RigSettings s;
        s.codec = c.codec;
        s.format = c.format;
        // The width is 322, so the 4:2:0 chroma width is 161, which is odd.
        s.width = 322;  // a pitch wider than the picture, an odd chroma width
        s.height = 98;
        s.preset = NV_ENC_PRESET_P4_GUID;
        // Lossless tuning is what makes a byte-for-byte comparison valid; any lossy setting would
        // fail below.
        s.tuning = NV_ENC_TUNING_INFO_LOSSLESS;
        ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
        std::vector<RigPacket> packets = run(rig, 3);
        ASSERT_EQ(3u, packets.size());
        TempDir dir;
        std::vector<uint8_t> decoded =
            decodeRaw(writeStream(dir, c.codec, s.width, s.height, packets), c.pixFmt);
        std::vector<uint8_t> expected;
        for (int i = 0; i < 3; ++i) {
            // planarPicture(i) is input picture i laid out like the decoder output, so three of
            // them concatenated must match the decoded bytes exactly.
            std::vector<uint8_t> picture = rig.planarPicture(i);
            expected.insert(expected.end(), picture.begin(), picture.end());
        }
        // The size is compared first, and EXPECT_TRUE on == is used, so a mismatch does not print
        // two whole frame buffers.
        ASSERT_EQ(expected.size(), decoded.size());
        EXPECT_TRUE(expected == decoded);
    }
}

}  // namespace

namespace {

// Sums the payload bytes of all packets.
size_t totalBytes(const std::vector<RigPacket>& packets) {
    size_t n = 0;
    for (const RigPacket& p : packets)
        n += p.data.size();
    return n;
}

// Rate control reaches the encoders: a lower QP or a higher bit rate gives a bigger stream.
TEST_F(SoftNvEncBehaviourTest, RateControlReachesTheEncoder) {
    for (const GUID& codec : {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID, NV_ENC_CODEC_AV1_GUID}) {
        // Each call opens a new rig, encodes and drains 20 pictures, and returns the stream size,
        // so the runs do not share encoder state.
        auto encode = [&](NV_ENC_PARAMS_RC_MODE mode, uint32_t qpOrRate) {
            SoftNvEncRig rig;
            RigSettings s;
            s.codec = codec;
            // mode and qpOrRate are copied into adjust.
            s.adjust = [=](NV_ENC_CONFIG& cfg) {
                cfg.rcParams.rateControlMode = mode;
                if (mode == NV_ENC_PARAMS_RC_CONSTQP) {
                    // The same QP is used for I, P and B pictures.
                    cfg.rcParams.constQP = {qpOrRate, qpOrRate, qpOrRate};
                } else {
                    cfg.rcParams.averageBitRate = qpOrRate;
                    cfg.rcParams.maxBitRate = qpOrRate;
                    // The average rate, peak rate and VBV size all take the same value.
                    cfg.rcParams.vbvBufferSize = qpOrRate;
                }
            };
            EXPECT_EQ(NV_ENC_SUCCESS, rig.open(s));
            return totalBytes(run(rig, 20));
        };
        const bool av1 = std::memcmp(&codec, &NV_ENC_CODEC_AV1_GUID, sizeof(GUID)) == 0;
        // AV1 QPs run 0..255 in NVENC, so 40 against 200 spans about as much as 12 against 45 on
        // the 0..51 scale of H.264 and HEVC. The finer setting must give more than twice the
        // bytes.
        EXPECT_GT(encode(NV_ENC_PARAMS_RC_CONSTQP, av1 ? 40 : 12),
                  2 * encode(NV_ENC_PARAMS_RC_CONSTQP, av1 ? 200 : 45));
        // The same twofold rule applies to bit rate: 4 Mbit/s against 100 kbit/s, for CBR and for
        // VBR.
        EXPECT_GT(encode(NV_ENC_PARAMS_RC_CBR, 4000000), 2 * encode(NV_ENC_PARAMS_RC_CBR, 100000));
        EXPECT_GT(encode(NV_ENC_PARAMS_RC_VBR, 4000000), 2 * encode(NV_ENC_PARAMS_RC_VBR, 100000));
    }
}

}  // namespace

namespace {

struct VuiCase {
    const char* name;
    GUID codec;
};

// The display aspect ratio becomes the stream's sample aspect ratio; the colour description is written
// when the caller asks for it.
TEST_F(SoftNvEncBehaviourTest, AspectRatioAndColourDescription) {
    const VuiCase cases[] = {
        {"H264", NV_ENC_CODEC_H264_GUID}, {"HEVC", NV_ENC_CODEC_HEVC_GUID}, {"AV1", NV_ENC_CODEC_AV1_GUID}};
    for (const VuiCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftNvEncRig rig;
        RigSettings s;
        s.codec = c.codec;
        s.width = 480;
        s.height = 576;
        s.darWidth = 16;
        s.darHeight = 9;
        // AV1 takes the colour fields straight from av1Config and returns early. H.264 and HEVC
        // share one VUI struct type, so a single reference can point at either.
        s.adjust = [&c](NV_ENC_CONFIG& cfg) {
            NV_ENC_CODEC_CONFIG& cc = cfg.encodeCodecConfig;
            if (std::memcmp(&c.codec, &NV_ENC_CODEC_AV1_GUID, sizeof(GUID)) == 0) {
                cc.av1Config.colorPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_BT470BG;
                cc.av1Config.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE170M;
                cc.av1Config.matrixCoefficients = NV_ENC_VUI_MATRIX_COEFFS_BT470BG;
                return;
            }
            NV_ENC_CONFIG_H264_VUI_PARAMETERS& vui =
                std::memcmp(&c.codec, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)) == 0
                    ? cc.h264Config.h264VUIParameters
                    : cc.hevcConfig.hevcVUIParameters;
            // Both flags are set because the colour fields are only written when the signal type
            // and the colour description are marked present.
            vui.videoSignalTypePresentFlag = 1;
            vui.colourDescriptionPresentFlag = 1;
            vui.colourPrimaries = NV_ENC_VUI_COLOR_PRIMARIES_BT470BG;
            vui.transferCharacteristics = NV_ENC_VUI_TRANSFER_CHARACTERISTIC_SMPTE170M;
            vui.colourMatrix = NV_ENC_VUI_MATRIX_COEFFS_BT470BG;
        };
        ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
        std::vector<RigPacket> packets = run(rig, 2);
        TempDir dir;
        ProbeResult r = probe(writeStream(dir, c.codec, s.width, s.height, packets));
        if (std::memcmp(&c.codec, &NV_ENC_CODEC_AV1_GUID, sizeof(GUID)) != 0) {
            // The aspect ratio is checked only for H.264 and HEVC. 16 x 576 : 9 x 480 = 9216 :
            // 4320, which reduces to 32 : 15.
            EXPECT_EQ("32:15", r.sampleAspectRatio);  // (16 x 576) : (9 x 480)
        }
        EXPECT_EQ("bt470bg", r.colorPrimaries);
        EXPECT_EQ("smpte170m", r.colorTransfer);
        EXPECT_EQ("bt470bg", r.colorSpace);
    }
}

}  // namespace

namespace {

// codedHeight is the height the probe must report for the 241-row input.
struct OddCase {
    const char* name;
    GUID codec;
    NV_ENC_BUFFER_FORMAT format;
    int codedHeight;  // H.264 and HEVC cannot crop a single 4:2:0 row
};

TEST_F(SoftNvEncBehaviourTest, OddHeights) {
    // The 4:2:0 H.264 and HEVC cases grow to 242 rows. 4:4:4 H.264 and AV1 keep 241.
    const OddCase cases[] = {
        {"H264 NV12", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 242},
        {"H264 YUV444", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_YUV444, 241},
        {"HEVC NV12", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_NV12, 242},
        {"AV1 NV12", NV_ENC_CODEC_AV1_GUID, NV_ENC_BUFFER_FORMAT_NV12, 241},
    };
    for (const OddCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftNvEncRig rig;
        RigSettings s;
        s.codec = c.codec;
        s.format = c.format;
        s.height = 241;
        ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
        std::vector<RigPacket> packets = run(rig, 5);
        ASSERT_EQ(5u, packets.size());
        TempDir dir;
        ProbeResult r = probe(writeStream(dir, c.codec, s.width, s.height, packets));
        // The width is left at the RigSettings default, which must probe as 320.
        EXPECT_EQ(320, r.width);
        EXPECT_EQ(c.codedHeight, r.height);
        EXPECT_EQ(5u, r.pictTypes.size());
    }
}

}  // namespace
