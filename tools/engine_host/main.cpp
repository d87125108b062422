// engine_host: loads an engine plug-in, feeds it the video packets of a file and writes what the
// engine's sink receives. Exit status: 0 done, 1 usage error, 2 input, plug-in or output file
// error, 3 the engine threw; a status the plug-in ends the process with (17, 18, 19) passes through.
#include <qarn/QarnLogger.h>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <memory>

#include "EngineDemuxer.h"
#include "EngineHostOptions.h"
#include "EngineHostSink.h"
#include "EnginePlugin.h"

namespace {

// These numbers are the process exit statuses that main and run return.
enum ExitStatus { kDone = 0, kUsage = 1, kSetupFailed = 2, kEngineThrew = 3 };

// The order of setup matters: the input is opened first so describe() can supply the engine's
// input, and output files are created before the engine exists. Only then is the plug-in loaded
// and the engine created. Any setup failure returns 2 before anything is pushed.
int run(const EngineHostOptions& options) {
    EngineDemuxer demuxer;
    std::string error;
    if (!demuxer.open(options.inputPath, error)) {
        QARN_ERR("engine_host: %s", error.c_str());
        return kSetupFailed;
    }
    EngineHostSink sink(options.outputDir);
    for (const VelkProcessorOutput& output : options.outputs) {
        if (!sink.openOutput(output, error)) {
            QARN_ERR("engine_host: %s", error.c_str());
            return kSetupFailed;
        }
    }

    VelkEngine::Config config;
    config.sink = &sink;
    config.state.processorId = options.processorId;
    // Exactly one input is configured, so index 0 is safe here and below.
    config.state.inputs.push_back(demuxer.describe());
    if (options.mediaTypeOverride != EngineHostOptions::kNoMediaTypeOverride) {
        config.state.inputs[0].stream.mediaType = options.mediaTypeOverride;
    }
    config.state.currentInputIndex = 0;
    config.state.outputs = options.outputs;
    config.state.deinterlaceMode = options.deinterlaceMode;
    // Every pushed packet is stamped with the input stream's time base, since the demuxer's time
    // stamps are in that base.
    const QarnRational timeBase = config.state.inputs[0].stream.timeBase;

    EnginePlugin plugin;
    if (!plugin.load(options.pluginPath, error)) {
        QARN_ERR("engine_host: %s", error.c_str());
        return kSetupFailed;
    }

    long long pushed = 0;
    {
        std::shared_ptr<VelkEngine> engine;
        try {
            engine = plugin.createEngine()(options.pciBusId, config);
        } catch (const std::exception& exception) {
            QARN_ERR("engine_host: creating the engine failed: %s", exception.what());
            return kEngineThrew;
        }
        if (engine == nullptr) {
            QARN_ERR("engine_host: the plug-in returned no engine");
            return kEngineThrew;
        }
        EngineDemuxer::Packet input;
        // A negative maxPackets means no limit. With --max-packets 3, exactly three packets are
        // pushed unless the input ends sooner.
        while (options.maxPackets < 0 || pushed < options.maxPackets) {
            const EngineDemuxer::Result result = demuxer.read(input, options.synthesizeTimestamps, error);
            if (result == EngineDemuxer::Result::End) {
                break;
            }
            // Any other read result is a demuxer error, reported as an input failure with status 2
            // rather than as an engine fault.
            if (result != EngineDemuxer::Result::Packet) {
                QARN_ERR("engine_host: %s", error.c_str());
                return kSetupFailed;
            }
            auto packet = std::make_shared<QarnMediaPacket>(input.data.data(), input.data.size());
            packet->setPts(input.pts, 0);
            packet->setDts(input.dts, 0);
            packet->setTimeBase(timeBase);
            packet->setKeyFrame(input.keyFrame);
            try {
                engine->pushPacket(packet);
            } catch (const std::exception& exception) {
                QARN_ERR("engine_host: pushing packet %lld failed: %s", pushed, exception.what());
                return kEngineThrew;
            }
            ++pushed;
        }
        engine->shutdown();
    }

    QARN_INF("engine_host: pushed %lld packets", pushed);
    for (const VelkProcessorOutput& output : options.outputs) {
        QARN_INF("engine_host: output \"%s\": %" PRIu64 " packets", output.outputName.c_str(),
                 sink.packetCount(output.outputName));
    }
    // A failed write or a packet for an unopened output turns an otherwise complete run into
    // status 2.
    return sink.healthy() ? kDone : kSetupFailed;
}

}  // namespace

int main(int argc, char** argv) {
    EngineHostOptions options;
    std::string error;
    // A usage error prints the message and the full usage to stderr and exits 1. --help prints
    // only the usage, to stdout, and exits 0.
    if (!parseEngineHostOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "engine_host: %s\n%s", error.c_str(), engineHostUsage());
        return kUsage;
    }
    if (options.help) {
        std::fputs(engineHostUsage(), stdout);
        return kDone;
    }
    return run(options);
}
