// The soft NVENC's interface: published values of our declarations, versions, capabilities, presets,
// refusals with their status codes, injected failures and the counters that show nothing leaked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "QarnSoftNv.h"
#include "SoftNvEncRig.h"

namespace {

// Stringizes the name for the failure message and casts every declared value to int64_t, so
// enumerators of different types and the GOP constant compare as one type.
#define QARN_VALUE(name, value) \
    { #name, static_cast < int64_t>(name), value }
// One row of the declaration check: the constant's name, the value the headers give it, and the
// number it must have.
struct NamedValue {
    const char* name;
    int64_t actual;
    int64_t published;
};

TEST(SoftNvEncDeclarations, PublishedValues) {
    // Pins the numbers our declarations carry, so a drift reports the constant's name. The last
    // row, 12 | (1 << 24), puts major 12 in the low bits and minor 1 in the top byte.
    const NamedValue values[] = {
        QARN_VALUE(NV_ENC_SUCCESS, 0),
        QARN_VALUE(NV_ENC_ERR_NO_ENCODE_DEVICE, 1),
        QARN_VALUE(NV_ENC_ERR_UNSUPPORTED_DEVICE, 2),
        QARN_VALUE(NV_ENC_ERR_INVALID_ENCODERDEVICE, 3),
        QARN_VALUE(NV_ENC_ERR_INVALID_DEVICE, 4),
        QARN_VALUE(NV_ENC_ERR_DEVICE_NOT_EXIST, 5),
        QARN_VALUE(NV_ENC_ERR_INVALID_PTR, 6),
        QARN_VALUE(NV_ENC_ERR_INVALID_EVENT, 7),
        QARN_VALUE(NV_ENC_ERR_INVALID_PARAM, 8),
        QARN_VALUE(NV_ENC_ERR_INVALID_CALL, 9),
        QARN_VALUE(NV_ENC_ERR_OUT_OF_MEMORY, 10),
        QARN_VALUE(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, 11),
        QARN_VALUE(NV_ENC_ERR_UNSUPPORTED_PARAM, 12),
        QARN_VALUE(NV_ENC_ERR_LOCK_BUSY, 13),
        QARN_VALUE(NV_ENC_ERR_NOT_ENOUGH_BUFFER, 14),
        QARN_VALUE(NV_ENC_ERR_INVALID_VERSION, 15),
        QARN_VALUE(NV_ENC_ERR_MAP_FAILED, 16),
        QARN_VALUE(NV_ENC_ERR_NEED_MORE_INPUT, 17),
        QARN_VALUE(NV_ENC_ERR_ENCODER_BUSY, 18),
        QARN_VALUE(NV_ENC_ERR_EVENT_NOT_REGISTERD, 19),
        QARN_VALUE(NV_ENC_ERR_GENERIC, 20),
        QARN_VALUE(NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY, 21),
        QARN_VALUE(NV_ENC_ERR_UNIMPLEMENTED, 22),
        QARN_VALUE(NV_ENC_ERR_RESOURCE_REGISTER_FAILED, 23),
        QARN_VALUE(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, 24),
        QARN_VALUE(NV_ENC_ERR_RESOURCE_NOT_MAPPED, 25),
        QARN_VALUE(NV_ENC_ERR_NEED_MORE_OUTPUT, 26),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_UNDEFINED, 0),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_NV12, 0x1),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_YV12, 0x10),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_IYUV, 0x100),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_YUV444, 0x1000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 0x10000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_YUV444_10BIT, 0x100000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_ARGB, 0x1000000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_ARGB10, 0x2000000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_AYUV, 0x4000000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_ABGR, 0x10000000),
        QARN_VALUE(NV_ENC_BUFFER_FORMAT_ABGR10, 0x20000000),
        QARN_VALUE(NV_ENC_PIC_STRUCT_FRAME, 1),
        QARN_VALUE(NV_ENC_PIC_STRUCT_FIELD_TOP_BOTTOM, 2),
        QARN_VALUE(NV_ENC_PIC_STRUCT_FIELD_BOTTOM_TOP, 3),
        QARN_VALUE(NV_ENC_PIC_TYPE_P, 0),
        QARN_VALUE(NV_ENC_PIC_TYPE_B, 1),
        QARN_VALUE(NV_ENC_PIC_TYPE_I, 2),
        QARN_VALUE(NV_ENC_PIC_TYPE_IDR, 3),
        QARN_VALUE(NV_ENC_PIC_TYPE_INTRA_REFRESH, 6),
        QARN_VALUE(NV_ENC_PIC_FLAG_FORCEINTRA, 1),
        QARN_VALUE(NV_ENC_PIC_FLAG_FORCEIDR, 2),
        QARN_VALUE(NV_ENC_PIC_FLAG_OUTPUT_SPSPPS, 4),
        QARN_VALUE(NV_ENC_PIC_FLAG_EOS, 8),
        QARN_VALUE(NV_ENC_PARAMS_RC_CONSTQP, 0),
        QARN_VALUE(NV_ENC_PARAMS_RC_VBR, 1),
        QARN_VALUE(NV_ENC_PARAMS_RC_CBR, 2),
        QARN_VALUE(NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME, 1),
        QARN_VALUE(NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD, 2),
        QARN_VALUE(NV_ENC_TUNING_INFO_HIGH_QUALITY, 1),
        QARN_VALUE(NV_ENC_TUNING_INFO_LOW_LATENCY, 2),
        QARN_VALUE(NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, 3),
        QARN_VALUE(NV_ENC_TUNING_INFO_LOSSLESS, 4),
        QARN_VALUE(NV_ENC_TWO_PASS_QUARTER_RESOLUTION, 1),
        QARN_VALUE(NV_ENC_TWO_PASS_FULL_RESOLUTION, 2),
        QARN_VALUE(NV_ENC_BFRAME_REF_MODE_EACH, 1),
        QARN_VALUE(NV_ENC_BFRAME_REF_MODE_MIDDLE, 2),
        QARN_VALUE(NV_ENC_DEVICE_TYPE_CUDA, 1),
        QARN_VALUE(NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR, 1),
        QARN_VALUE(NV_ENC_INPUT_IMAGE, 0),
        QARN_VALUE(NV_ENC_VUI_VIDEO_FORMAT_PAL, 1),
        QARN_VALUE(NV_ENC_VUI_VIDEO_FORMAT_NTSC, 2),
        QARN_VALUE(NV_ENC_VUI_VIDEO_FORMAT_UNSPECIFIED, 5),
        QARN_VALUE(NV_ENC_VUI_COLOR_PRIMARIES_BT709, 1),
        QARN_VALUE(NV_ENC_VUI_COLOR_PRIMARIES_BT470BG, 5),
        QARN_VALUE(NV_ENC_VUI_COLOR_PRIMARIES_SMPTE170M, 6),
        QARN_VALUE(NV_ENC_VUI_COLOR_PRIMARIES_BT2020, 9),
        QARN_VALUE(NV_ENC_VUI_MATRIX_COEFFS_BT709, 1),
        QARN_VALUE(NV_ENC_VUI_MATRIX_COEFFS_BT470BG, 5),
        QARN_VALUE(NV_ENC_VUI_MATRIX_COEFFS_SMPTE170M, 6),
        QARN_VALUE(NV_ENC_VUI_MATRIX_COEFFS_BT2020_NCL, 9),
        QARN_VALUE(NV_ENC_VUI_MATRIX_COEFFS_BT2020_CL, 10),
        QARN_VALUE(NV_ENC_CAPS_NUM_MAX_BFRAMES, 0),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_FIELD_ENCODING, 2),
        QARN_VALUE(NV_ENC_CAPS_WIDTH_MAX, 16),
        QARN_VALUE(NV_ENC_CAPS_HEIGHT_MAX, 17),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_YUV444_ENCODE, 33),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE, 34),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_LOOKAHEAD, 37),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ, 38),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, 39),
        QARN_VALUE(NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE, 43),
        QARN_VALUE(NVENC_INFINITE_GOPLENGTH, 0xffffffffLL),
        QARN_VALUE(NVENCAPI_VERSION, 12 | (1 << 24)),
    };
    // EXPECT rather than ASSERT, so one run lists every mismatched constant.
    for (const NamedValue& v : values)
        EXPECT_EQ(v.published, v.actual) << v.name;
}

// Each test starts with no injected failure, no leftover setting and zero counters.
class SoftNvEncApiTest : public ::testing::Test {
protected:
    // Clears every setting the tests below change, then reloads so the library sees the cleaned
    // environment, and only then zeroes the counters. Reloading before unsetenv would keep the old
    // values.
    void SetUp() override {
        for (const char* name : {"QARN_SOFT_FAIL", "QARN_SOFT_NVENC_MAX_VERSION", "QARN_SOFT_NVENC_CODECS",
                                 "QARN_SOFT_NVENC_CAP_NUM_MAX_BFRAMES",
                                 "QARN_SOFT_NVENC_HEVC_CAP_NUM_MAX_BFRAMES", "QARN_SOFT_NVENC_FRAME_INDEX"})
            unsetenv(name);
        qarnSoftReload();
        qarnSoftCountersReset();
    }
    // Only the injected failure is cleared here. Other settings are removed by the tests
    // themselves or by the next SetUp.
    void TearDown() override {
        unsetenv("QARN_SOFT_FAIL");
        qarnSoftReload();
    }

    // Opens a CUDA-type session whose device is the address of _context. The status goes to
    // _lastStatus, so a caller can check a refusal and still get the handle, which starts as
    // nullptr.
    void* openSession(NV_ENCODE_API_FUNCTION_LIST& api, uint32_t apiVersion = NVENCAPI_VERSION) {
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
        p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
        p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
        p.device = &_context;
        p.apiVersion = apiVersion;
        void* enc = nullptr;
        _lastStatus = api.nvEncOpenEncodeSessionEx(&p, &enc);
        return enc;
    }

    // Its address stands in for a device, and also for handles and resources that the library
    // never issued.
    int _context = 0;
    // Status of the most recent openSession call.
    NVENCSTATUS _lastStatus = NV_ENC_SUCCESS;
};

TEST_F(SoftNvEncApiTest, VersionComesFromSettings) {
    uint32_t version = 0;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPIGetMaxSupportedVersion(&version));
    // (12 << 4) | 1 = 193, the 12.1 form this call reports, with the minor number in the low four
    // bits.
    EXPECT_EQ(uint32_t((12 << 4) | 1), version);

    // A driver that knows only 12.0 refuses a 12.1 client at every door.
    setenv("QARN_SOFT_NVENC_MAX_VERSION", "192", 1);
    // 192 is (12 << 4) | 0. It takes effect without qarnSoftReload, so this setting is read at the
    // time of the call.
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPIGetMaxSupportedVersion(&version));
    EXPECT_EQ(192u, version);
    NV_ENCODE_API_FUNCTION_LIST api{};
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    // While the limit is 12.0, even creating the function list fails.
    EXPECT_EQ(NV_ENC_ERR_INVALID_VERSION, NvEncodeAPICreateInstance(&api));
    unsetenv("QARN_SOFT_NVENC_MAX_VERSION");

    // A null out-pointer is refused before anything else is done.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, NvEncodeAPIGetMaxSupportedVersion(nullptr));
    // A structure number of 1 does not match the list's own number.
    api.version = NVENCAPI_STRUCT_VERSION(1);
    EXPECT_EQ(NV_ENC_ERR_INVALID_VERSION, NvEncodeAPICreateInstance(&api));
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPICreateInstance(&api));
    EXPECT_NE(nullptr, api.nvEncOpenEncodeSessionEx);
    EXPECT_NE(nullptr, api.nvEncSetIOCudaStreams);
    EXPECT_NE(nullptr, api.nvEncGetEncodePresetConfigEx);

    // An older client (interface 8.1) is served by a newer driver.
    void* enc = openSession(api, 8 | (1 << 24));
    ASSERT_EQ(NV_ENC_SUCCESS, _lastStatus);
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(enc));
    // A client newer than the driver is not.
    openSession(api, 13);
    EXPECT_EQ(NV_ENC_ERR_INVALID_VERSION, _lastStatus);
}

TEST_F(SoftNvEncApiTest, SessionOpeningRefusals) {
    NV_ENCODE_API_FUNCTION_LIST api{};
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPICreateInstance(&api));
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
    p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    // Each refusal below changes a single field of an otherwise valid request, so each status is
    // tied to that field.
    p.deviceType = NV_ENC_DEVICE_TYPE_OPENGL;
    p.device = &_context;
    p.apiVersion = NVENCAPI_VERSION;
    void* enc = nullptr;
    EXPECT_EQ(NV_ENC_ERR_UNSUPPORTED_DEVICE, api.nvEncOpenEncodeSessionEx(&p, &enc));
    p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    p.device = nullptr;
    EXPECT_EQ(NV_ENC_ERR_INVALID_DEVICE, api.nvEncOpenEncodeSessionEx(&p, &enc));
    p.device = &_context;
    EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, api.nvEncOpenEncodeSessionEx(&p, nullptr));
    // Adding 1 << 16 changes the structure number carried in the upper bits of the version.
    p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER + (1 << 16);
    EXPECT_EQ(NV_ENC_ERR_INVALID_VERSION, api.nvEncOpenEncodeSessionEx(&p, &enc));
    // A board that allows two sessions at a time.
    setenv("QARN_SOFT_NVENC_MAX_SESSIONS", "2", 1);
    void* first = openSession(api);
    void* second = openSession(api);
    ASSERT_EQ(NV_ENC_SUCCESS, _lastStatus);
    // A third open while two sessions are alive is refused as out of memory. Destroying first then
    // frees a place for third.
    openSession(api);
    EXPECT_EQ(NV_ENC_ERR_OUT_OF_MEMORY, _lastStatus);
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(first));
    void* third = openSession(api);
    EXPECT_EQ(NV_ENC_SUCCESS, _lastStatus);
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(second));
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(third));
    unsetenv("QARN_SOFT_NVENC_MAX_SESSIONS");
    // Calls on something that is not a session.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, api.nvEncDestroyEncoder(&_context));
    // Only the three successful opens and destroys count. The refused opens and the destroy on
    // &_context leave the counters unchanged.
    EXPECT_EQ(3, qarnSoftCounterGet("nvenc.session.opened"));
    EXPECT_EQ(3, qarnSoftCounterGet("nvenc.session.destroyed"));
}

// A session checks structures against the numbers of the interface it was opened with: interface 8.1
// numbers the configuration 6, interface 12.1 numbers it 8; the other one is refused as the driver does.
TEST_F(SoftNvEncApiTest, StructureNumbersFollowTheSessionsInterface) {
    NV_ENCODE_API_FUNCTION_LIST api{};
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPICreateInstance(&api));
    // One session's interface version, the preset it asks for, the configuration number it passes
    // and the status it expects.
    class Case {
    public:
        uint32_t apiVersion;
        GUID preset;
        uint32_t configVersion;
        NVENCSTATUS status;
    };
    // Each interface asks for a preset of its own family, HQ for 8.1 and P4 for 12.1, so only the
    // configuration number decides the outcome.
    const Case cases[] = {
        {8 | (1 << 24), NV_ENC_PRESET_HQ_GUID, QARN_NV_ENC_CONFIG_VER_8_1, NV_ENC_SUCCESS},
        {8 | (1 << 24), NV_ENC_PRESET_HQ_GUID, QARN_NV_ENC_CONFIG_VER_12_1, NV_ENC_ERR_INVALID_VERSION},
        {NVENCAPI_VERSION, NV_ENC_PRESET_P4_GUID, QARN_NV_ENC_CONFIG_VER_12_1, NV_ENC_SUCCESS},
        {NVENCAPI_VERSION, NV_ENC_PRESET_P4_GUID, QARN_NV_ENC_CONFIG_VER_8_1, NV_ENC_ERR_INVALID_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configVersion);
        // Each case opens and destroys its own session, so the interface chosen at opening is the
        // only thing that varies.
        void* encoder = openSession(api, c.apiVersion);
        ASSERT_EQ(NV_ENC_SUCCESS, _lastStatus);
        NV_ENC_PRESET_CONFIG preset{};
        preset.version = NV_ENC_PRESET_CONFIG_VER;
        preset.presetCfg.version = c.configVersion;
        EXPECT_EQ(c.status,
                  api.nvEncGetEncodePresetConfig(encoder, NV_ENC_CODEC_H264_GUID, c.preset, &preset));
        EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(encoder));
    }
}

TEST_F(SoftNvEncApiTest, CapabilitiesPerCodecAndFromSettings) {
    NV_ENCODE_API_FUNCTION_LIST api{};
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPICreateInstance(&api));
    void* enc = openSession(api);
    ASSERT_EQ(NV_ENC_SUCCESS, _lastStatus);
    // Builds a fresh caps request for every query on the one session. The status is returned and
    // the value is written through the pointer.
    auto caps = [&](const GUID& codec, NV_ENC_CAPS which, int* value) {
        NV_ENC_CAPS_PARAM p{};
        p.version = NV_ENC_CAPS_PARAM_VER;
        p.capsToQuery = which;
        return api.nvEncGetEncodeCaps(enc, codec, &p, value);
    };
    struct Row {
        NV_ENC_CAPS caps;
        int h264, hevc, av1;
    };
    // Expected value per codec. For example, the minimum width is 145 for H.264 and 129 for HEVC
    // and AV1, and the maximum width is 4096 against 8192.
    const Row rows[] = {
        {NV_ENC_CAPS_NUM_MAX_BFRAMES, 4, 5, 4},         {NV_ENC_CAPS_SUPPORT_FIELD_ENCODING, 1, 0, 0},
        {NV_ENC_CAPS_SUPPORT_YUV444_ENCODE, 1, 1, 0},   {NV_ENC_CAPS_SUPPORT_10BIT_ENCODE, 0, 1, 1},
        {NV_ENC_CAPS_SUPPORT_LOSSLESS_ENCODE, 1, 1, 0}, {NV_ENC_CAPS_SUPPORT_LOOKAHEAD, 1, 1, 1},
        {NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ, 1, 1, 1},     {NV_ENC_CAPS_SUPPORT_BFRAME_REF_MODE, 3, 2, 2},
        {NV_ENC_CAPS_WIDTH_MAX, 4096, 8192, 8192},      {NV_ENC_CAPS_HEIGHT_MAX, 4096, 8192, 8192},
        {NV_ENC_CAPS_WIDTH_MIN, 145, 129, 129},         {NV_ENC_CAPS_HEIGHT_MIN, 49, 33, 33},
    };
    for (const Row& r : rows) {
        // Starting at -1 means a first query that writes nothing cannot match an expected 0.
        int v = -1;
        ASSERT_EQ(NV_ENC_SUCCESS, caps(NV_ENC_CODEC_H264_GUID, r.caps, &v));
        EXPECT_EQ(r.h264, v) << "H.264 capability " << r.caps;
        ASSERT_EQ(NV_ENC_SUCCESS, caps(NV_ENC_CODEC_HEVC_GUID, r.caps, &v));
        EXPECT_EQ(r.hevc, v) << "HEVC capability " << r.caps;
        ASSERT_EQ(NV_ENC_SUCCESS, caps(NV_ENC_CODEC_AV1_GUID, r.caps, &v));
        EXPECT_EQ(r.av1, v) << "AV1 capability " << r.caps;
    }
    // Settings: one for every codec, one for a single codec, which wins.
    setenv("QARN_SOFT_NVENC_CAP_NUM_MAX_BFRAMES", "2", 1);
    setenv("QARN_SOFT_NVENC_HEVC_CAP_NUM_MAX_BFRAMES", "0", 1);
    int v = -1;
    EXPECT_EQ(NV_ENC_SUCCESS, caps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES, &v));
    // H.264 has no setting of its own, so it takes the all-codec value 2. HEVC's own 0 outranks
    // the 2.
    EXPECT_EQ(2, v);
    EXPECT_EQ(NV_ENC_SUCCESS, caps(NV_ENC_CODEC_HEVC_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES, &v));
    EXPECT_EQ(0, v);
    // A GPU without AV1.
    setenv("QARN_SOFT_NVENC_CODECS", "h264,hevc", 1);
    // Once AV1 is left out of the codec list, queries for it are refused as an invalid parameter.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, caps(NV_ENC_CODEC_AV1_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES, &v));
    // NV_ENC_CAPS_EXPOSED_COUNT is not a capability that can be queried.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, caps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_EXPOSED_COUNT, &v));
    // The settings are left set here; the next test's SetUp removes them.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, caps(NV_ENC_CODEC_H264_GUID, NV_ENC_CAPS_NUM_MAX_BFRAMES, nullptr));
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(enc));
}

TEST_F(SoftNvEncApiTest, PresetConfigurations) {
    NV_ENCODE_API_FUNCTION_LIST api{};
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPICreateInstance(&api));
    void* enc = openSession(api);
    ASSERT_EQ(NV_ENC_SUCCESS, _lastStatus);
    NV_ENC_PRESET_CONFIG cfg{};
    cfg.version = NV_ENC_PRESET_CONFIG_VER;
    // The inner configuration number is checked against the session's interface, 12.1 here.
    cfg.presetCfg.version = NV_ENC_CONFIG_VER;
    const GUID presets[] = {NV_ENC_PRESET_P1_GUID, NV_ENC_PRESET_P2_GUID, NV_ENC_PRESET_P3_GUID,
                            NV_ENC_PRESET_P4_GUID, NV_ENC_PRESET_P5_GUID, NV_ENC_PRESET_P6_GUID,
                            NV_ENC_PRESET_P7_GUID};
    // All seven P presets under high-quality tuning give VBR, chroma format 1 and an IDR period
    // equal to the GOP length.
    for (const GUID& g : presets) {
        ASSERT_EQ(NV_ENC_SUCCESS, api.nvEncGetEncodePresetConfigEx(enc, NV_ENC_CODEC_HEVC_GUID, g,
                                                                   NV_ENC_TUNING_INFO_HIGH_QUALITY, &cfg));
        EXPECT_EQ(NV_ENC_CONFIG_VER, cfg.presetCfg.version);
        EXPECT_EQ(NV_ENC_PARAMS_RC_VBR, cfg.presetCfg.rcParams.rateControlMode);
        EXPECT_EQ(1u, cfg.presetCfg.encodeCodecConfig.hevcConfig.chromaFormatIDC);
        EXPECT_EQ(cfg.presetCfg.gopLength, cfg.presetCfg.encodeCodecConfig.hevcConfig.idrPeriod);
    }
    // Lossless tuning turns the same preset into constant QP at 0 with the H.264 transform bypass
    // flag set.
    ASSERT_EQ(NV_ENC_SUCCESS,
              api.nvEncGetEncodePresetConfigEx(enc, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                               NV_ENC_TUNING_INFO_LOSSLESS, &cfg));
    EXPECT_EQ(NV_ENC_PARAMS_RC_CONSTQP, cfg.presetCfg.rcParams.rateControlMode);
    EXPECT_EQ(0u, cfg.presetCfg.rcParams.constQP.qpIntra);
    EXPECT_EQ(1u, cfg.presetCfg.encodeCodecConfig.h264Config.qpPrimeYZeroTransformBypassFlag);
    // Low-latency tuning gives CBR and a P interval of 1, which means no B-frames.
    ASSERT_EQ(NV_ENC_SUCCESS,
              api.nvEncGetEncodePresetConfigEx(enc, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                               NV_ENC_TUNING_INFO_LOW_LATENCY, &cfg));
    EXPECT_EQ(NV_ENC_PARAMS_RC_CBR, cfg.presetCfg.rcParams.rateControlMode);
    EXPECT_EQ(1, cfg.presetCfg.frameIntervalP);

    // The older interface's presets are not known to a 12.1 client, and the reverse.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM,
              api.nvEncGetEncodePresetConfig(enc, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_HQ_GUID, &cfg));
    // The undefined tuning value is refused even for a known preset.
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM,
              api.nvEncGetEncodePresetConfigEx(enc, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                               NV_ENC_TUNING_INFO_UNDEFINED, &cfg));
    // One structure number below the current one, refused as a version mismatch rather than a bad
    // parameter.
    cfg.presetCfg.version = NV_ENC_CONFIG_VER - (1 << 16);
    EXPECT_EQ(NV_ENC_ERR_INVALID_VERSION,
              api.nvEncGetEncodePresetConfigEx(enc, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID,
                                               NV_ENC_TUNING_INFO_HIGH_QUALITY, &cfg));
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(enc));

    // An 8.1 session with the 8.1 configuration number accepts HQ and refuses P4, the mirror of
    // the 12.1 session above.
    void* old = openSession(api, 8 | (1 << 24));
    cfg.presetCfg.version = QARN_NV_ENC_CONFIG_VER_8_1;
    EXPECT_EQ(NV_ENC_SUCCESS,
              api.nvEncGetEncodePresetConfig(old, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_HQ_GUID, &cfg));
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM,
              api.nvEncGetEncodePresetConfig(old, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P4_GUID, &cfg));
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(old));
}

// One initialization attempt through the rig, with an optional environment setting that holds only
// for that case.
struct InitCase {
    const char* name;
    GUID codec;
    NV_ENC_BUFFER_FORMAT format;
    uint32_t width;
    int frameIntervalP;
    bool fields;
    const char* settingName;
    const char* settingValue;
    NVENCSTATUS expected;
};

TEST_F(SoftNvEncApiTest, InitializeChecksAgainstCapabilities) {
    // Limits come from the capability table: 6 for frameIntervalP means five B-frames, above
    // H.264's 4. A width of 144 is below 145 and 4098 is above 4096. HEVC has no field encoding.
    const InitCase cases[] = {
        {"plain", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 320, 1, false, nullptr, nullptr,
         NV_ENC_SUCCESS},
        {"B-frames above the cap", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 320, 6, false, nullptr,
         nullptr, NV_ENC_ERR_INVALID_PARAM},
        {"HEVC fields", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_NV12, 320, 1, true, nullptr, nullptr,
         NV_ENC_ERR_INVALID_PARAM},
        {"narrower than the minimum", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 144, 1, false,
         nullptr, nullptr, NV_ENC_ERR_INVALID_PARAM},
        {"wider than the maximum", NV_ENC_CODEC_H264_GUID, NV_ENC_BUFFER_FORMAT_NV12, 4098, 1, false, nullptr,
         nullptr, NV_ENC_ERR_INVALID_PARAM},
        {"4:4:4 without the capability", NV_ENC_CODEC_HEVC_GUID, NV_ENC_BUFFER_FORMAT_YUV444, 320, 1, false,
         "QARN_SOFT_NVENC_CAP_SUPPORT_YUV444_ENCODE", "0", NV_ENC_ERR_INVALID_PARAM},
        {"10-bit without the capability", NV_ENC_CODEC_AV1_GUID, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, 320, 1,
         false, "QARN_SOFT_NVENC_AV1_CAP_SUPPORT_10BIT_ENCODE", "0", NV_ENC_ERR_INVALID_PARAM},
        {"codec the GPU lacks", NV_ENC_CODEC_AV1_GUID, NV_ENC_BUFFER_FORMAT_NV12, 320, 1, false,
         "QARN_SOFT_NVENC_CODECS", "h264", NV_ENC_ERR_INVALID_PARAM},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the rig opens its session, so the library reads it during opening.
        if (c.settingName)
            setenv(c.settingName, c.settingValue, 1);
        {
            SoftNvEncRig rig;
            RigSettings s;
            s.codec = c.codec;
            s.format = c.format;
            s.width = c.width;
            s.frameIntervalP = c.frameIntervalP;
            s.fields = c.fields;
            NVENCSTATUS st = rig.open(s);
            // The codec-less GPU already refuses the preset query.
            EXPECT_EQ(c.expected, st);
        }
        if (c.settingName)
            unsetenv(c.settingName);
    }
    // Every session the rigs opened, refused initializations included, was destroyed.
    EXPECT_EQ(qarnSoftCounterGet("nvenc.session.opened"), qarnSoftCounterGet("nvenc.session.destroyed"));
}

// Every entry of the list counts its uses under its own published name before it looks at its arguments,
// and every entry on a session refuses a handle that names none.
TEST_F(SoftNvEncApiTest, EveryEntryFailsUnderItsPublishedNameAndChecksTheHandle) {
    NV_ENCODE_API_FUNCTION_LIST api{};
    api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(NV_ENC_SUCCESS, NvEncodeAPICreateInstance(&api));
    // An address the library never handed out as a session.
    int stranger = 0;
    void* bad = &stranger;
    const GUID codec = NV_ENC_CODEC_H264_GUID;
    const GUID preset = NV_ENC_PRESET_P1_GUID;
    NV_ENC_PRESET_CONFIG presetConfig{};
    int value = 0;
    // Each entry's name as published, a call with arguments that would be refused, and whether it
    // takes a session handle.
    const struct {
        const char* name;
        std::function<NVENCSTATUS()> call;
        bool onSession;
    } entries[] = {
        {"NvEncodeAPICreateInstance", [&] { return NvEncodeAPICreateInstance(&api); }, false},
        {"NvEncodeAPIGetMaxSupportedVersion",
         [&] {
             uint32_t version = 0;
             return NvEncodeAPIGetMaxSupportedVersion(&version);
         },
         false},
        {"nvEncOpenEncodeSessionEx", [&] { return api.nvEncOpenEncodeSessionEx(nullptr, nullptr); }, false},
        {"nvEncGetEncodeCaps", [&] { return api.nvEncGetEncodeCaps(bad, codec, nullptr, &value); }, true},
        {"nvEncGetEncodePresetConfig",
         [&] { return api.nvEncGetEncodePresetConfig(bad, codec, preset, &presetConfig); }, true},
        {"nvEncGetEncodePresetConfigEx",
         [&] {
             return api.nvEncGetEncodePresetConfigEx(bad, codec, preset, NV_ENC_TUNING_INFO_HIGH_QUALITY,
                                                     &presetConfig);
         },
         true},
        {"nvEncInitializeEncoder", [&] { return api.nvEncInitializeEncoder(bad, nullptr); }, true},
        {"nvEncCreateBitstreamBuffer", [&] { return api.nvEncCreateBitstreamBuffer(bad, nullptr); }, true},
        {"nvEncDestroyBitstreamBuffer", [&] { return api.nvEncDestroyBitstreamBuffer(bad, nullptr); }, true},
        {"nvEncEncodePicture", [&] { return api.nvEncEncodePicture(bad, nullptr); }, true},
        {"nvEncLockBitstream", [&] { return api.nvEncLockBitstream(bad, nullptr); }, true},
        {"nvEncUnlockBitstream", [&] { return api.nvEncUnlockBitstream(bad, nullptr); }, true},
        {"nvEncGetSequenceParams", [&] { return api.nvEncGetSequenceParams(bad, nullptr); }, true},
        {"nvEncMapInputResource", [&] { return api.nvEncMapInputResource(bad, nullptr); }, true},
        {"nvEncUnmapInputResource", [&] { return api.nvEncUnmapInputResource(bad, nullptr); }, true},
        {"nvEncRegisterResource", [&] { return api.nvEncRegisterResource(bad, nullptr); }, true},
        {"nvEncUnregisterResource", [&] { return api.nvEncUnregisterResource(bad, nullptr); }, true},
        {"nvEncSetIOCudaStreams", [&] { return api.nvEncSetIOCudaStreams(bad, nullptr, nullptr); }, true},
        {"nvEncDestroyEncoder", [&] { return api.nvEncDestroyEncoder(bad); }, true},
    };
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        // Injects a failure named after the entry, and reloads so the library picks it up.
        setenv("QARN_SOFT_FAIL", (std::string(entry.name) + ":1:9").c_str(), 1);
        qarnSoftReload();
        // Every call here has null or stranger arguments that would get some other status, so
        // NV_ENC_ERR_INVALID_CALL shows the injected failure is checked first.
        EXPECT_EQ(NV_ENC_ERR_INVALID_CALL, entry.call());
        unsetenv("QARN_SOFT_FAIL");
        qarnSoftReload();
        // Without the failure, each session entry refuses the stranger handle. The three entries
        // without a session are not called again.
        if (entry.onSession) {
            EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, entry.call());
        }
    }
}

TEST_F(SoftNvEncApiTest, CallOrderAndHandleRefusals) {
    SoftNvEncRig rig;
    // The rig's function list opens a separate session that is never initialized.
    NV_ENCODE_API_FUNCTION_LIST& api = rig.api();
    void* enc = openSession(api);
    ASSERT_EQ(NV_ENC_SUCCESS, _lastStatus);
    // Before initialization.
    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    // Encoding and buffer creation both need an initialized session.
    EXPECT_EQ(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, api.nvEncEncodePicture(enc, &pic));
    NV_ENC_CREATE_BITSTREAM_BUFFER b{};
    b.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    EXPECT_EQ(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, api.nvEncCreateBitstreamBuffer(enc, &b));
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyEncoder(enc));

    // An initialized session with held pictures: B-frames hold the pictures after a reference.
    RigSettings s;
    // A P interval of 3 means two B-frames, so the first picture is held and the call reports that
    // more input is needed.
    s.frameIntervalP = 3;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    enc = rig.encoder();
    std::vector<RigPacket> packets;
    EXPECT_EQ(NV_ENC_ERR_NEED_MORE_INPUT, rig.encodeFrame(packets));

    // Registered resources and mappings.
    NV_ENC_REGISTER_RESOURCE r{};
    r.version = NV_ENC_REGISTER_RESOURCE_VER;
    // CUDA arrays are refused as unimplemented. A device pointer whose pitch of 100 is below the
    // width of 320 is refused as a bad parameter.
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDAARRAY;
    r.resourceToRegister = &_context;
    r.width = 320;
    r.height = 240;
    r.pitch = 512;
    r.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    EXPECT_EQ(NV_ENC_ERR_UNIMPLEMENTED, api.nvEncRegisterResource(enc, &r));
    r.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    r.pitch = 100;
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, api.nvEncRegisterResource(enc, &r));
    // &_context was never registered or mapped on this session.
    EXPECT_EQ(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, api.nvEncUnregisterResource(enc, &_context));
    EXPECT_EQ(NV_ENC_ERR_RESOURCE_NOT_MAPPED, api.nvEncUnmapInputResource(enc, &_context));
    NV_ENC_MAP_INPUT_RESOURCE m{};
    m.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    m.registeredResource = &_context;
    EXPECT_EQ(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, api.nvEncMapInputResource(enc, &m));

    // Picture parameters that do not fit the session.
    pic = NV_ENC_PIC_PARAMS{};
    // Reset first so that only the version differs, one structure number below the current one.
    pic.version = NV_ENC_PIC_PARAMS_VER - (1 << 16);
    EXPECT_EQ(NV_ENC_ERR_INVALID_VERSION, api.nvEncEncodePicture(enc, &pic));
    pic.version = NV_ENC_PIC_PARAMS_VER;
    // An input buffer the session never created.
    pic.inputBuffer = &_context;
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, api.nvEncEncodePicture(enc, &pic));

    // Locks: an unknown buffer, a held picture, waiting or not.
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    // A bitstream buffer the session never created.
    lock.outputBitstream = &_context;
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, api.nvEncLockBitstream(enc, &lock));
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, api.nvEncUnlockBitstream(enc, &_context));

    // Sequence parameters into a buffer too small.
    std::vector<uint8_t> small(4);
    uint32_t size = 0;
    NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
    payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    payload.inBufferSize = 4;
    payload.spsppsBuffer = small.data();
    payload.outSPSPPSPayloadSize = &size;
    EXPECT_EQ(NV_ENC_ERR_NOT_ENOUGH_BUFFER, api.nvEncGetSequenceParams(enc, &payload));
    // Without the size pointer the call is refused as an invalid pointer instead.
    payload.outSPSPPSPayloadSize = nullptr;
    EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, api.nvEncGetSequenceParams(enc, &payload));
    EXPECT_EQ(NV_ENC_ERR_INVALID_PTR, api.nvEncInitializeEncoder(enc, nullptr));
    NV_ENC_INITIALIZE_PARAMS again{};
    again.version = NV_ENC_INITIALIZE_PARAMS_VER;
    again.encodeGUID = NV_ENC_CODEC_H264_GUID;
    again.presetGUID = NV_ENC_PRESET_P1_GUID;
    // A second initialization of an initialized session is refused as out of order.
    EXPECT_EQ(NV_ENC_ERR_INVALID_CALL, api.nvEncInitializeEncoder(enc, &again));
}

TEST_F(SoftNvEncApiTest, LockWaitsOnlyForPicturesThatCanFinish) {
    SoftNvEncRig rig;
    RigSettings s;
    s.frameIntervalP = 3;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    NV_ENCODE_API_FUNCTION_LIST& api = rig.api();
    void* enc = rig.encoder();
    std::vector<RigPacket> packets;
    // With B-frames the encoder holds the first pictures until it knows the next reference.
    ASSERT_EQ(NV_ENC_ERR_NEED_MORE_INPUT, rig.encodeFrame(packets));
    ASSERT_EQ(NV_ENC_ERR_NEED_MORE_INPUT, rig.encodeFrame(packets));
    // Resets the whole lock structure on every call, so no field from an earlier lock carries
    // over.
    auto lock = [&](int slot, bool doNotWait, NV_ENC_LOCK_BITSTREAM* out) {
        *out = NV_ENC_LOCK_BITSTREAM{};
        out->version = NV_ENC_LOCK_BITSTREAM_VER;
        out->doNotWait = doNotWait;
        out->outputBitstream = rig.bitstreamBuffer(slot);
        return api.nvEncLockBitstream(enc, out);
    };
    NV_ENC_LOCK_BITSTREAM l;
    // Slot 1 holds a picture that cannot finish without more input. Not waiting gives LOCK_BUSY;
    // waiting is refused instead of blocking, and only that refusal is counted.
    EXPECT_EQ(NV_ENC_ERR_LOCK_BUSY, lock(1, true, &l));
    EXPECT_EQ(NV_ENC_ERR_INVALID_CALL, lock(1, false, &l));
    EXPECT_EQ(1, qarnSoftCounterGet("nvenc.bitstream.lock_refused"));
    EXPECT_EQ(NV_ENC_ERR_INVALID_PARAM, lock(2, false, &l));  // nothing submitted into it
    // The end of stream finishes the held pictures.
    NV_ENC_PIC_PARAMS eos{};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    ASSERT_EQ(NV_ENC_SUCCESS, api.nvEncEncodePicture(enc, &eos));
    // After the end of stream, slot 0 holds the IDR picture.
    ASSERT_EQ(NV_ENC_SUCCESS, lock(0, false, &l));
    EXPECT_EQ(NV_ENC_PIC_TYPE_IDR, l.pictureType);
    EXPECT_GT(l.bitstreamSizeInBytes, 0u);
    // A buffer that is already locked cannot be locked again, and a second unlock is refused as
    // well.
    EXPECT_EQ(NV_ENC_ERR_INVALID_CALL, lock(0, false, &l));
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncUnlockBitstream(enc, rig.bitstreamBuffer(0)));
    EXPECT_EQ(NV_ENC_ERR_INVALID_CALL, api.nvEncUnlockBitstream(enc, rig.bitstreamBuffer(0)));
    // Slot 1 is now finished, so even a lock that does not wait succeeds. The picture is P with
    // frame index 1 and output time stamp 3600.
    ASSERT_EQ(NV_ENC_SUCCESS, lock(1, true, &l));
    EXPECT_EQ(NV_ENC_PIC_TYPE_P, l.pictureType);
    EXPECT_EQ(1u, l.frameIdx);
    EXPECT_EQ(3600u, l.outputTimeStamp);
    EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncUnlockBitstream(enc, rig.bitstreamBuffer(1)));
}

TEST_F(SoftNvEncApiTest, DestroyingABufferInFlightKeepsTheOthersInOrder) {
    SoftNvEncRig rig;
    RigSettings s;
    s.frameIntervalP = 3;
    ASSERT_EQ(NV_ENC_SUCCESS, rig.open(s));
    NV_ENCODE_API_FUNCTION_LIST& api = rig.api();
    std::vector<RigPacket> packets;
    // Three pictures are held in slots 0 to 2.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(NV_ENC_ERR_NEED_MORE_INPUT, rig.encodeFrame(packets));
    // The middle picture's buffer goes away before its packet exists.
    ASSERT_EQ(NV_ENC_SUCCESS, api.nvEncDestroyBitstreamBuffer(rig.encoder(), rig.bitstreamBuffer(1)));
    NV_ENC_PIC_PARAMS eos{};
    eos.version = NV_ENC_PIC_PARAMS_VER;
    eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    ASSERT_EQ(NV_ENC_SUCCESS, api.nvEncEncodePicture(rig.encoder(), &eos));
    // Slots 0 and 2 still deliver in order even though the buffer between them is gone.
    for (int slot : {0, 2}) {
        NV_ENC_LOCK_BITSTREAM l{};
        l.version = NV_ENC_LOCK_BITSTREAM_VER;
        l.outputBitstream = rig.bitstreamBuffer(slot);
        ASSERT_EQ(NV_ENC_SUCCESS, api.nvEncLockBitstream(rig.encoder(), &l));
        EXPECT_GT(l.bitstreamSizeInBytes, 0u);
        EXPECT_EQ(NV_ENC_SUCCESS, api.nvEncUnlockBitstream(rig.encoder(), l.outputBitstream));
    }
    // Three pictures are encoded but only two delivered; the picture whose buffer was destroyed is
    // encoded and never delivered.
    EXPECT_EQ(3, qarnSoftCounterGet("nvenc.picture.encoded"));
    EXPECT_EQ(2, qarnSoftCounterGet("nvenc.picture.delivered"));
}

}  // namespace
