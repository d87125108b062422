/*
 * Runs one decode-once, encode-many engine for a processor and, when it switches, picks which
 * source feeds it. Input threads call inputOpened, inputDescribed, push and pushAudio under
 * _mutex. push reports each packet to the selector and keeps the standby picture group. It shifts
 * the on-air source's stamps by _offset onto one continuous line before handing them to the
 * engine. The engine calls onPacket through the sink, which rescales to 1/90000, places the packet
 * on the output's timeline and writes it to the routed muxers. A switch drops the engine and
 * replays the new source's kept group, anchored one picture after the last output. The run()
 * thread ticks the selector, applies pending settings and feeds the slate.
 */
#include "StreamProcessor.h"

#include <qarn/QarnLogger.h>

#include <algorithm>
#include <chrono>
#include <exception>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

// Packets kept of a standby source: more than a long picture group; past it, it waits for a key.
constexpr size_t kMaxKept = 1500;
// Audio packets kept of a standby source: a few seconds.
constexpr size_t kMaxKeptAudio = 250;
// How long the preferred source has, after the start, to deliver its first packet before another
// source or the slate goes on air: opening a network stream takes a moment.
constexpr int64_t kStartGraceUs = 2000000;
// The processor's thread looks at the time-outs at least this often.
constexpr int64_t kTickUs = 10000;

// Steady clock, so the selector's time-outs and the slate's pacing do not jump when the wall clock
// is set.
int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decoding stamp first, presentation stamp when the decoding stamp is unset; INT64_MIN when both
// are unset.
int64_t anchorOf(const EngineDemuxer::Packet& packet) {
    return packet.dts != INT64_MIN ? packet.dts : packet.pts;
}

// For the log only: the selector's two negative markers get names, every other value is shown as
// an input index.
std::string nameOf(int onAir) {
    if (onAir == SourceSelector::kSlate) {
        return "the slate";
    }
    if (onAir == SourceSelector::kNothing) {
        return "nothing";
    }
    return "input " + std::to_string(onAir);
}

// Whether `now` is a new stream for a decoder made for `before`: another codec, or another picture
// format (bit depth, chroma), which a decoder cannot follow mid-stream. A new size it follows.
bool newStream(const VelkProcessorInput& now, const VelkProcessorInput& before) {
    // A negative codec or pixel format counts as unknown; when the earlier codec is unknown,
    // nothing counts as a change, so a source's first description never restarts the engine.
    const QarnMediaStream::Video& a = now.stream.video;
    const QarnMediaStream::Video& b = before.stream.video;
    const bool otherFormat = a.pixelFormat >= 0 && b.pixelFormat >= 0 && a.pixelFormat != b.pixelFormat;
    return b.videoCodec >= 0 && (a.videoCodec != b.videoCodec || otherFormat);
}

}  // namespace

// The selector takes its switch and return delays in microseconds (milliseconds times 1000),
// whether a slate exists, and the start time with the grace period.
StreamProcessor::StreamProcessor(std::string processorId, const VelkProcessorConfig& config,
                                 const EnginePlugin& plugin, std::string pciBusId,
                                 std::vector<OutputCounters*> counters, std::vector<InputCounters*> inputs,
                                 ProcessorCounters& processorCounters, std::atomic<uint64_t>& progress)
    : _processorId(std::move(processorId)),
      _plugin(plugin),
      _pciBusId(std::move(pciBusId)),
      _switches(config.switches()),
      _counters(std::move(counters)),
      _processorCounters(processorCounters),
      _progress(progress),
      _routes(config.outputs.size()),
      _sources(config.sources().size()),
      _selector(config.sources().size(), static_cast<int64_t>(config.switchAfterMs) * 1000,
                static_cast<int64_t>(config.returnAfterMs) * 1000, config.slate.kind != VelkSlateConfig::None,
                monotonicUs(), kStartGraceUs),
      _config(config),
      _sink("velk") {
    // Sources are inputs in order of preference; inputs.at throws for a source index outside the
    // counters handed in.
    const std::vector<size_t> sources = config.sources();
    for (size_t i = 0; i < sources.size(); ++i) {
        _sources[i].input = sources[i];
        _sources[i].counters = inputs.at(sources[i]);
        if (_switches) {
            _sources[i].counters->switchable = true;
        }
    }
    // Source 0 counts as on air from the start, so config.sources() must not be empty.
    ++_sources[0].counters->onAir;
    _processorCounters.onAir = static_cast<int>(_sources[0].input);
    // Each output's sink route captures its index, so onPacket knows which timeline, counters and
    // routes to use.
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        _timelines.emplace_back(new OutputTimeline());
        _sink.route(_config.outputs[i].id, [this, i](const QarnMediaPacket& packet,
                                                     const VelkProcessorOutput&) { onPacket(i, packet); });
    }
}

// _stopping is set under the lock but the join happens outside it: run() needs _mutex to see the
// flag and leave its wait.
StreamProcessor::~StreamProcessor() {
    {
        QarnLock lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) {
        _thread.join();
    }
    QarnLock lock(_mutex);
    // The engine goes before the plug-in that made it; nothing more is delivered.
    _engine.reset();
}

// An unknown id adds nothing; every output with a matching id gets the route.
void StreamProcessor::route(const std::string& outputId, OutputMuxer* muxer, int slot) {
    QarnLock lock(_mutex);
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        if (_config.outputs[i].id == outputId) {
            _routes[i].push_back(Route{muxer, slot});
        }
    }
}

// The pointer is owned by _timelines and lives as long as the processor.
OutputTimeline* StreamProcessor::timeline(const std::string& outputId) {
    QarnLock lock(_mutex);
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        if (_config.outputs[i].id == outputId) {
            return _timelines[i].get();
        }
    }
    return nullptr;
}

// Muxers with an equal audio encoding share one encoder and get its parameters with time base
// 1/sampleRate.
bool StreamProcessor::routeAudio(OutputMuxer* muxer, std::string& error) {
    const VelkAudioEncoding& encoding = muxer->config().audioEncoding;
    for (AudioRoute& route : _audioEncoders) {
        if (route.encoder->encoding() == encoding) {
            route.muxers.push_back(muxer);
            muxer->describeAudio(route.encoder->parameters(), QarnRational(1, encoding.sampleRate));
            return true;
        }
    }
    AudioRoute route;
    const size_t index = _audioEncoders.size();
    // The callback captures the index, not a reference: _audioEncoders may reallocate as routes
    // are appended, and entries are never removed.
    route.encoder.reset(new AudioEncoder(encoding, [this, index](const EngineDemuxer::Packet& packet) {
        for (OutputMuxer* target : _audioEncoders[index].muxers) {
            target->writeAudio(packet);
        }
    }));
    // On failure the new route is discarded and _audioEncoders is left as it was.
    if (!route.encoder->open(error)) {
        return false;
    }
    route.muxers.push_back(muxer);
    muxer->describeAudio(route.encoder->parameters(), QarnRational(1, encoding.sampleRate));
    _audioEncoders.push_back(std::move(route));
    return true;
}

// Without switching there is no thread: no time-outs are checked and the slate is never fed.
void StreamProcessor::start() {
    if (_switches) {
        _thread = std::thread([this] { run(); });
    }
}

// First match wins; -1 for an input that is not one of this processor's sources, which callers
// ignore.
int StreamProcessor::sourceOf(size_t input) const {
    for (size_t i = 0; i < _config.sources().size(); ++i) {
        if (_config.sources()[i] == input) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// An output's own size and rate win over the input's. The picture duration is in 1/90000 ticks:
// 30000/1001 gives av_rescale(90000, 1001, 30000) = 3003.
void StreamProcessor::describeRoutes(const VelkProcessorInput& description) {
    const QarnMediaStream::Video& input = description.stream.video;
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

void StreamProcessor::fixOutputSizes(const VelkProcessorInput& description) {
    // Every output keeps one size and rate whatever the source becomes (another input, another size or
    // codec of the same one): those of the first source whose size is known. The engine keeps its
    // encoders across a new source, so the outputs are described once.
    if (_outputsSized || description.stream.video.width <= 0) {
        return;
    }
    // Set before the loop, so later sources, the slate or new settings never resize the outputs.
    _outputsSized = true;
    for (VelkOutputConfig& output : _config.outputs) {
        QarnMediaStream::Video& video = output.engine.stream.video;
        if (video.width <= 0 || video.height <= 0) {
            video.width = description.stream.video.width;
            video.height = description.stream.video.height;
        }
        if (video.frameRate.num <= 0 && description.stream.video.frameRate.num > 0) {
            video.frameRate = description.stream.video.frameRate;
        }
    }
}

// Reopening throws away the standby group and audio kept from the old connection and reopens the
// audio decoder. `changed` is computed before the description is overwritten.
void StreamProcessor::inputOpened(size_t input, const VelkProcessorInput& description,
                                  const AVCodecParameters* audio) {
    QarnLock lock(_mutex);
    const int index = sourceOf(input);
    if (index < 0) {
        return;
    }
    Source& source = _sources[static_cast<size_t>(index)];
    const bool changed = newStream(description, source.description);
    source.description = description;
    source.opened = true;
    source.ended = false;
    source.kept.clear();
    source.keptAudio.clear();
    // With no audio encoders the decoder is not opened and the source's audio is never decoded.
    source.hasAudio = !_audioEncoders.empty() && source.audio.open(audio);
    fixOutputSizes(description);
    // An off-air source only records its description; putOnAir describes the routes when it goes
    // on air.
    if (index != _selector.onAir()) {
        return;
    }
    if (changed) {
        QARN_INF("Processor %s: the input's video changed; decoding it as a new source",
                 _processorId.c_str());
        changeSource(description);
    }
    // A reopened stream restarts decoding, so nothing is pushed before its next key picture.
    _waitForKey = true;
    describeRoutes(description);
}

// An audio-only change returns early and leaves the video description as it was.
void StreamProcessor::inputDescribed(size_t input, const VelkProcessorInput& description,
                                     const AVCodecParameters* audio) {
    QarnLock lock(_mutex);
    const int index = sourceOf(input);
    if (index < 0) {
        return;
    }
    Source& source = _sources[static_cast<size_t>(index)];
    if (audio != nullptr) {
        source.hasAudio = !_audioEncoders.empty() && source.audio.open(audio);
        return;
    }
    const bool changed = newStream(description, source.description);
    source.description = description;
    fixOutputSizes(description);
    if (changed) {
        // Packets of the old codec cannot be replayed into a decoder for the new one.
        source.kept.clear();
    }
    if (index != _selector.onAir()) {
        return;
    }
    if (changed) {
        QARN_INF("Processor %s: the input's video stream changed; decoding it as a new source",
                 _processorId.c_str());
        changeSource(description);
        _waitForKey = true;
    }
    describeRoutes(description);
}

// The engine gets a single input at index 0 and every output's engine settings; a throw or a null
// engine is logged and returns false.
bool StreamProcessor::createEngine(const VelkProcessorInput& description) {
    VelkEngine::Config config;
    config.sink = &_sink;
    config.state.processorId = _processorId;
    config.state.inputs.push_back(description);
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

// A failed shutdown is only logged; the engine is released either way, and pushToEngine makes a
// new one at the next packet.
void StreamProcessor::dropEngine() {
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

// Both a false return and a throw count as a refusal and drop the engine, so the next packet
// creates a fresh one.
void StreamProcessor::changeSource(const VelkProcessorInput& description) {
    if (!_engine) {
        return;
    }
    bool changed = false;
    try {
        changed = _engine->changeSource(description);
    } catch (const std::exception& failure) {
        QARN_ERR("Processor %s: the engine refused the new source: %s", _processorId.c_str(), failure.what());
    }
    if (!changed) {
        dropEngine();
    }
}

// The swap leaves _pending empty, so each stored configuration is applied once.
void StreamProcessor::applyPending() {
    if (!_pending) {
        return;
    }
    std::unique_ptr<VelkProcessorConfig> pending;
    pending.swap(_pending);
    const bool sameDecoding = pending->deinterlace == _config.deinterlace;
    const bool sized = _outputsSized;
    // Copied before _config is overwritten, so the sizes fixed by fixOutputSizes survive the new
    // settings.
    const std::vector<VelkOutputConfig> sizedOutputs = _config.outputs;
    _config = *pending;
    if (sized) {
        // Outputs are paired by position; any output past the old count keeps the new
        // configuration's values.
        for (size_t i = 0; i < _config.outputs.size() && i < sizedOutputs.size(); ++i) {
            _config.outputs[i].engine.stream.video.width = sizedOutputs[i].engine.stream.video.width;
            _config.outputs[i].engine.stream.video.height = sizedOutputs[i].engine.stream.video.height;
            _config.outputs[i].engine.stream.video.frameRate = sizedOutputs[i].engine.stream.video.frameRate;
        }
    }
    // The slate and nothing are negative, so only a real source re-describes the routes here.
    const int onAir = _selector.onAir();
    if (onAir >= 0) {
        describeRoutes(_sources[static_cast<size_t>(onAir)].description);
    }
    if (!_engine) {
        return;
    }
    // Only the encoders whose settings changed are made again; decoding goes on, so the pictures do
    // not stop until the source's next key picture.
    bool reconfigured = false;
    // A changed deinterlace mode skips the in-place path and always drops the engine.
    if (sameDecoding) {
        std::vector<VelkProcessorOutput> outputs;
        for (const VelkOutputConfig& output : _config.outputs) {
            outputs.push_back(output.engine);
        }
        try {
            reconfigured = _engine->reconfigureOutputs(outputs);
        } catch (const std::exception& failure) {
            QARN_ERR("Processor %s: the engine refused the new settings: %s", _processorId.c_str(),
                     failure.what());
        }
    }
    if (!reconfigured) {
        // The old settings' pictures leave first, then the new engine starts at a key packet.
        dropEngine();
        _waitForKey = true;
    }
}

// The first output with a valid rate decides, never below one tick: 50/1 gives 1800.
int64_t StreamProcessor::frameDuration() const {
    for (const VelkOutputConfig& output : _config.outputs) {
        const QarnRational& rate = output.engine.stream.video.frameRate;
        if (rate.num > 0 && rate.den > 0) {
            return std::max<int64_t>(1, av_rescale(90000, rate.den, rate.num));
        }
    }
    return 3600;  // 25 pictures a second
}

// The engine is created lazily from the first packet after a drop. Returns false only when
// creation fails or the engine throws.
bool StreamProcessor::pushToEngine(const VelkProcessorInput& description,
                                   const EngineDemuxer::Packet& packet) {
    if (!_engine && !createEngine(description)) {
        return false;
    }
    auto pushed = std::make_shared<QarnMediaPacket>(packet.data.data(), packet.data.size());
    pushed->setPts(packet.pts, 0);
    pushed->setDts(packet.dts, 0);
    pushed->setTimeBase(description.stream.timeBase);
    pushed->setKeyFrame(packet.keyFrame);
    // Highest stamp ever pushed; used for anchoring while the engine has delivered nothing yet.
    if (packet.pts != INT64_MIN || packet.dts != INT64_MIN) {
        _lastPushed = std::max(_lastPushed, std::max(packet.pts, packet.dts));
    }
    try {
        _engine->pushPacket(pushed);
    } catch (const std::exception& failure) {
        QARN_ERR("Processor %s: the engine refused a packet: %s", _processorId.c_str(), failure.what());
        return false;
    }
    return true;
}

// Requires a real source on air, since it indexes _sources with the selector's value.
bool StreamProcessor::pushOnAir(const EngineDemuxer::Packet& packet) {
    const Source& source = _sources[static_cast<size_t>(_selector.onAir())];
    if (_waitForKey) {
        if (!packet.keyFrame) {
            // Skipped packets count as success, not as an engine failure.
            return true;
        }
        _waitForKey = false;
    }
    const int64_t stamp = anchorOf(packet);
    if (_anchor) {
        // The new source's first picture (its key picture, shown first) follows the last one out.
        const int64_t shown = packet.pts != INT64_MIN ? packet.pts : stamp;
        if (shown == INT64_MIN) {
            return true;  // cannot be placed on the line
        }
        // Example: last out 900000, picture duration 3600, key pts 5000 gives offset 900000 + 3600
        // - 5000 = 898600, so the key is shown at 903600. With no picture out or pushed yet, the
        // offset is 0.
        const int64_t last = _lastOut != INT64_MIN ? _lastOut : _lastPushed;
        _offset = last == INT64_MIN ? 0 : last + frameDuration() - shown;
        _anchor = false;
    } else if (_switches && stamp != INT64_MIN && _lastPlaced != INT64_MIN) {
        // A jump of the source's own stamps (a loop, a reconnect) is bridged: the line runs on at the
        // picture rate, and the audio, placed by the same offset, follows.
        const QarnRational& rate = source.description.stream.video.frameRate;
        // Example: durations of 3600 allow steps up to 7200. If the last placed stamp is 100000
        // and the source loops so stamp + offset is 50000, the offset grows by 100000 + 3600 -
        // 50000 = 53600 and the packet lands at 103600.
        const int64_t sourceFrame = rate.num > 0 && rate.den > 0 ? av_rescale(90000, rate.den, rate.num) : 0;
        const int64_t step = stamp + _offset - _lastPlaced;
        if (step <= 0 || step > 2 * std::max(frameDuration(), sourceFrame)) {
            _offset += _lastPlaced + frameDuration() - (stamp + _offset);
        }
    }
    // A copy, so a kept packet being replayed is not shifted twice.
    EngineDemuxer::Packet placed = packet;
    if (placed.pts != INT64_MIN) {
        placed.pts += _offset;
    }
    if (placed.dts != INT64_MIN) {
        placed.dts += _offset;
    }
    if (stamp != INT64_MIN) {
        _lastPlaced = stamp + _offset;
    }
    if (!source.hasAudio && placed.dts != INT64_MIN) {
        // A source without audio: silence keeps the audio going beside its pictures.
        for (AudioRoute& route : _audioEncoders) {
            // Silence up to the picture's placed decoding stamp keeps the audio encoders level
            // with the video.
            route.encoder->fillTo(placed.dts);
        }
    }
    return pushToEngine(source.description, placed);
}

// Only whole groups are kept, so a standby source can always start at a key picture.
void StreamProcessor::keep(Source& source, const EngineDemuxer::Packet& packet) {
    if (packet.keyFrame) {
        source.kept.clear();
        // The audio from the key picture's time on goes with it.
        const int64_t from = packet.pts != INT64_MIN ? packet.pts : packet.dts;
        // Audio is dropped when it is unstamped, when the key has no stamp, or when it is older
        // than the key.
        while (!source.keptAudio.empty() && (from == INT64_MIN || source.keptAudio.front().pts == INT64_MIN ||
                                             source.keptAudio.front().pts < from)) {
            source.keptAudio.pop_front();
        }
    } else if (source.kept.empty() || source.kept.size() >= kMaxKept) {
        // A non-key with no group under way, or a group of kMaxKept packets, empties the group
        // until the next key.
        source.kept.clear();
        return;
    }
    source.kept.push_back(packet);
}

// A slate that cannot be made falls back to nothing; switching to the current value does nothing.
void StreamProcessor::putOnAir(int target, int64_t nowUs) {
    const int before = _selector.onAir();
    if (target == before) {
        return;
    }
    if (target == SourceSelector::kSlate && !_slate && !makeSlate()) {
        target = SourceSelector::kNothing;
        if (target == before) {
            return;
        }
    }
    // A new engine for the source that goes on air: its outputs start at a key picture. (changeSource
    // would keep the encoders, and their pictures in flight, across the switch.)
    dropEngine();
    _selector.setOnAir(target);
    if (before >= 0) {
        Source& old = _sources[static_cast<size_t>(before)];
        --old.counters->onAir;
        // A source that is still delivering keeps its group, so it can return at once.
        if (!_selector.delivering(static_cast<size_t>(before), nowUs)) {
            // What it kept was shown already and is old by now: it goes on air again at its next key.
            old.kept.clear();
            old.keptAudio.clear();
        }
    }
    ++_processorCounters.switches;
    _processorCounters.onAir =
        target >= 0 ? static_cast<int>(_sources[static_cast<size_t>(target)].input) : target;
    QARN_INF(
        "Processor %s: on air: %s (was %s)", _processorId.c_str(),
        nameOf(target >= 0 ? static_cast<int>(_sources[static_cast<size_t>(target)].input) : target).c_str(),
        nameOf(before >= 0 ? static_cast<int>(_sources[static_cast<size_t>(before)].input) : before).c_str());
    // The first placed picture of the new source sets _offset; _lastPlaced is reset so the jump
    // check does not fire on the switch itself.
    _anchor = true;
    _lastPlaced = INT64_MIN;
    if (target == SourceSelector::kSlate) {
        const int64_t last = _lastOut != INT64_MIN ? _lastOut : _lastPushed;
        // Slate stamps continue one picture after the last out; due now, so the first slate
        // picture goes out on the next tick.
        _slateNext = last == INT64_MIN ? 0 : last + frameDuration();
        _slateDueUs = nowUs;
        _slateShown = 0;
        describeRoutes(_slate->input());
        return;
    }
    if (target < 0) {
        return;
    }
    Source& source = _sources[static_cast<size_t>(target)];
    ++source.counters->onAir;
    describeRoutes(source.description);
    _waitForKey = true;
    // Swapping empties the standby group; with the source on air, push only starts a new group at
    // its next key.
    std::deque<EngineDemuxer::Packet> kept;
    kept.swap(source.kept);
    std::deque<EngineDemuxer::Packet> keptAudio;
    keptAudio.swap(source.keptAudio);
    // _waitForKey is set, so replay starts at the group's first key, which anchors the line;
    // engine failures are ignored here.
    for (const EngineDemuxer::Packet& packet : kept) {
        pushOnAir(packet);
    }
    // If no picture was placed, the offset is unknown and the kept audio is dropped.
    if (!_anchor) {
        for (const EngineDemuxer::Packet& packet : keptAudio) {
            encodeAudio(source, packet);
        }
    }
}

// A failure is remembered and the slate is never attempted again. Its size is the largest output
// size, or 1280x720 when no output has one.
bool StreamProcessor::makeSlate() {
    if (_slateFailed) {
        return false;
    }
    int width = 0;
    int height = 0;
    for (const VelkOutputConfig& output : _config.outputs) {
        width = std::max(width, output.engine.stream.video.width);
        height = std::max(height, output.engine.stream.video.height);
    }
    if (width <= 0 || height <= 0) {
        width = 1280;
        height = 720;
    }
    // Rate is 90000 over the picture duration: 3600 gives 25 pictures a second.
    QarnRational rate = QarnRational(90000, static_cast<int32_t>(frameDuration()));
    std::unique_ptr<SlatePicture> slate(new SlatePicture);
    std::string error;
    const bool made = slate->make(_config.slate, width, height, rate, error);
    // A warning is logged even when the slate was made.
    if (!error.empty()) {
        QARN_WRN("Processor %s: %s", _processorId.c_str(), error.c_str());
    }
    if (!made) {
        _slateFailed = true;
        return false;
    }
    _slate = std::move(slate);
    fixOutputSizes(_slate->input());
    return true;
}

void StreamProcessor::pushSlate(int64_t nowUs) {
    // 1/90000 ticks to microseconds is ticks * 1000000 / 90000 = ticks * 100 / 9; 3600 gives
    // 40000.
    const int64_t intervalUs = frameDuration() * 100 / 9;
    if (nowUs < _slateDueUs) {
        return;
    }
    // More than a second late, pacing restarts from now instead of sending a burst.
    if (nowUs - _slateDueUs > 1000000) {
        _slateDueUs = nowUs;  // far behind (a slow moment): carry on from now
    }
    _slateDueUs += intervalUs;
    EngineDemuxer::Packet packet;
    // The slate's pictures cycle in order, and each is sent as a key.
    packet.data = _slate->pictures()[_slateShown % _slate->pictures().size()];
    ++_slateShown;
    packet.pts = _slateNext;
    packet.dts = _slateNext;
    packet.keyFrame = true;
    _slateNext += frameDuration();
    // Slate stamps are already on the line, so the offset is 0; clearing the anchor lets later
    // audio be encoded.
    _anchor = false;
    _offset = 0;
    pushToEngine(_slate->input(), packet);
    // Silence up to the next picture's stamp covers the picture just sent.
    for (AudioRoute& route : _audioEncoders) {
        route.encoder->fillTo(_slateNext);
    }
}

// Pending settings take effect before the packet. Returns false only when the engine fails;
// packets of unknown inputs and of off-air sources succeed.
bool StreamProcessor::push(size_t input, const EngineDemuxer::Packet& packet) {
    QarnLock lock(_mutex);
    applyPending();
    const int index = sourceOf(input);
    if (index < 0) {
        return true;
    }
    if (!_switches) {
        // Without switching there is no selector, no standby group and no stamp bridging beyond
        // the first anchor.
        return pushOnAir(packet);
    }
    const int64_t nowUs = monotonicUs();
    Source& source = _sources[static_cast<size_t>(index)];
    const int decision = _selector.onPacket(static_cast<size_t>(index), packet.keyFrame, nowUs);
    // The source on air keeps its picture group too: once off air it is ready again at once, not only
    // at its next key picture (a return followed soon by a new loss would show the slate meanwhile).
    keep(source, packet);
    if (index == _selector.onAir()) {
        return pushOnAir(packet);
    }
    if (decision != SourceSelector::kStay) {
        putOnAir(decision, nowUs);
    }
    return true;
}

// Audio of off-air sources is kept, up to kMaxKeptAudio packets, oldest first dropped. On-air
// audio waits until a picture has anchored the line.
void StreamProcessor::pushAudio(size_t input, const EngineDemuxer::Packet& packet) {
    QarnLock lock(_mutex);
    const int index = sourceOf(input);
    if (index < 0 || _audioEncoders.empty()) {
        return;
    }
    Source& source = _sources[static_cast<size_t>(index)];
    if (index != _selector.onAir()) {
        // Kept from before the next key picture too: a source's audio may run ahead of its video.
        source.keptAudio.push_back(packet);
        if (source.keptAudio.size() > kMaxKeptAudio) {
            source.keptAudio.pop_front();
        }
        return;
    }
    if (!_anchor) {
        encodeAudio(source, packet);
    }
}

// The offset is copied when the call is made, so frames decoded later in the callback use the same
// shift.
void StreamProcessor::encodeAudio(Source& source, const EngineDemuxer::Packet& packet) {
    if (!source.hasAudio) {
        return;
    }
    const int64_t offset = _offset;
    source.audio.decode(packet, [this, offset](const AVFrame& frame, int64_t pts) {
        for (AudioRoute& route : _audioEncoders) {
            route.encoder->push(frame, pts == INT64_MIN ? INT64_MIN : pts + offset);
        }
    });
}

// An ended source loses its standby data and is reported lost to the selector. When all sources
// have ended, the thread is stopped and the engine drained.
void StreamProcessor::inputEnded(size_t input) {
    bool all = true;
    {
        QarnLock lock(_mutex);
        const int index = sourceOf(input);
        if (index >= 0) {
            _sources[static_cast<size_t>(index)].ended = true;
            _sources[static_cast<size_t>(index)].kept.clear();
            _sources[static_cast<size_t>(index)].keptAudio.clear();
            _selector.lost(static_cast<size_t>(index));
        }
        for (const Source& source : _sources) {
            all = all && source.ended;
        }
        if (all) {
            _stopping = true;
        }
    }
    if (!all) {
        return;
    }
    _wake.notify_all();
    // On the processor's own thread the join is skipped, since a thread joining itself throws.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
    // The lock is taken again because dropEngine delivers the engine's last packets through
    // onPacket under _mutex.
    QarnLock lock(_mutex);
    dropEngine();
}

void StreamProcessor::reconfigure(const VelkProcessorConfig& config) {
    QarnLock lock(_mutex);
    // A newer call replaces one that has not been applied yet.
    _pending.reset(new VelkProcessorConfig(config));
}

void StreamProcessor::run() {
    // The lock is held throughout except inside waitFor, so input threads run between ticks.
    QarnUniqueLock lock(_mutex);
    while (!_stopping) {
        const int64_t nowUs = monotonicUs();
        applyPending();
        // A standby source counts as ready only when its kept group starts at a key picture.
        const int decision = _selector.onTick(nowUs, [this](size_t source) {
            return !_sources[source].kept.empty() && _sources[source].kept.front().keyFrame;
        });
        if (decision != SourceSelector::kStay) {
            putOnAir(decision, nowUs);
        }
        int64_t waitUs = kTickUs;
        if (_selector.onAir() == SourceSelector::kSlate) {
            pushSlate(nowUs);
            // Wakes at the slate's next due time, at least 1 ms and at most one tick away.
            waitUs = std::max<int64_t>(1000, std::min(waitUs, _slateDueUs - monotonicUs()));
        }
        lock.waitFor(_wake, std::chrono::microseconds(waitUs));
    }
}

void StreamProcessor::onPacket(size_t output, const QarnMediaPacket& packet) {
    // Called from inside the engine, under _mutex.
    const QarnRational timeBase = packet.timeBase();
    // Stamps are rescaled to 1/90000, with 1/90000 assumed when the packet has no valid time base.
    const AVRational from =
        timeBase.num > 0 && timeBase.den > 0 ? AVRational{timeBase.num, timeBase.den} : AVRational{1, 90000};
    int64_t pts =
        packet.pts() == INT64_MIN ? INT64_MIN : av_rescale_q(packet.pts(), from, AVRational{1, 90000});
    int64_t dts =
        packet.dts() == INT64_MIN ? INT64_MIN : av_rescale_q(packet.dts(), from, AVRational{1, 90000});
    if (pts != INT64_MIN) {
        _lastOut = std::max(_lastOut, pts);  // on the line the engine is fed on
    }
    OutputCounters& counters = *_counters[output];
    // Counts every packet out of the engine, dropped ones included.
    ++_progress;
    const bool placed = _timelines[output]->place(pts, dts);
    // With no routes, a placed packet counts as delivered; with routes, it counts if any muxer
    // accepted it. A packet the timeline rejects is counted as dropped.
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
