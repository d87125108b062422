// The NV12 scaler against the reference bilinear scaler of libswscale, on a test pattern that the ffmpeg
// program generates at test time.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "KernelTestImage.h"
#include "Resize.h"

extern char** environ;

using namespace kernel_test;

namespace {

class FfmpegScalerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kernel_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        _dir = tmpl;
    }
    void TearDown() override {
        std::remove((_dir + "/src.nv12").c_str());
        rmdir(_dir.c_str());
    }

    // One testsrc frame as raw NV12.
    std::vector<uint8_t> makeTestFrame(int w, int h) {
        const std::string out = _dir + "/src.nv12";
        const std::string size = "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=1";
        std::vector<std::string> args = {QARN_FFMPEG_EXECUTABLE,
                                         "-nostdin",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         size,
                                         "-frames:v",
                                         "1",
                                         "-pix_fmt",
                                         "nv12",
                                         "-f",
                                         "rawvideo",
                                         "-y",
                                         out};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(out, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::string _dir;
};

double planePsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t from, size_t to) {
    std::vector<double> x(a.begin() + from, a.begin() + to), y(b.begin() + from, b.begin() + to);
    return psnr8(x, y);
}

// The kernel reads destination pixel x at source x / f (the texel grid's corner, not its centre) while
// swscale centres its taps, so the two differ by a phase of 0.5 / f source pixels on every edge. On an
// up-scale and on a 4K down-scale that phase is small against the pattern's detail and the pictures
// agree within 35 dB; the exact read positions are tested in ResizeTest.
TEST_F(FfmpegScalerTest, Nv12ScalingMatchesSwscaleBilinear) {
    struct Case {
        int sw, sh, dw, dh;
    };
    for (const Case& c : {Case{1280, 720, 1920, 1080}, Case{3840, 2160, 2560, 1440}}) {
        const std::vector<uint8_t> src = makeTestFrame(c.sw, c.sh);
        ASSERT_EQ(src.size(), static_cast<size_t>(c.sw * c.sh * 3 / 2));
        std::vector<uint8_t> ours(c.dw * c.dh * 3 / 2), theirs(c.dw * c.dh * 3 / 2);

        nvcsdk_12_1::ResizeNV12("p", ours.data(), c.dw, c.dw, c.dh, const_cast<uint8_t*>(src.data()), c.sw,
                                c.sw, c.sh, nullptr);

        SwsContext* sws = sws_getContext(c.sw, c.sh, AV_PIX_FMT_NV12, c.dw, c.dh, AV_PIX_FMT_NV12,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const uint8_t* srcPlanes[2] = {src.data(), src.data() + c.sw * c.sh};
        const int srcStrides[2] = {c.sw, c.sw};
        uint8_t* dstPlanes[2] = {theirs.data(), theirs.data() + c.dw * c.dh};
        const int dstStrides[2] = {c.dw, c.dw};
        sws_scale(sws, srcPlanes, srcStrides, 0, c.sh, dstPlanes, dstStrides);
        sws_freeContext(sws);

        const size_t lumaSize = static_cast<size_t>(c.dw) * c.dh;
        EXPECT_GE(planePsnr(ours, theirs, 0, lumaSize), 35.0) << c.sw << "x" << c.sh;
        EXPECT_GE(planePsnr(ours, theirs, lumaSize, ours.size()), 35.0) << c.sw << "x" << c.sh;
    }
}

}  // namespace
