#include "StreamProcessor.h"

#include <qarn/QarnLogger.h>

#include <exception>

extern "C" {
#include <libavutil/mathematics.h>
}

StreamProcessor::StreamProcessor(std::string processorId, const VelkProcessorConfig& config,
                                 const EnginePlugin& plugin, std::string pciBusId,
                                 std::vector<OutputCounters*> counters, std::atomic<uint64_t>& progress)
    : _processorId(std::move(processorId)),
      _plugin(plugin),
      _pciBusId(std::move(pciBusId)),
      _counters(std::move(counters)),
      _progress(progress),
      _routes(config.outputs.size()),
      _config(config),
      _sink("velk") {
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        _timelines.emplace_back(new OutputTimeline());
        _sink.route(_config.outputs[i].id, [this, i](const QarnMediaPacket& packet,
                                                     const VelkProcessorOutput&) { onPacket(i, packet); });
    }
}

StreamProcessor::~StreamProcessor() {
    // The engine goes before the plug-in that made it; nothing more is delivered.
    _engine.reset();
}

void StreamProcessor::route(const std::string& outputId, OutputMuxer* muxer, int slot) {
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        if (_config.outputs[i].id == outputId) {
            _routes[i].push_back(Route{muxer, slot});
        }
    }
}

OutputTimeline* StreamProcessor::timeline(const std::string& outputId) {
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        if (_config.outputs[i].id == outputId) {
            return _timelines[i].get();
        }
    }
    return nullptr;
}

void StreamProcessor::describeRoutes() {
    const QarnMediaStream::Video& input = _input.stream.video;
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        const QarnMediaStream::Video& video = _config.outputs[i].engine.stream.video;
        const int width = video.width > 0 ? video.width : input.width;
        const int height = video.height > 0 ? video.height : input.height;
        const QarnRational rate = video.frameRate.num > 0 ? video.frameRate : input.frameRate;
        _counters[i]->width = width;
        _counters[i]->height = height;
        if (rate.num > 0 && rate.den > 0) {
            _timelines[i]->setFrameDuration(av_rescale(90000, rate.den, rate.num));
        }
        for (const Route& route : _routes[i]) {
            route.muxer->describeVideo(route.slot, video.videoCodec, width, height, rate);
        }
    }
}

void StreamProcessor::inputOpened(const VelkProcessorInput& input) {
    const QarnMediaStream::Video& now = input.stream.video;
    const QarnMediaStream::Video& before = _input.stream.video;
    const bool changed =
        now.videoCodec != before.videoCodec || now.width != before.width || now.height != before.height;
    if (_engine && changed) {
        QARN_INF("Processor %s: the input's video changed; starting a new engine", _processorId.c_str());
        drain();
    }
    _input = input;
    _waitForKey = true;
    describeRoutes();
}

bool StreamProcessor::createEngine() {
    VelkEngine::Config config;
    config.sink = &_sink;
    config.state.processorId = _processorId;
    config.state.inputs.push_back(_input);
    config.state.currentInputIndex = 0;
    config.state.deinterlaceMode = _config.deinterlace;
    for (const VelkOutputConfig& output : _config.outputs) {
        config.state.outputs.push_back(output.engine);
    }
    try {
        _engine = _plugin.createEngine()(_pciBusId, config);
    } catch (const std::exception& failure) {
        QARN_ERR("Processor %s: cannot create the engine: %s", _processorId.c_str(), failure.what());
        return false;
    }
    if (!_engine) {
        QARN_ERR("Processor %s: the plug-in returned no engine", _processorId.c_str());
        return false;
    }
    return true;
}

bool StreamProcessor::push(const EngineDemuxer::Packet& packet) {
    {
        std::unique_ptr<VelkProcessorConfig> pending;
        {
            QarnLock lock(_pendingMutex);
            pending.swap(_pending);
        }
        if (pending) {
            // The old settings' pictures leave first, then the new engine starts at a key packet.
            drain();
            _config = *pending;
            describeRoutes();
            _waitForKey = true;
        }
    }
    if (_waitForKey) {
        if (!packet.keyFrame) {
            return true;
        }
        _waitForKey = false;
    }
    if (!_engine && !createEngine()) {
        return false;
    }
    auto pushed = std::make_shared<QarnMediaPacket>(packet.data.data(), packet.data.size());
    pushed->setPts(packet.pts, 0);
    pushed->setDts(packet.dts, 0);
    pushed->setTimeBase(_input.stream.timeBase);
    pushed->setKeyFrame(packet.keyFrame);
    try {
        _engine->pushPacket(pushed);
    } catch (const std::exception& failure) {
        QARN_ERR("Processor %s: the engine refused a packet: %s", _processorId.c_str(), failure.what());
        return false;
    }
    return true;
}

void StreamProcessor::drain() {
    if (!_engine) {
        return;
    }
    try {
        _engine->shutdown();
    } catch (const std::exception& failure) {
        QARN_ERR("Processor %s: draining the engine failed: %s", _processorId.c_str(), failure.what());
    }
    _engine.reset();
}

void StreamProcessor::reconfigure(const VelkProcessorConfig& config) {
    QarnLock lock(_pendingMutex);
    _pending.reset(new VelkProcessorConfig(config));
}

void StreamProcessor::onPacket(size_t output, const QarnMediaPacket& packet) {
    OutputCounters& counters = *_counters[output];
    ++_progress;
    const QarnRational timeBase = packet.timeBase();
    const AVRational from =
        timeBase.num > 0 && timeBase.den > 0 ? AVRational{timeBase.num, timeBase.den} : AVRational{1, 90000};
    int64_t pts =
        packet.pts() == INT64_MIN ? INT64_MIN : av_rescale_q(packet.pts(), from, AVRational{1, 90000});
    int64_t dts =
        packet.dts() == INT64_MIN ? INT64_MIN : av_rescale_q(packet.dts(), from, AVRational{1, 90000});
    const bool placed = _timelines[output]->place(pts, dts);
    bool delivered = placed && _routes[output].empty();
    if (placed) {
        for (const Route& route : _routes[output]) {
            delivered = route.muxer->writeVideo(route.slot, packet.dataPointer(), packet.dataSize(), pts, dts,
                                                packet.isKeyFrame()) ||
                        delivered;
        }
    }
    if (!delivered) {
        ++counters.dropped;
        return;
    }
    ++counters.frames;
    counters.bytes += static_cast<uint64_t>(packet.dataSize() > 0 ? packet.dataSize() : 0);
}
