// The boundary types' initial values and member order are what a plug-in compiled elsewhere reads.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>

#include "QarnMediaPacket.h"
#include "VelkEngine.h"

namespace {

// Every field of a default-constructed stream is checked. The unset markers differ by field: -1
// for enums and optional rates, 0 for sizes and counts, and 0/0 for rationals. A change to any
// default therefore shows up here.
TEST(EngineBoundaryTypesTest, MediaStreamInitialValues) {
    const QarnMediaStream s;
    EXPECT_EQ(-1, s.mediaType);
    EXPECT_EQ(0, s.index);
    EXPECT_EQ(0, s.bitRate);
    EXPECT_EQ(-1, s.averageBitRate);
    EXPECT_EQ(-1, s.maxBitRate);
    EXPECT_EQ(0, s.flags);
    EXPECT_EQ(QarnRational(0, 0), s.timeBase);
    EXPECT_TRUE(s.language.empty());
    EXPECT_TRUE(s.descriptors.descriptors.empty());
    EXPECT_EQ(-1, s.video.videoCodec);
    EXPECT_EQ(-1, s.video.pixelFormat);
    EXPECT_EQ(0, s.video.width);
    EXPECT_EQ(0, s.video.height);
    EXPECT_EQ(-1, s.video.progressive);
    EXPECT_EQ(QarnRational(0, 0), s.video.frameRate);
    EXPECT_EQ(-1, s.video.maxBFrames);
    EXPECT_EQ(-1, s.video.gopLength);
    EXPECT_EQ(0, s.video.suppressParameterSets);
    EXPECT_EQ(QarnRational(0, 0), s.video.sampleAspectRatio);
    EXPECT_EQ(QarnRational(0, 0), s.video.displayAspectRatio);
    EXPECT_EQ(-1, s.audio.sampleFormat);
    EXPECT_EQ(0, s.audio.sampleRate);
    EXPECT_EQ(0, s.audio.channels);
    EXPECT_EQ(-1, s.audio.channelLayout);
    EXPECT_EQ(-1, s.subtitle.subtitleCodec);
    EXPECT_EQ(-1, s.rateControl.bufferSize);
    EXPECT_EQ(0, s.rateControl.initialDelay);
    EXPECT_TRUE(s.options.empty());
    EXPECT_TRUE(s.intOptions.empty());
}

// These offsets fix the layout that a separately compiled plug-in reads: num at byte 0, den at
// byte 4, and no padding, 8 bytes in all.
TEST(EngineBoundaryTypesTest, RationalIsTwoInt32NumeratorFirst) {
    EXPECT_EQ(0u, offsetof(QarnRational, num));
    EXPECT_EQ(4u, offsetof(QarnRational, den));
    EXPECT_EQ(8u, sizeof(QarnRational));
}

// With no inputs, even index 0 throws. After resizing to 2, index 1 works and index 2 throws
// again, so the bound is inputs.size().
TEST(EngineBoundaryTypesTest, CurrentInputIsBoundsChecked) {
    VelkProcessorCurrentState state;
    EXPECT_THROW(state.currentInput(), std::out_of_range);
    state.inputs.resize(2);
    state.inputs[1].stream.mediaType = 0;
    state.currentInputIndex = 1;
    EXPECT_EQ(0, state.currentInput().stream.mediaType);
    state.currentInputIndex = 2;
    EXPECT_THROW(state.currentInput(), std::out_of_range);
}

// bytes[4] is changed after construction and the packet must still hold 0x65, which shows the
// constructor copies the bytes. INT64_MIN is the value of an unset time stamp.
TEST(EngineBoundaryTypesTest, PacketCopiesItsBytesAndStartsWithoutTimeStamps) {
    uint8_t bytes[] = {0, 0, 0, 1, 0x65};
    QarnMediaPacket packet(bytes, sizeof(bytes));
    bytes[4] = 0;
    ASSERT_EQ(5, packet.dataSize());
    EXPECT_EQ(0x65, packet.dataPointer()[4]);
    EXPECT_EQ(INT64_MIN, packet.pts());
    EXPECT_EQ(INT64_MIN, packet.dts());
    EXPECT_FALSE(packet.isKeyFrame());
    packet.setPts(90000, 0);
    packet.setDts(86400, 0);
    packet.setTimeBase(QarnRational(1, 90000));
    packet.setKeyFrame(true);
    EXPECT_EQ(90000, packet.pts());
    EXPECT_EQ(86400, packet.dts());
    EXPECT_EQ(QarnRational(1, 90000), packet.timeBase());
    EXPECT_TRUE(packet.isKeyFrame());
    // A null pointer with size zero is accepted and gives an empty packet.
    EXPECT_EQ(0, QarnMediaPacket(nullptr, 0).dataSize());
}

// Minimal engine whose overrides return fixed values and ignore packets, so that only the base
// class's handling of its configuration is exercised.
class CountingEngine : public VelkEngine {
public:
    using VelkEngine::VelkEngine;
    int getType() const override { return 1; }
    bool needRecreateAfterReconfiguring() const override { return false; }
    void pushPacket(std::shared_ptr<const QarnMediaPacket>) override {}
};

// config is changed after construction while engine.config() keeps "p1", so the engine holds its
// own copy. The sink is null when none was set, and shutdown must run on an engine that never
// received a packet.
TEST(EngineBoundaryTypesTest, EngineKeepsACopyOfItsConfigurationAndShutdownDoesNothing) {
    VelkEngine::Config config;
    config.state.processorId = "p1";
    config.state.outputs.resize(1);
    config.state.outputs[0].outputName = "hd";
    CountingEngine engine(config);
    config.state.processorId = "changed";
    EXPECT_EQ("p1", engine.config().state.processorId);
    EXPECT_EQ("hd", engine.config().state.outputs[0].outputName);
    EXPECT_EQ(nullptr, engine.config().sink);
    engine.shutdown();
}

}  // namespace
