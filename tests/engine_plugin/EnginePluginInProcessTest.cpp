// The plug-in loaded into this test program, which plays the host (it exports the logger and
// QarnMediaPacket's constructor): the context left current after creation, packets without time
// stamps, and what shutdown() and the destructor deliver.
#include <cuda.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <qarn/QarnLogger.h>

#include <fstream>
#include <sstream>

#include "EnginePluginSupport.h"
#include "QarnCreateNvidiaEngine.h"
#include "QarnVideoCodec.h"

namespace engine_plugin_test {
namespace {

// Sink handed to the engine through the config. It counts delivered packets and checks that each
// one is for output "a" and is not empty.
class CountingSink : public VelkEngineSink {
public:
    void onEncodedPacket(std::shared_ptr<const QarnMediaPacket> packet,
                         const VelkProcessorOutput& output) override {
        ++packets;
        EXPECT_EQ("a", output.outputName);
        EXPECT_GT(packet->dataSize(), 0);
    }
    int packets = 0;
};

class EnginePluginInProcessTest : public ::testing::Test {
protected:
    // Without the command-line host, builds a config with one H.264 input (time base 1/90000) and
    // one H.264 output "a" (25 fps, at most 2 B-frames). It then reads a raw clip of 20 pictures
    // to feed the engine.
    void SetUp() override {
        // The plug-in's log lines go where this host says (and the logger library stays linked).
        qarnLoggerFileDescriptor = 1;
        // RTLD_NOW resolves every symbol at load time. A symbol the host should export but does
        // not then fails here, with dlerror's text, rather than during the test.
        _library = dlopen(ENGINE_PLUGIN_SOFT_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, _library) << dlerror();
        // The symbol name and function type come from the plug-in's header, so the host and the
        // plug-in agree on them.
        _create = reinterpret_cast<QarnCreateNvidiaEngineFunction>(
            dlsym(_library, QARN_CREATE_NVIDIA_ENGINE_SYMBOL));
        ASSERT_NE(nullptr, _create);

        VelkProcessorInput input;
        input.stream.mediaType = 0;
        input.stream.video.videoCodec = QarnVideoCodec_H264;
        input.stream.timeBase = QarnRational(1, 90000);
        _config.state.processorId = "inproc";
        _config.state.inputs.push_back(input);
        VelkProcessorOutput output;
        output.outputName = "a";
        output.stream.mediaType = 0;
        output.stream.video.videoCodec = QarnVideoCodec_H264;
        output.stream.video.frameRate = QarnRational(25, 1);
        output.stream.video.maxBFrames = 2;
        // Every string and integer option key is given explicitly, empty or zero, rather than left
        // out.
        for (const char* key : {"pixel_format", "tuning_info", "multi_pass", "preset", "rate_control",
                                "b_ref_mode", "profile", "filter"}) {
            output.stream.options[key] = "";
        }
        for (const char* key : {"rc_lookahead", "spatial_aq", "temporal_aq", "intra_refresh"}) {
            output.stream.intOptions[key] = 0;
        }
        _config.state.outputs.push_back(output);
        _config.sink = &_sink;

        // Raw Annex B output (-f h264), so the stream carries no container time stamps.
        makeClip(_dir.path() + "/clip.h264", "testsrc=size=320x240:rate=25",
                 "-frames:v 20 -c:v libx264 -bf 0 -pix_fmt yuv420p -f h264");
        _stream = readFile(_dir.path() + "/clip.h264");
        ASSERT_FALSE(_stream.empty());
    }
    void TearDown() override {
        // The engines live in scopes inside each test and are destroyed there, before the library
        // holding their code is unloaded.
        if (_library != nullptr) {
            dlclose(_library);
        }
    }

    // The raw stream in chunks that do not follow picture boundaries, all without time stamp.
    void pushClip(VelkEngine& engine) {
        // Steps of 3000 bytes; substr gives the last chunk whatever remains, so a 7000-byte stream
        // goes in as 3000, 3000 and 1000 bytes.
        for (size_t offset = 0; offset < _stream.size(); offset += 3000) {
            const std::string chunk = _stream.substr(offset, 3000);
            // Built from data and size only, so the packet has no time stamp.
            engine.pushPacket(std::make_shared<QarnMediaPacket>(
                reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
        }
    }

    TempDir _dir;
    void* _library = nullptr;
    QarnCreateNvidiaEngineFunction _create = nullptr;
    VelkEngine::Config _config;
    CountingSink _sink;
    std::string _stream;
};

TEST_F(EnginePluginInProcessTest, CreationLeavesTheCallersContextCurrent) {
    // Checks the current context before and after, in two situations: with none current, and with
    // the caller's own context current.
    CUcontext current = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, cuInit(0));
    ASSERT_EQ(CUDA_SUCCESS, cuCtxGetCurrent(&current));
    // Precondition: nothing is current yet, so a null after creation shows the engine restored the
    // caller's state.
    ASSERT_EQ(nullptr, current);
    {
        std::shared_ptr<VelkEngine> engine = _create("", _config);
        ASSERT_NE(nullptr, engine);
        // The factory's engine reports type 1 and no need for recreation after reconfiguring.
        EXPECT_EQ(1, engine->getType());
        EXPECT_FALSE(engine->needRecreateAfterReconfiguring());
        ASSERT_EQ(CUDA_SUCCESS, cuCtxGetCurrent(&current));
        EXPECT_EQ(nullptr, current);
    }

    CUdevice device = 0;
    CUcontext own = nullptr;
    ASSERT_EQ(CUDA_SUCCESS, cuDeviceGet(&device, 0));
    // Makes a context of the test's own current on this thread before the second engine is
    // created.
    ASSERT_EQ(CUDA_SUCCESS, cuCtxCreate(&own, nullptr, 0, device));
    {
        std::shared_ptr<VelkEngine> engine = _create("", _config);
        pushClip(*engine);  // packets leave the context as they found it too
        ASSERT_EQ(CUDA_SUCCESS, cuCtxGetCurrent(&current));
        EXPECT_EQ(own, current);
    }
    // Destroyed only after the engine's scope has ended.
    EXPECT_EQ(CUDA_SUCCESS, cuCtxDestroy(own));
}

TEST_F(EnginePluginInProcessTest, ShutdownDeliversEveryPictureAndTheDestructorNone) {
    {
        std::shared_ptr<VelkEngine> engine = _create("", _config);
        pushClip(*engine);
        // Right after pushing, fewer than 20 packets have been delivered.
        EXPECT_LT(_sink.packets, 20);  // the decoder and the encoder still hold the last pictures
        engine->shutdown();
        EXPECT_EQ(20, _sink.packets);
        // A second shutdown delivers nothing more and does not fail.
        engine->shutdown();
        EXPECT_EQ(20, _sink.packets);
    }
    // Reset so the second half counts only what the engine destroyed without shutdown delivers.
    _sink.packets = 0;
    {
        std::shared_ptr<VelkEngine> engine = _create("", _config);
        pushClip(*engine);
    }
    // Destruction without shutdown delivers some pictures, but fewer than all 20.
    EXPECT_GT(_sink.packets, 0);
    EXPECT_LT(_sink.packets, 20);
}

}  // namespace
}  // namespace engine_plugin_test
