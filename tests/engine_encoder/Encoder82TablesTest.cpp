// The SDK 8.2 build's encoder tables: its status table ends at 25, its codec table has no AV1, and its
// preset names are those of interface 8.1.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "QarnNvencGuids.h"
#include "QarnNvencStatus.h"
#include "QarnNvidiaPresets.h"

using namespace nvcsdk_8_2;

namespace {

// Code 25 is the last with its own name and text; 26 already gets the placeholder name and text.
TEST(Sdk82EncoderTablesTest, StatusTableEndsAt25) {
    EXPECT_STREQ("NV_ENC_ERR_RESOURCE_NOT_MAPPED", qarnGetNVENVCStatusName(25));
    EXPECT_STREQ("Client is attempting to unmap a resource that has not been successfully mapped",
                 qarnGetNVENVCStatusString(25));
    EXPECT_STREQ("QARN_NV_ENC_UNKNOWN_CODE", qarnGetNVENVCStatusName(26));
    EXPECT_STREQ("Status of unknown error code", qarnGetNVENVCStatusString(26));
}

// This build has no AV1 encoder GUID, so asking for one throws instead of returning a value.
TEST(Sdk82EncoderTablesTest, CodecsWithoutAv1) {
    EXPECT_TRUE(qarnIsSameGuid(NV_ENC_CODEC_H264_GUID, qarnVideoCodecToNVGUID(QarnVideoCodec_H264)));
    EXPECT_TRUE(qarnIsSameGuid(NV_ENC_CODEC_HEVC_GUID, qarnVideoCodecToNVGUID(QarnVideoCodec_HEVC)));
    EXPECT_THROW(qarnVideoCodecToNVGUID(QarnVideoCodec_AV1), std::runtime_error);
}

// Matching is exact and case sensitive, so "HQ", the unknown "p4" and the empty string all fall
// back to the default preset GUID.
TEST(Sdk82EncoderTablesTest, PresetNamesMatchExactly) {
    const struct {
        const char* name;
        const GUID* guid;
    } cases[] = {
        {"hq", &NV_ENC_PRESET_HQ_GUID},
        {"hp", &NV_ENC_PRESET_HP_GUID},
        {"bd", &NV_ENC_PRESET_BD_GUID},
        {"ll", &NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID},
        {"llhq", &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID},
        {"llhp", &NV_ENC_PRESET_LOW_LATENCY_HP_GUID},
        {"lossless", &NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID},
        {"losslesshp", &NV_ENC_PRESET_LOSSLESS_HP_GUID},
        {"HQ", &NV_ENC_PRESET_DEFAULT_GUID},
        {"p4", &NV_ENC_PRESET_DEFAULT_GUID},
        {"", &NV_ENC_PRESET_DEFAULT_GUID},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(qarnIsSameGuid(*c.guid, qarnPresetStringToNVGUID(c.name))) << "'" << c.name << "'";
    }
}

}  // namespace
