#include "Transcoder.h"

#include <algorithm>
#include <chrono>

namespace {

int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Transcoder::Transcoder(const VelkConfig& config, const EnginePlugin& plugin, const std::string& pciBusId,
                       const std::string& name, std::atomic<uint64_t>& progress, std::function<void()> wake,
                       TimelineEnds* ends)
    : _config(config), _ends(ends) {
    for (const VelkMuxerConfig& muxer : config.muxers) {
        _muxerCounters.emplace_back(new MuxerCounters(muxer.url));
        _muxers.emplace_back(new OutputMuxer(muxer, *_muxerCounters.back()));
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
        _processors.emplace_back(new StreamProcessor(name + "/" + std::to_string(p), processor, plugin,
                                                     pciBusId, counters, progress));
        for (const VelkOutputConfig& output : processor.outputs) {
            if (_ends != nullptr && _ends->count(output.id) != 0) {
                _processors.back()->timeline(output.id)->continueAfter(_ends->at(output.id));
            }
            for (const auto& muxer : _muxers) {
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
    for (size_t i = 0; i < config.inputs.size(); ++i) {
        _inputCounters.emplace_back(new InputCounters(config.inputs[i].url));
        std::vector<StreamProcessor*> processors;
        for (size_t p = 0; p < config.processors.size(); ++p) {
            if (config.processors[p].input == i) {
                processors.push_back(_processors[p].get());
            }
        }
        // A muxer's audio is that of the input of its first output.
        std::vector<OutputMuxer*> audioMuxers;
        for (const auto& muxer : _muxers) {
            if (!muxer->config().audio) {
                continue;
            }
            const std::string& first = muxer->config().outputs.front();
            for (const VelkProcessorConfig& processor : config.processors) {
                const bool carries =
                    std::any_of(processor.outputs.begin(), processor.outputs.end(),
                                [&first](const VelkOutputConfig& o) { return o.id == first; });
                if (carries && processor.input == i) {
                    audioMuxers.push_back(muxer.get());
                }
            }
        }
        _readers.emplace_back(
            new InputReader(config.inputs[i], *_inputCounters.back(), processors, audioMuxers, wake));
    }
}

Transcoder::~Transcoder() {
    stop();
    finish(monotonicUs());
}

void Transcoder::start() {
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
        complete = muxer->finish(deadlineUs) && complete;
    }
    if (_ends != nullptr) {
        for (size_t p = 0; p < _processors.size(); ++p) {
            for (const VelkOutputConfig& output : _config.processors[p].outputs) {
                const int64_t last = _processors[p]->timeline(output.id)->last();
                if (last != INT64_MIN) {
                    (*_ends)[output.id] = last;
                }
            }
        }
    }
    return complete;
}

void Transcoder::reconfigure(const VelkConfig& config) {
    for (size_t p = 0; p < _processors.size(); ++p) {
        if (config.processors[p].document != _config.processors[p].document) {
            _processors[p]->reconfigure(config.processors[p]);
        }
    }
    _config = config;
}
