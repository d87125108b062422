// Which lines of a transcoder's standard error are errors, and their message.
#include <gtest/gtest.h>

#include "process/ErrorLines.h"

// A message is taken only from lines whose bracketed level tag holds ERR or FTL, even after
// another tag in the same brackets. A following [file:line] position is dropped, and warnings,
// lines without a level tag and empty lines give an empty message.
TEST(InstanceErrorLines, ErrorMessagesAreTakenFromErrorAndFatalLines) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"2026-12-13 18:00:00.000 [ERR] [VelkConfig.cpp:45] codec: must be h264", "codec: must be h264"},
        {"2026-12-13 18:00:00.000 [NVCSDK_12.1, FTL] [Encoder.cpp:9] Processor 0 NVENC failed",
         "Processor 0 NVENC failed"},
        {"2026-12-13 18:00:00.000 [FTL] no source position", "no source position"},
        {"2026-12-13 18:00:00.000 [WRN] [a.cpp:1] only a warning", ""},
        {"[mpegts @ 0x55] Packet corrupt", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstanceErrorLines::errorMessage(c.line), c.message) << c.line;
    }
}
