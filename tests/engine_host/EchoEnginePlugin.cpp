// A trivial engine plug-in for the harness tests. It is built like the real ones (the shared helpers
// linked in, no libqarnutils) and takes the logger, QarnMediaPacket's constructor and
// QarnRational::rescale from the host. Every pushed packet comes back once per output with the same
// bytes, its time stamps moved to 1/90000. It logs the configuration it was given, with fixed source
// positions so that tests can compare the lines whole.
//
// The PCI bus id steers failures: "fatal" ends the process at creation with an NVENC report,
// "fatal@N" at the N-th packet (counted from 1), "throw@N" throws out of the N-th pushPacket.
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "QarnCreateNvidiaEngine.h"
#include "QarnLogGuard.h"
#include "QarnNvidiaFatal.h"

namespace {

// Every echoed packet is stamped with this time base, whatever the input's time base is.
const QarnRational kOutputTimeBase(1, 90000);

template <typename Map>
std::string describeMap(const Map& map) {
    std::ostringstream text;
    text << "{";
    const char* separator = "";
    for (const auto& entry : map) {
        text << separator << entry.first << "=" << entry.second;
        separator = ",";
    }
    text << "}";
    return text.str();
}

void logConfiguration(const std::string& pciBusId, const VelkEngine::Config& config) {
    const VelkProcessorCurrentState& state = config.state;
    const QarnMediaStream& input = state.currentInput().stream;
    {
        QarnLogGuard guard(getQarnLogger(), QarnLogInfo | QARN_NVCSDK_LOG_MODULE, false, "echo", 1);
        guard.getStdStream() << "Processor " << state.processorId << ": bus=\"" << pciBusId
                             << "\" deinterlace=\"" << state.deinterlaceMode
                             << "\" inputs=" << state.inputs.size() << " current=" << state.currentInputIndex
                             << " codec=" << input.video.videoCodec << " size=" << input.video.width << "x"
                             << input.video.height << " progressive=" << input.video.progressive
                             << " fps=" << input.video.frameRate.num << "/" << input.video.frameRate.den
                             << " tb=" << input.timeBase.num << "/" << input.timeBase.den;
    }
    for (const VelkProcessorOutput& output : state.outputs) {
        const QarnMediaStream& s = output.stream;
        QarnLogGuard guard(getQarnLogger(), QarnLogInfo | QARN_NVCSDK_LOG_MODULE, false, "echo", 2);
        guard.getStdStream() << "Processor " << state.processorId << ": output \"" << output.outputName
                             << "\" codec=" << s.video.videoCodec << " size=" << s.video.width << "x"
                             << s.video.height << " fps=" << s.video.frameRate.num << "/"
                             << s.video.frameRate.den << " rates=" << s.bitRate << "/" << s.averageBitRate
                             << "/" << s.maxBitRate << " gop=" << s.video.gopLength
                             << " bframes=" << s.video.maxBFrames << " progressive=" << s.video.progressive
                             << " suppress=" << static_cast<int>(s.video.suppressParameterSets)
                             << " sar=" << s.video.sampleAspectRatio.num << ":"
                             << s.video.sampleAspectRatio.den << " dar=" << s.video.displayAspectRatio.num
                             << ":" << s.video.displayAspectRatio.den << " options=" << describeMap(s.options)
                             << " intOptions=" << describeMap(s.intOptions);
    }
}

long failureAt(const std::string& pciBusId, const std::string& kind) {
    // Returns -1 when the bus id lacks the prefix. Otherwise returns the number after it;
    // "throw@5" gives 5, and a non-numeric tail gives 0.
    if (pciBusId.compare(0, kind.size(), kind) != 0) {
        return -1;
    }
    return std::strtol(pciBusId.c_str() + kind.size(), nullptr, 10);
}

class EchoEngine : public VelkEngine {
public:
    EchoEngine(const VelkEngine::Config& config, const std::string& pciBusId)
        : VelkEngine(config),
          _fatalAt(failureAt(pciBusId, "fatal@")),
          _throwAt(failureAt(pciBusId, "throw@")) {}

    int getType() const override { return 1; }
    bool needRecreateAfterReconfiguring() const override { return false; }

    void pushPacket(std::shared_ptr<const QarnMediaPacket> packet) override {
        // The counter is incremented before the checks, so the first packet is 1. The -1 and 0
        // that failureAt can return therefore never match.
        ++_pushed;
        // The fatal check comes before the throw check, so when both name the same packet, the
        // fatal exit wins.
        if (_pushed == _fatalAt) {
            qarnNvencExitMessageFatal(_config.state.processorId,
                                      "Echo refused packet " + std::to_string(_pushed), "NV_ENC_ERR_GENERIC",
                                      "Unknown internal error has occurred", "echo", 3);
        }
        if (_pushed == _throwAt) {
            throw std::runtime_error("Echo refused packet " + std::to_string(_pushed));
        }
        const QarnRational inputTimeBase = _config.state.currentInput().stream.timeBase;
        for (const VelkProcessorOutput& output : _config.state.outputs) {
            // A new packet is built for each output from the same bytes and time stamps. With an
            // input time base of 1/25, a pts of 4 becomes 14400 in 1/90000.
            auto echoed = std::make_shared<QarnMediaPacket>(packet->dataPointer(),
                                                            static_cast<size_t>(packet->dataSize()));
            echoed->prepare();
            echoed->setTimeBase(kOutputTimeBase);
            echoed->setDts(QarnRational::rescale(packet->dts(), inputTimeBase, kOutputTimeBase), 0);
            echoed->setPts(QarnRational::rescale(packet->pts(), inputTimeBase, kOutputTimeBase), 0);
            echoed->setKeyFrame(packet->isKeyFrame());
            _config.sink->onEncodedPacket(echoed, output);
        }
    }

private:
    const long _fatalAt;
    const long _throwAt;
    long _pushed = 0;
};

}  // namespace

// Exported with C linkage and default visibility, so the symbol keeps its plain name outside the
// library.
extern "C" __attribute__((visibility("default"))) std::shared_ptr<VelkEngine> qarnCreateNvidiaEngine(
    const std::string& pciBusId, const VelkEngine::Config& config) {
    const VelkProcessorCurrentState& state = config.state;
    // The video check runs first. A non-video input therefore throws even when the bus id is
    // "fatal".
    if (state.currentInput().stream.mediaType != 0) {
        qarnLoggerPuts(qarnErrorFileDescriptor, false, QarnLogError, "echo", 4,
                       "Processor '%s': Current input is not type of video", state.processorId.c_str());
        throw std::logic_error("Failed to create nvidia engine");
    }
    if (pciBusId == "fatal") {
        qarnNvencExitMessageFatal(state.processorId, "Echo refused", "NV_ENC_ERR_GENERIC",
                                  "Unknown internal error has occurred", "echo", 3);
    }
    // The configuration is logged only after both checks pass, and before the engine is
    // constructed.
    logConfiguration(pciBusId, config);
    return std::make_shared<EchoEngine>(config, pciBusId);
}
