// The soft NVDEC on real clips made by ffmpeg: callback order and lag, sequence formats, pictures
// compared byte for byte with ffmpeg's own decoding, field splitting, time stamps, reconfiguration,
// capability refusals and injected failures.
#include "NvdecClient.h"
#include "TestClips.h"

#include <QarnSoftNv.h>
#include <nvcuvid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using Kind = NvdecClient::Kind;

// Sets a variable and reloads the soft settings so it takes effect at once. The destructor unsets
// it and reloads again, so the next case sees the defaults.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : _name(name) {
        setenv(name, value, 1);
        qarnSoftReload();
    }
    ~ScopedEnv() {
        unsetenv(_name.c_str());
        qarnSoftReload();
    }
    std::string _name;
};

// Reads the whole file as bytes; a missing file yields an empty vector.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SoftNvcuvidTest : public ::testing::Test {
protected:
    // One context and one set of clips serve every test. The context is popped right away, so each
    // test or client must push it itself.
    static void SetUpTestSuite() {
        ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
        CUdevice dev = 0;
        ASSERT_EQ(cuDeviceGet(&dev, 0), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxCreate(&ctx, nullptr, 0, dev), CUDA_SUCCESS);
        ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);
        clips = new TestClips();
        ASSERT_FALSE(clips->dir().empty());
        // Single-threaded ultrafast x264 is the base, and `with` appends clip-specific options
        // after it.
        const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-threads", "1"};
        auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
            base.insert(base.end(), more.begin(), more.end());
            return base;
        };
        // 30 frames with 2 B-frames and a GOP of 12, so decode order differs from display order.
        progressive = clips->make(
            "progressive.ts", "176x144", 30,
            with(x264, {"-preset", "medium", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"}), "mpegts");
        // 12 frames without B-frames, so each picture is shown in the order it was decoded.
        noReorder =
            clips->make("ipp.ts", "176x144", 12, with(x264, {"-bf", "0", "-pix_fmt", "yuv420p"}), "mpegts");
        interlaced = clips->make("interlaced.ts", "176x144", 10,
                                 with(x264, {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1",
                                             "-vf", "setfield=tff", "-pix_fmt", "yuv420p"}),
                                 "mpegts");
        hevc10 = clips->make("hevc10.ts", "176x144", 10,
                             {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
                              "-x265-params", "log-level=error:pools=1:frame-threads=1"},
                             "mpegts");
        h264444 = clips->make("h264444.ts", "176x144", 10, with(x264, {"-pix_fmt", "yuv444p"}), "mpegts");
        small = clips->make("small.h264", "128x96", 10, with(x264, {"-pix_fmt", "yuv420p"}), "h264");
        large = clips->make("large.h264", "176x144", 10, with(x264, {"-pix_fmt", "yuv420p"}), "h264");
        mpeg2 =
            clips->make("mpeg2.ts", "176x144", 10, {"-c:v", "mpeg2video", "-bf", "2", "-g", "6"}, "mpegts");
        vp9 = clips->make("vp9.ivf", "176x144", 10,
                          {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-threads", "1"},
                          "ivf");
        av1 = clips->make("av1.ivf", "176x144", 10,
                          {"-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-threads", "1"},
                          "ivf");
        // An empty path means ffmpeg failed to make that clip.
        for (const std::string* p :
             {&progressive, &noReorder, &interlaced, &hevc10, &h264444, &small, &large, &mpeg2, &vp9, &av1})
            ASSERT_FALSE(p->empty());
    }
    static void TearDownTestSuite() {
        delete clips;
        clips = nullptr;
        cuCtxDestroy(ctx);
    }

    // Feeds every packet with its time stamp, then the end of stream.
    static void run(NvdecClient& client, const std::string& path) {
        // Every packet carries its pts, so displayed pictures can be matched to packets.
        for (const ClipPacket& p : readPackets(path))
            client.feed(p.data.data(), p.data.size(), p.pts, CUVID_PKT_TIMESTAMP);
        client.endOfStream();
    }

    // Feeds raw bytes in chunks that cut through pictures, without time stamps.
    static CUresult runChunks(NvdecClient& client, const std::vector<uint8_t>& bytes) {
        CUresult result = CUDA_SUCCESS;
        // 1000-byte slices; for example, 2500 bytes are fed as 1000, 1000 and 500.
        for (size_t off = 0; off < bytes.size(); off += 1000) {
            CUresult r = client.feed(bytes.data() + off, std::min<size_t>(1000, bytes.size() - off), 0, 0);
            if (result == CUDA_SUCCESS)
                result = r;
        }
        CUresult r = client.endOfStream();
        // Returns the first failing result of all feeds, or else that of the end of stream.
        return result == CUDA_SUCCESS ? r : result;
    }

    static size_t count(const NvdecClient& c, Kind k) {
        return static_cast<size_t>(std::count_if(c.events.begin(), c.events.end(),
                                                 [k](const NvdecClient::Event& e) { return e.kind == k; }));
    }

    static CUcontext ctx;
    static TestClips* clips;
    static std::string progressive, noReorder, interlaced, hevc10, h264444, small, large, mpeg2, vp9, av1;
};

CUcontext SoftNvcuvidTest::ctx = nullptr;
TestClips* SoftNvcuvidTest::clips = nullptr;
std::string SoftNvcuvidTest::progressive, SoftNvcuvidTest::noReorder, SoftNvcuvidTest::interlaced,
    SoftNvcuvidTest::hevc10, SoftNvcuvidTest::h264444, SoftNvcuvidTest::small, SoftNvcuvidTest::large,
    SoftNvcuvidTest::mpeg2, SoftNvcuvidTest::vp9, SoftNvcuvidTest::av1;

TEST_F(SoftNvcuvidTest, ProgressiveH264FollowsNvdecCallbackOrder) {
    NvdecClient client(ctx, NvdecClient::Options{});
    run(client, progressive);
    ASSERT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
    // min + 3 surfaces should always be enough here, so the soft decoder never reports running
    // out.
    EXPECT_EQ(qarnSoftCounterGet("nvdec.surfaces.overrun"), 0);

    ASSERT_FALSE(client.events.empty());
    EXPECT_EQ(client.events.front().kind, Kind::Sequence);
    EXPECT_EQ(count(client, Kind::Sequence), 1u);
    EXPECT_EQ(count(client, Kind::Decode), 30u);
    EXPECT_EQ(count(client, Kind::Display), 30u);

    // Every displayed surface was decoded before and is shown once.
    std::set<int> decoded;
    // Checks the pairing: a surface index may not be decoded again until it has been displayed.
    for (const auto& e : client.events) {
        if (e.kind == Kind::Decode) {
            EXPECT_EQ(decoded.count(e.index), 0u) << "surface reused before display: " << e.index;
            decoded.insert(e.index);
        } else if (e.kind == Kind::Display) {
            EXPECT_EQ(decoded.count(e.index), 1u);
            decoded.erase(e.index);
            EXPECT_EQ(e.progressive, 1);
            EXPECT_EQ(e.repeatFirstField, 0);
        }
    }

    // Display order: the packets' time stamps in ascending order.
    std::vector<int64_t> expected;
    for (const ClipPacket& p : readPackets(progressive))
        expected.push_back(p.pts);
    // B-frames reorder decoding, so display order is the packets' pts sorted ascending.
    std::sort(expected.begin(), expected.end());
    std::vector<int64_t> shown;
    for (const auto& e : client.events) {
        if (e.kind == Kind::Display)
            shown.push_back(e.timestamp);
    }
    EXPECT_EQ(shown, expected);

    const CUVIDEOFORMAT& f = client.formats.at(0);
    EXPECT_EQ(f.codec, cudaVideoCodec_H264);
    EXPECT_EQ(f.frame_rate.numerator, 25u);
    EXPECT_EQ(f.frame_rate.denominator, 1u);
    EXPECT_EQ(f.progressive_sequence, 1);
    EXPECT_EQ(f.bit_depth_luma_minus8, 0);
    EXPECT_EQ(f.coded_width, 176u);
    EXPECT_EQ(f.coded_height, 144u);
    EXPECT_EQ(f.display_area.left, 0);
    EXPECT_EQ(f.display_area.top, 0);
    EXPECT_EQ(f.display_area.right, 176);
    EXPECT_EQ(f.display_area.bottom, 144);
    EXPECT_EQ(f.chroma_format, cudaVideoChromaFormat_420);
    // 176:144 reduced by 16 gives 11:9.
    EXPECT_EQ(f.display_aspect_ratio.x, 11);
    EXPECT_EQ(f.display_aspect_ratio.y, 9);
    EXPECT_GE(f.min_num_decode_surfaces, 3);
    EXPECT_EQ(f.video_signal_description.video_full_range_flag, 0);

    std::vector<uint8_t> ref = clips->reference(progressive, "nv12");
    // NV12 at 176x144 is 25344 luma bytes plus 12672 UV bytes, 38016 per frame.
    const size_t frameBytes = 176 * 144 * 3 / 2;
    ASSERT_EQ(ref.size(), 30 * frameBytes);
    ASSERT_EQ(client.pictures.size(), 30u);
    for (size_t i = 0; i < client.pictures.size(); ++i) {
        EXPECT_EQ(client.pictures[i].status, cuvidDecodeStatus_Success);
        ASSERT_EQ(client.pictures[i].bytes.size(), frameBytes);
        EXPECT_TRUE(std::equal(ref.begin() + i * frameBytes, ref.begin() + (i + 1) * frameBytes,
                               client.pictures[i].bytes.begin()))
            << "picture " << i;
    }
}

// Without reordering a picture is complete when the next one starts; it is then held until more than
// ulMaxDisplayDelay pictures wait.
TEST_F(SoftNvcuvidTest, DisplayLagIsOnePacketPlusDisplayDelay) {
    std::vector<ClipPacket> packets = readPackets(noReorder);
    ASSERT_EQ(packets.size(), 12u);
    for (unsigned delay : {0u, 1u, 4u}) {
        NvdecClient::Options o;
        o.maxDisplayDelay = delay;
        NvdecClient client(ctx, o);
        for (size_t k = 0; k < packets.size(); ++k) {
            client.feed(packets[k].data.data(), packets[k].data.size(), packets[k].pts, CUVID_PKT_TIMESTAMP);
            // After packet k (0-based), k pictures are complete, and the first delay of them are
            // held. For example, with delay 1, packet 2 shows one picture; with delay 4, the first
            // display comes after packet 5.
            size_t expected = k >= delay + 1 ? k - delay : 0;
            EXPECT_EQ(count(client, Kind::Display), expected)
                << "delay " << delay << " after packet " << k + 1;
            EXPECT_EQ(count(client, Kind::Decode), k) << "packet " << k + 1;
        }
        // The end of stream flushes every held picture, so all 12 appear.
        client.endOfStream();
        EXPECT_EQ(count(client, Kind::Display), 12u);
        EXPECT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
    }
}

// A packet owned by the caller, ending right at an unreadable page: a parser that reads past the bytes
// it was given (as libavcodec does within its input padding) faults here.
class GuardedPacket {
public:
    // Rounds the capacity up to whole pages and maps one more page as the guard. For example, 5000
    // bytes with 4096-byte pages give 8192 readable bytes and 12288 mapped.
    explicit GuardedPacket(size_t capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        _readable = (capacity + page - 1) / page * page;
        _size = _readable + page;
        void* map = mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) {
            _base = static_cast<uint8_t*>(map);
            mprotect(_base + _readable, page, PROT_NONE);
        }
    }
    ~GuardedPacket() {
        if (_base != nullptr)
            munmap(_base, _size);
    }
    // False when mmap failed, and then place() must not be called.
    bool ok() const { return _base != nullptr; }
    // The bytes copied so that they end at the guard page.
    const uint8_t* place(const std::vector<uint8_t>& bytes) {
        // The copy ends on the last readable byte, so bytes.size() must not exceed the capacity
        // given to the constructor.
        uint8_t* start = _base + _readable - bytes.size();
        std::memcpy(start, bytes.data(), bytes.size());
        return start;
    }

private:
    uint8_t* _base = nullptr;
    size_t _readable = 0;
    size_t _size = 0;
};

TEST_F(SoftNvcuvidTest, PacketsAreReadOnlyWithinTheirSize) {
    const std::pair<const std::string*, cudaVideoCodec> cases[] = {{&progressive, cudaVideoCodec_H264},
                                                                   {&hevc10, cudaVideoCodec_HEVC},
                                                                   {&mpeg2, cudaVideoCodec_MPEG2},
                                                                   {&vp9, cudaVideoCodec_VP9},
                                                                   {&av1, cudaVideoCodec_AV1}};
    // The test expects one picture per packet for each of these containers.
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.first);
        const std::vector<ClipPacket> packets = readPackets(*c.first);
        size_t largest = 0;
        for (const ClipPacket& p : packets)
            largest = std::max(largest, p.data.size());
        // One guard buffer is sized for the largest packet and reused, each packet overwriting the
        // last at the same end.
        GuardedPacket guarded(largest);
        ASSERT_TRUE(guarded.ok());
        NvdecClient::Options o;
        o.codec = c.second;
        NvdecClient client(ctx, o);
        for (const ClipPacket& p : packets)
            client.feed(guarded.place(p.data), p.data.size(), p.pts, CUVID_PKT_TIMESTAMP);
        client.endOfStream();
        EXPECT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
        EXPECT_EQ(packets.size(), client.pictures.size());
    }
}

// With the end-of-picture flag a packet is complete on its own, so with no display delay each
// packet is shown at once, without the one-packet lag.
TEST_F(SoftNvcuvidTest, EndOfPictureFlagDecodesAtOnce) {
    std::vector<ClipPacket> packets = readPackets(noReorder);
    NvdecClient::Options o;
    o.maxDisplayDelay = 0;
    NvdecClient client(ctx, o);
    for (size_t k = 0; k < packets.size(); ++k) {
        client.feed(packets[k].data.data(), packets[k].data.size(), packets[k].pts,
                    CUVID_PKT_TIMESTAMP | CUVID_PKT_ENDOFPICTURE);
        EXPECT_EQ(count(client, Kind::Display), k + 1);
    }
}

// One surface case: codec, expected chroma and depth in the sequence format, the output surface
// the client should choose, the ffmpeg pixel format of the reference and the bytes per frame.
struct FormatCase {
    const char* name;
    const std::string* clip;
    cudaVideoCodec codec;
    cudaVideoChromaFormat chroma;
    int depthMinus8;
    cudaVideoSurfaceFormat output;
    const char* referencePixFmt;
    size_t frameBytes;
};

TEST_F(SoftNvcuvidTest, HighBitDepthAndFullChromaSurfacesMatchFfmpeg) {
    // 10-bit HEVC 4:2:0 gives 352 * 216 = 76032 bytes per P016 frame, and 8-bit 4:4:4 gives 176 *
    // 432, the same 176 * 144 * 3.
    const FormatCase cases[] = {
        {"hevc 10-bit", &SoftNvcuvidTest::hevc10, cudaVideoCodec_HEVC, cudaVideoChromaFormat_420, 2,
         cudaVideoSurfaceFormat_P016, "p010le", 176 * 144 * 3},
        {"h264 4:4:4", &SoftNvcuvidTest::h264444, cudaVideoCodec_H264, cudaVideoChromaFormat_444, 0,
         cudaVideoSurfaceFormat_YUV444, "yuv444p", 176 * 144 * 3},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        NvdecClient::Options o;
        o.codec = c.codec;
        NvdecClient client(ctx, o);
        run(client, *c.clip);
        ASSERT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
        ASSERT_EQ(client.formats.size(), 1u);
        EXPECT_EQ(client.formats[0].codec, c.codec);
        EXPECT_EQ(client.formats[0].chroma_format, c.chroma);
        EXPECT_EQ(client.formats[0].bit_depth_luma_minus8, c.depthMinus8);
        EXPECT_EQ(client.formats[0].bit_depth_chroma_minus8, c.depthMinus8);
        EXPECT_EQ(client.createInfo.OutputFormat, c.output);
        std::vector<uint8_t> ref = clips->reference(*c.clip, c.referencePixFmt);
        ASSERT_EQ(ref.size(), 10 * c.frameBytes);
        ASSERT_EQ(client.pictures.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            ASSERT_EQ(client.pictures[i].bytes.size(), c.frameBytes);
            EXPECT_TRUE(std::equal(ref.begin() + i * c.frameBytes, ref.begin() + (i + 1) * c.frameBytes,
                                   client.pictures[i].bytes.begin()))
                << "picture " << i;
        }
    }
}

TEST_F(SoftNvcuvidTest, OtherCodecsDecodeLikeFfmpeg) {
    const std::pair<const std::string*, cudaVideoCodec> cases[] = {
        {&mpeg2, cudaVideoCodec_MPEG2}, {&vp9, cudaVideoCodec_VP9}, {&av1, cudaVideoCodec_AV1}};
    const size_t frameBytes = 176 * 144 * 3 / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.first);
        NvdecClient::Options o;
        o.codec = c.second;
        NvdecClient client(ctx, o);
        run(client, *c.first);
        ASSERT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
        ASSERT_EQ(client.formats.size(), 1u);
        EXPECT_EQ(client.formats[0].codec, c.second);
        EXPECT_EQ(client.formats[0].progressive_sequence, 1);
        EXPECT_EQ(client.formats[0].display_area.right, 176);
        EXPECT_EQ(client.formats[0].display_area.bottom, 144);
        // The AV1 event's index is the operating point count, expected to be 1.
        if (c.second == cudaVideoCodec_AV1) {
            // The operating point is asked for once, before the sequence is announced.
            ASSERT_GE(client.events.size(), 2u);
            EXPECT_EQ(client.events[0].kind, Kind::OperatingPoint);
            EXPECT_EQ(client.events[0].index, 1);
            EXPECT_EQ(client.events[1].kind, Kind::Sequence);
            EXPECT_GT(client.formats[0].seqhdr_data_length, 0u);
        } else {
            EXPECT_EQ(count(client, Kind::OperatingPoint), 0u);
        }
        std::vector<uint8_t> ref = clips->reference(*c.first, "nv12");
        ASSERT_EQ(ref.size(), 10 * frameBytes);
        ASSERT_EQ(client.pictures.size(), 10u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_TRUE(std::equal(ref.begin() + i * frameBytes, ref.begin() + (i + 1) * frameBytes,
                                   client.pictures[i].bytes.begin()))
                << "picture " << i;
        }
    }
}

TEST_F(SoftNvcuvidTest, InterlacedPicturesWovenOrSplitIntoLineDoubledFields) {
    std::vector<uint8_t> ref = clips->reference(interlaced, "nv12");
    const unsigned w = 176, h = 144;
    const size_t frameBytes = w * h * 3 / 2;
    ASSERT_EQ(ref.size(), 10 * frameBytes);
    std::vector<int64_t> stamps;
    for (const ClipPacket& p : readPackets(interlaced))
        stamps.push_back(p.pts);
    std::sort(stamps.begin(), stamps.end());

    for (cudaVideoDeinterlaceMode mode :
         {cudaVideoDeinterlaceMode_Weave, cudaVideoDeinterlaceMode_Bob, cudaVideoDeinterlaceMode_Adaptive}) {
        // Each mode is run on a fresh client.
        SCOPED_TRACE(mode);
        NvdecClient::Options o;
        o.deinterlace = mode;
        NvdecClient client(ctx, o);
        run(client, interlaced);
        ASSERT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
        ASSERT_EQ(client.formats.size(), 1u);
        const CUVIDEOFORMAT& f = client.formats[0];
        EXPECT_EQ(f.progressive_sequence, 0);
        EXPECT_EQ(f.display_area.right - f.display_area.left, 176);
        EXPECT_EQ(f.display_area.bottom - f.display_area.top, 144);
        EXPECT_EQ(f.coded_width % 16, 0u);
        EXPECT_EQ(f.coded_height % 32, 0u);  // frame pairs of macroblock rows
        for (const auto& e : client.events) {
            if (e.kind == Kind::Display) {
                EXPECT_EQ(e.progressive, 0);
                EXPECT_EQ(e.topFieldFirst, 1);
            }
        }
        // Bob and Adaptive give two pictures per frame, one per field, in pass order.
        const bool split = mode != cudaVideoDeinterlaceMode_Weave;
        ASSERT_EQ(client.pictures.size(), split ? 20u : 10u);
        for (size_t i = 0; i < client.pictures.size(); ++i) {
            const NvdecClient::Picture& pic = client.pictures[i];
            // Both field pictures of a frame carry that frame's time stamp.
            size_t frame = split ? i / 2 : i;
            EXPECT_EQ(pic.timestamp, stamps[frame]);
            EXPECT_EQ(pic.pass, split ? static_cast<int>(i % 2) : 0);
            ASSERT_EQ(pic.bytes.size(), frameBytes);
            const uint8_t* r = ref.data() + frame * frameBytes;
            // First field of a top-field-first picture is the top field (even rows), shown twice.
            unsigned parity = split ? static_cast<unsigned>(i % 2) : 0;
            bool same = true;
            for (unsigned y = 0; y < h && same; ++y) {
                // Line doubling: on pass p, output row y comes from source row 2 * (y / 2) + p.
                // Pass 0 reads rows 0, 0, 2, 2 and pass 1 reads 1, 1, 3, 3. Weave copies rows one
                // to one.
                unsigned src = split ? 2 * (y / 2) + parity : y;
                same = std::equal(r + src * w, r + src * w + w, pic.bytes.data() + y * w);
            }
            // The UV plane has h / 2 = 72 rows and follows the same row rule.
            for (unsigned y = 0; y < h / 2 && same; ++y) {
                unsigned src = split ? 2 * (y / 2) + parity : y;
                same = std::equal(r + w * h + src * w, r + w * h + src * w + w,
                                  pic.bytes.data() + w * h + y * w);
            }
            EXPECT_TRUE(same) << "picture " << i;
        }
    }
}

// The source area is cut out unscaled when it has the target's size, and scaled (bilinear) otherwise.
TEST_F(SoftNvcuvidTest, MappingHonoursDisplayAreaAndTargetSize) {
    std::vector<uint8_t> ref = clips->reference(progressive, "nv12");
    const unsigned w = 176, h = 144;
    const size_t frameBytes = w * h * 3 / 2;
    ASSERT_EQ(ref.size(), 30 * frameBytes);
    {
        // The display area is 88x72 at (32, 16), the same size as the target, so each picture must
        // be an exact crop.
        NvdecClient::Options o;
        o.targetWidth = 88;
        o.targetHeight = 72;
        o.displayArea[0] = 32;
        o.displayArea[1] = 16;
        o.displayArea[2] = 32 + 88;
        o.displayArea[3] = 16 + 72;
        NvdecClient client(ctx, o);
        run(client, progressive);
        ASSERT_EQ(client.pictures.size(), 30u);
        for (size_t i = 0; i < 30; ++i) {
            const uint8_t* r = ref.data() + i * frameBytes;
            const std::vector<uint8_t>& b = client.pictures[i].bytes;
            ASSERT_EQ(b.size(), 88u * 72 * 3 / 2);
            bool same = true;
            for (unsigned y = 0; y < 72 && same; ++y)
                same = std::equal(r + (16 + y) * w + 32, r + (16 + y) * w + 32 + 88, b.data() + y * 88);
            // The UV rows start at 16 / 2 = 8, and the x offset stays 32 bytes because U and V are
            // interleaved.
            for (unsigned y = 0; y < 36 && same; ++y)
                same = std::equal(r + w * h + (8 + y) * w + 32, r + w * h + (8 + y) * w + 32 + 88,
                                  b.data() + 88 * 72 + y * 88);
            EXPECT_TRUE(same) << "picture " << i;
        }
    }
    {
        // With no display area the whole 176x144 picture is scaled to 88x72.
        NvdecClient::Options o;
        o.targetWidth = 88;
        o.targetHeight = 72;
        NvdecClient client(ctx, o);
        run(client, progressive);
        ASSERT_EQ(client.pictures.size(), 30u);
        std::string scaled = progressive + ".half.ts";
        ASSERT_TRUE(clips->ffmpeg({"-i", progressive, "-vf", "scale=88:72:flags=bilinear", "-c:v", "rawvideo",
                                   "-pix_fmt", "nv12", "-f", "rawvideo", scaled}));
        std::vector<uint8_t> half = readFile(scaled);
        const size_t halfBytes = 88 * 72 * 3 / 2;
        ASSERT_EQ(half.size(), 30 * halfBytes);
        for (size_t i = 0; i < 30; ++i) {
            const std::vector<uint8_t>& b = client.pictures[i].bytes;
            ASSERT_EQ(b.size(), halfBytes);
            double diff = 0;
            for (size_t k = 0; k < halfBytes; ++k)
                diff += std::abs(static_cast<int>(b[k]) - static_cast<int>(half[i * halfBytes + k]));
            // Bilinear filters may round differently, so the test only requires a mean absolute
            // difference under 2 per byte.
            EXPECT_LT(diff / halfBytes, 2.0) << "picture " << i;
        }
    }
}

TEST_F(SoftNvcuvidTest, SmallerSequenceReconfiguresTheDecoder) {
    // Two raw H.264 streams joined and fed in untimed chunks, so every picture has time stamp 0.
    std::vector<uint8_t> bytes = readFile(large);
    std::vector<uint8_t> second = readFile(small);
    bytes.insert(bytes.end(), second.begin(), second.end());
    NvdecClient client(ctx, NvdecClient::Options{});
    EXPECT_EQ(runChunks(client, bytes), CUDA_SUCCESS);
    ASSERT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
    ASSERT_EQ(client.formats.size(), 2u);
    EXPECT_EQ(client.formats[1].coded_width, 128u);
    EXPECT_EQ(client.formats[1].coded_height, 96u);
    ASSERT_EQ(client.pictures.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        // The 128x96 sequence fits within the 176x144 decoder, so it is reconfigured, and later
        // pictures take the new size from createInfo.
        EXPECT_EQ(client.pictures[i].width, i < 10 ? 176u : 128u);
        EXPECT_EQ(client.pictures[i].height, i < 10 ? 144u : 96u);
        EXPECT_EQ(client.pictures[i].timestamp, 0);
    }
    // The pictures of the first sequence are all shown before the second sequence is announced.
    size_t displaysBeforeSecond = 0, sequences = 0;
    // Counts displays while only the first sequence has been announced.
    for (const auto& e : client.events) {
        sequences += e.kind == Kind::Sequence;
        if (e.kind == Kind::Display && sequences == 1)
            ++displaysBeforeSecond;
    }
    EXPECT_EQ(displaysBeforeSecond, 10u);
}

// A decoder created for 128x96 has ulMaxWidth and ulMaxHeight 128 and 96, so reconfiguring to
// 176x144 is refused, and only the first clip's 10 pictures come out.
TEST_F(SoftNvcuvidTest, LargerSequenceCannotBeReconfigured) {
    std::vector<uint8_t> bytes = readFile(small);
    std::vector<uint8_t> second = readFile(large);
    bytes.insert(bytes.end(), second.begin(), second.end());
    NvdecClient client(ctx, NvdecClient::Options{});
    EXPECT_NE(runChunks(client, bytes), CUDA_SUCCESS);
    EXPECT_EQ(client.firstError, CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(client.firstErrorCall, "cuvidReconfigureDecoder");
    EXPECT_EQ(client.pictures.size(), 10u);
}

TEST_F(SoftNvcuvidTest, CapabilitiesComeFromSettings) {
    struct Case {
        const char* name;
        const char* value;
        unsigned depthMinus8;
        bool supported;
        unsigned maxWidth, maxMbCount;
        unsigned short mask;
    };
    // A variable the soft library does not read leaves the defaults: supported, width 4096, 65536
    // macroblocks and mask 3. The "p016" case keeps only bit 1.
    const Case cases[] = {
        {"QARN_SOFT_NVDEC_UNUSED", "", 0, true, 4096, 65536, 3},
        {"QARN_SOFT_NVDEC_UNUSED", "", 2, false, 0, 0, 0},  // H.264 decodes 8 bits only by default
        {"QARN_SOFT_NVDEC_CODECS", "hevc,vp9", 0, false, 0, 0, 0},
        {"QARN_SOFT_NVDEC_H264_MAX_WIDTH", "160", 0, true, 160, 65536, 3},
        {"QARN_SOFT_NVDEC_MAX_MBCOUNT", "98", 0, true, 4096, 98, 3},
        {"QARN_SOFT_NVDEC_OUTPUT_FORMATS", "p016", 0, true, 4096, 65536, 2},
        {"QARN_SOFT_NVDEC_CHROMA_FORMATS", "444", 0, false, 0, 0, 0},
    };
    // cuvidGetDecoderCaps needs a current context; the final query below shows the refusal without
    // one.
    ASSERT_EQ(cuCtxPushCurrent(ctx), CUDA_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value + " depth " + std::to_string(c.depthMinus8 + 8));
        ScopedEnv env(c.name, c.value);
        CUVIDDECODECAPS caps;
        std::memset(&caps, 0, sizeof(caps));
        caps.eCodecType = cudaVideoCodec_H264;
        caps.eChromaFormat = cudaVideoChromaFormat_420;
        caps.nBitDepthMinus8 = c.depthMinus8;
        ASSERT_EQ(cuvidGetDecoderCaps(&caps), CUDA_SUCCESS);
        EXPECT_EQ(caps.bIsSupported, c.supported ? 1 : 0);
        EXPECT_EQ(caps.nMaxWidth, c.maxWidth);
        EXPECT_EQ(caps.nMaxMBCount, c.maxMbCount);
        EXPECT_EQ(caps.nOutputFormatMask, c.mask);
        EXPECT_EQ(caps.eCodecType, cudaVideoCodec_H264);  // the query fields are left as they were

        // A decoder the capabilities do not allow is refused.
        NvdecClient client(ctx, NvdecClient::Options{});
        run(client, progressive);
        // The clip is 11 x 9 = 99 macroblocks wide and high, so a limit of 98 refuses it, and a
        // width limit of 160 is below 176. Mask bit 0 is NV12, the client's output for this 8-bit
        // 4:2:0 clip. The client run is only checked in the 8-bit rows.
        if (c.supported && c.depthMinus8 == 0 && c.maxWidth >= 176 && c.maxMbCount >= 99 && (c.mask & 1)) {
            EXPECT_EQ(client.firstError, CUDA_SUCCESS) << client.firstErrorCall;
        } else if (c.depthMinus8 == 0) {
            EXPECT_EQ(client.firstError, CUDA_ERROR_NOT_SUPPORTED);
            EXPECT_EQ(client.firstErrorCall, "cuvidCreateDecoder");
            EXPECT_TRUE(client.pictures.empty());
        }
    }
    ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);

    CUVIDDECODECAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    caps.eCodecType = cudaVideoCodec_H264;
    EXPECT_EQ(cuvidGetDecoderCaps(&caps), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(SoftNvcuvidTest, InjectedFailuresReturnTheirCodesAndLeakNothing) {
    struct Case {
        const char* fail;
        const char* call;
        CUresult code;
    };
    const Case cases[] = {
        {"cuvidCreateDecoder:1:2", "cuvidCreateDecoder", CUDA_ERROR_OUT_OF_MEMORY},
        {"cuvidDecodePicture:5:999", "cuvidDecodePicture", CUDA_ERROR_UNKNOWN},
        {"cuvidMapVideoFrame64:3:205", "cuvidMapVideoFrame64", CUDA_ERROR_MAP_FAILED},
        {"cuvidGetDecoderCaps:1:801", "cuvidGetDecoderCaps", CUDA_ERROR_NOT_SUPPORTED},
        {"cuMemcpy2DAsync_v2:4:700", "cuMemcpy2DAsync", CUDA_ERROR_ILLEGAL_ADDRESS},
    };
    const char* balanced[][2] = {{"nvdec.parser.created", "nvdec.parser.destroyed"},
                                 {"nvdec.decoder.created", "nvdec.decoder.destroyed"},
                                 {"nvdec.surfaces.allocs", "nvdec.surfaces.frees"},
                                 {"nvdec.frames.mapped", "nvdec.frames.unmapped"},
                                 {"nvdec.ctxlock.created", "nvdec.ctxlock.destroyed"},
                                 {"cuda.stream.created", "cuda.stream.destroyed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        // Zeroing the counters makes each case's created and destroyed totals its own.
        qarnSoftCountersReset();
        {
            // The client is declared after env, so it is destroyed first, while the failure list
            // is still in force, before the counters are compared.
            ScopedEnv env("QARN_SOFT_FAIL", c.fail);
            NvdecClient client(ctx, NvdecClient::Options{});
            run(client, progressive);
            EXPECT_EQ(client.firstError, c.code);
            EXPECT_EQ(client.firstErrorCall, c.call);
        }
        for (auto& pair : balanced)
            EXPECT_EQ(qarnSoftCounterGet(pair[0]), qarnSoftCounterGet(pair[1])) << pair[0];
        // Exactly one parser each time shows that the reset isolated the case. The
        // cuMemcpy2DAsync_v2 entry matches cuMemcpy2DAsync by the ABI suffix.
        EXPECT_EQ(qarnSoftCounterGet("nvdec.parser.created"), 1);
    }
}

TEST_F(SoftNvcuvidTest, ConcealedPictureIsReportedAndStillDelivered) {
    // The test expects the picture at index 2 in display order to be reported concealed but still
    // delivered with the others.
    ScopedEnv env("QARN_SOFT_NVDEC_CONCEAL", "2");
    NvdecClient client(ctx, NvdecClient::Options{});
    run(client, noReorder);
    ASSERT_EQ(client.pictures.size(), 12u);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(client.pictures[i].status,
                  i == 2 ? cuvidDecodeStatus_Error_Concealed : cuvidDecodeStatus_Success);
}

TEST_F(SoftNvcuvidTest, MisuseIsRefusedWithDriverCodes) {
    ASSERT_EQ(cuCtxPushCurrent(ctx), CUDA_SUCCESS);
    CUVIDDECODECREATEINFO info;
    std::memset(&info, 0, sizeof(info));
    info.ulWidth = 176;
    info.ulHeight = 144;
    info.ulNumDecodeSurfaces = 4;
    info.CodecType = cudaVideoCodec_H264;
    info.ChromaFormat = cudaVideoChromaFormat_420;
    info.OutputFormat = cudaVideoSurfaceFormat_NV12;
    info.ulTargetWidth = 176;
    info.ulTargetHeight = 144;
    info.ulNumOutputSurfaces = 1;
    CUvideodecoder dec = nullptr;
    ASSERT_EQ(cuvidCreateDecoder(&dec, &info), CUDA_SUCCESS);

    CUVIDPICPARAMS pic;
    std::memset(&pic, 0, sizeof(pic));
    EXPECT_EQ(cuvidDecodePicture(dec, &pic), CUDA_ERROR_NOT_SUPPORTED);  // not inside a parser's callback
    // With 4 surfaces the valid indices are 0 to 3, so 4 is refused.
    pic.CurrPicIdx = 4;
    EXPECT_EQ(cuvidDecodePicture(dec, &pic), CUDA_ERROR_INVALID_VALUE);
    CUVIDPROCPARAMS vpp;
    std::memset(&vpp, 0, sizeof(vpp));
    unsigned long long ptr = 0;
    unsigned pitch = 0;
    EXPECT_EQ(cuvidMapVideoFrame64(dec, 0, &ptr, &pitch, &vpp), CUDA_ERROR_INVALID_VALUE);  // nothing decoded
    // An address that was never mapped is refused.
    EXPECT_EQ(cuvidUnmapVideoFrame64(dec, 0x1000), CUDA_ERROR_INVALID_VALUE);
    CUVIDGETDECODESTATUS st;
    // An in-range surface that was never decoded succeeds but reports an Invalid status; index 9
    // is out of range.
    EXPECT_EQ(cuvidGetDecodeStatus(dec, 0, &st), CUDA_SUCCESS);
    EXPECT_EQ(st.decodeStatus, cuvidDecodeStatus_Invalid);
    EXPECT_EQ(cuvidGetDecodeStatus(dec, 9, &st), CUDA_ERROR_INVALID_VALUE);

    // The test expects 33 decode surfaces to be refused.
    info.ulNumDecodeSurfaces = 33;
    CUvideodecoder other = nullptr;
    EXPECT_EQ(cuvidCreateDecoder(&other, &info), CUDA_ERROR_INVALID_VALUE);
    info.ulNumDecodeSurfaces = 4;
    // A 4:4:4 output for a 4:2:0 stream is refused as unsupported, not as an invalid value.
    info.OutputFormat = cudaVideoSurfaceFormat_YUV444;
    EXPECT_EQ(cuvidCreateDecoder(&other, &info), CUDA_ERROR_NOT_SUPPORTED);

    EXPECT_EQ(cuvidDestroyDecoder(dec), CUDA_SUCCESS);
    // After destruction the handle is refused by every call that takes it, including a second
    // destroy.
    EXPECT_EQ(cuvidDestroyDecoder(dec), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuvidGetDecodeStatus(dec, 0, &st), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuvidDecodePicture(dec, &pic), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuvidMapVideoFrame64(dec, 0, &ptr, &pitch, &vpp), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuvidUnmapVideoFrame64(dec, 0x1000), CUDA_ERROR_INVALID_HANDLE);
    CUVIDRECONFIGUREDECODERINFO reconfigure;
    std::memset(&reconfigure, 0, sizeof(reconfigure));
    EXPECT_EQ(cuvidReconfigureDecoder(dec, &reconfigure), CUDA_ERROR_INVALID_HANDLE);
    // A destroyed context lock is refused, never dereferenced.
    CUvideoctxlock ctxLock = nullptr;
    ASSERT_EQ(cuvidCtxLockCreate(&ctxLock, ctx), CUDA_SUCCESS);
    ASSERT_EQ(cuvidCtxLockDestroy(ctxLock), CUDA_SUCCESS);
    EXPECT_EQ(cuvidCtxLock(ctxLock, 0), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuvidCtxUnlock(ctxLock, 0), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cuvidCtxLockDestroy(ctxLock), CUDA_ERROR_INVALID_HANDLE);
    ASSERT_EQ(cuCtxPopCurrent(nullptr), CUDA_SUCCESS);

    info.OutputFormat = cudaVideoSurfaceFormat_NV12;
    EXPECT_EQ(cuvidCreateDecoder(&other, &info), CUDA_ERROR_INVALID_CONTEXT);  // no context, no lock
    CUVIDSOURCEDATAPACKET packet;
    std::memset(&packet, 0, sizeof(packet));
    // A null parser is refused as an invalid handle.
    EXPECT_EQ(cuvidParseVideoData(nullptr, &packet), CUDA_ERROR_INVALID_HANDLE);
}

}  // namespace
