/*
 * Builds and runs the pipeline for one configuration: per-stream counters, the muxers, one stream
 * processor per processor entry, and then one input reader per input. Each processor output is
 * routed to every muxer that has a slot for it. Output timelines carry on from the previous
 * pipeline's ends or from the last stamp of an existing transport stream recording. Audio for a
 * muxer is either encoded by a processor or copied straight from a reader. The order of calls is
 * start, then stop, then finish; finish joins the readers, closes the muxers and writes each
 * output's last stamp back into the caller's map.
 */
#include "Transcoder.h"

#include <qarn/QarnLogger.h>

#include <algorithm>
#include <chrono>

#include "RecordingFile.h"

namespace {

// Uses the steady clock in microseconds, which is the clock `finish` measures `deadlineUs`
// against.
int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The build order matters: muxers exist before processors route into them, and processors exist
// before the readers that take pointers to them. The counters sit behind unique_ptr, so references
// handed out stay valid when the vectors grow.
Transcoder::Transcoder(const VelkConfig& config, const EnginePlugin& plugin, const std::string& pciBusId,
                       const std::string& name, std::atomic<uint64_t>& progress, std::function<void()> wake,
                       TimelineEnds* ends)
    : _config(config), _ends(ends) {
    // A live channel: some input is a stream or is read at its own pace.
    const bool live =
        std::any_of(config.inputs.begin(), config.inputs.end(),
                    [](const VelkInputConfig& input) { return input.realtime || !input.isFile(); });
    // A transport stream file that is carried on: its outputs' stamps go on after its last one.
    std::map<std::string, int64_t> recorded;
    for (const VelkMuxerConfig& muxer : config.muxers) {
        const std::string path = recordingPath(muxer.url);
        // Only existing mpegts recordings count; a recording with no video stamp (INT64_MIN)
        // leaves its outputs out of `recorded`.
        if (velkMuxerFormat(muxer) == "mpegts" && recordingExists(path)) {
            const int64_t last = lastVideoStamp(path);
            for (const std::string& id : muxer.outputs) {
                if (last != INT64_MIN) {
                    recorded[id] = last;
                }
            }
        }
        // The counters are created first because the muxer keeps a reference to them.
        _muxerCounters.emplace_back(new MuxerCounters(muxer.url));
        _muxers.emplace_back(new OutputMuxer(muxer, *_muxerCounters.back(), live));
    }
    // Raw pointers into `_inputCounters`; every processor gets the full list.
    std::vector<InputCounters*> inputCounters;
    for (const VelkInputConfig& input : config.inputs) {
        _inputCounters.emplace_back(new InputCounters(input.url));
        inputCounters.push_back(_inputCounters.back().get());
    }
    for (size_t p = 0; p < config.processors.size(); ++p) {
        const VelkProcessorConfig& processor = config.processors[p];
        std::vector<OutputCounters*> counters;
        for (const VelkOutputConfig& output : processor.outputs) {
            const QarnMediaStream::Video& video = output.engine.stream.video;
            _outputCounters.emplace_back(
                new OutputCounters(output.id, output.codec, video.width, video.height));
            counters.push_back(_outputCounters.back().get());
        }
        // The processor id is the name plus the processor's index, e.g. "news/1".
        const std::string id = name + "/" + std::to_string(p);
        _processorCounters.emplace_back(new ProcessorCounters(id));
        _processors.emplace_back(new StreamProcessor(id, processor, plugin, pciBusId, counters, inputCounters,
                                                     *_processorCounters.back(), progress));
        for (const VelkOutputConfig& output : processor.outputs) {
            // Both adjustments can apply to one output; the recording's stamp is applied second.
            if (_ends != nullptr && _ends->count(output.id) != 0) {
                _processors.back()->timeline(output.id)->continueAfter(_ends->at(output.id));
            }
            if (recorded.count(output.id) != 0) {
                _processors.back()->timeline(output.id)->continueAfterWrapped(recorded[output.id]);
            }
            for (const auto& muxer : _muxers) {
                // A negative slot means this muxer does not carry the output. Slot 0 is the
                // muxer's first output, whose timeline the muxer follows.
                const int slot = muxer->slotOf(output.id);
                if (slot >= 0) {
                    _processors.back()->route(output.id, muxer.get(), slot);
                }
                if (slot == 0) {
                    muxer->followTimeline(_processors.back()->timeline(output.id));
                }
            }
        }
    }
    // A muxer's audio is that of the processor of its first output: encoded by the processor when
    // it says so (or when that processor switches sources), else copied from its input.
    std::vector<OutputMuxer*> copying;
    for (const auto& muxer : _muxers) {
        if (!muxer->config().audio) {
            continue;
        }
        // The index below is a pointer difference into `config.processors`, so `processorOf` must
        // point into that same vector.
        const VelkProcessorConfig* first = config.processorOf(muxer->config().outputs.front());
        if (!muxer->config().encodeAudio) {
            copying.push_back(muxer.get());
            continue;
        }
        std::string error;
        // A failure only loses this muxer's audio: it is logged, and construction carries on.
        if (!_processors[static_cast<size_t>(first - config.processors.data())]->routeAudio(muxer.get(),
                                                                                            error)) {
            QARN_ERR("Muxer \"%s\": no audio: %s", muxer->config().url.c_str(), error.c_str());
        }
    }
    // Each reader gets every processor that lists input i among its sources. It also gets the
    // copying muxers whose first output's processor has i as its `input`.
    for (size_t i = 0; i < config.inputs.size(); ++i) {
        std::vector<StreamProcessor*> processors;
        for (size_t p = 0; p < config.processors.size(); ++p) {
            const std::vector<size_t> sources = config.processors[p].sources();
            if (std::find(sources.begin(), sources.end(), i) != sources.end()) {
                processors.push_back(_processors[p].get());
            }
        }
        std::vector<OutputMuxer*> audioMuxers;
        for (OutputMuxer* muxer : copying) {
            if (config.processorOf(muxer->config().outputs.front())->input == i) {
                audioMuxers.push_back(muxer);
            }
        }
        _readers.emplace_back(
            new InputReader(i, config.inputs[i], *_inputCounters[i], processors, audioMuxers, wake));
    }
}

// The destructor passes the present moment as the deadline.
Transcoder::~Transcoder() {
    stop();
    finish(monotonicUs());
}

// The processors start before the readers that feed them.
void Transcoder::start() {
    for (const auto& processor : _processors) {
        processor->start();
    }
    for (const auto& reader : _readers) {
        reader->start();
    }
}

void Transcoder::stop() {
    for (const auto& reader : _readers) {
        reader->stop();
    }
}

bool Transcoder::done() const {
    return std::all_of(_readers.begin(), _readers.end(), [](const auto& reader) { return reader->done(); });
}

bool Transcoder::failed() const {
    return std::any_of(_readers.begin(), _readers.end(), [](const auto& reader) { return reader->failed(); });
}

// The readers are joined first, so no packet reaches a muxer while it finishes.
bool Transcoder::finish(int64_t deadlineUs) {
    for (const auto& reader : _readers) {
        reader->join();
    }
    // All wind down at once; each is then given what is left of the time.
    for (const auto& muxer : _muxers) {
        muxer->beginFinish();
    }
    bool complete = true;
    for (const auto& muxer : _muxers) {
        // `finish` is on the left of `&&`, so every muxer is finished even after one fails.
        complete = muxer->finish(deadlineUs) && complete;
    }
    if (_ends != nullptr) {
        for (size_t p = 0; p < _processors.size(); ++p) {
            for (const VelkOutputConfig& output : _config.processors[p].outputs) {
                const int64_t last = _processors[p]->timeline(output.id)->last();
                // An output that gave out nothing keeps its earlier entry in the map.
                if (last != INT64_MIN) {
                    (*_ends)[output.id] = last;
                }
            }
        }
    }
    return complete;
}

// Matches processors by index, which relies on both documents having the same shape. Only
// processors whose document text changed are reconfigured. `_config` is replaced afterwards, so
// later comparisons and `finish` use the new document.
void Transcoder::reconfigure(const VelkConfig& config) {
    for (size_t p = 0; p < _processors.size(); ++p) {
        if (config.processors[p].document != _config.processors[p].document) {
            _processors[p]->reconfigure(config.processors[p]);
        }
    }
    _config = config;
}
