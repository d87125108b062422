/*
 * Runs one input on its own thread. run() opens an EngineDemuxer in a loop, and readSession()
 * reads until the input ends, fails or stops. dispatch() rescales each packet to 1/90000, shifts
 * it onto the reader's TimestampLine, paces it when the input is real-time, and hands it on. The
 * session's result decides whether to reopen after a back-off, loop at once or finish. stop() may
 * come from another thread, and the demuxer's interrupt callback reads _stop and _lastActivity to
 * cut blocking opens and reads short.
 */
#include "InputReader.h"

#include <qarn/QarnLogger.h>

#include <algorithm>
#include <chrono>

extern "C" {
#include <libavutil/mathematics.h>
}

namespace {

const QarnRational kPipelineTimeBase(1, 90000);
// The wait doubles from the first to the last, giving 1, 2, 4 and 8 s, then 10 s for each further
// try. It returns to the first after any successful open.
constexpr int64_t kFirstBackoffUs = 1000000;
constexpr int64_t kLastBackoffUs = 10000000;
// Damaged reads in a row after which the input counts as failed.
constexpr int kMaxDamagedInARow = 100;
// A UDP input's receive queue holds this many seconds of the stream: enough for a slow moment of the
// pipeline, not a backlog of minutes (nor its memory).
constexpr int64_t kUdpQueueSeconds = 4;
// The rate assumed until a session has measured the stream's own.
constexpr int64_t kAssumedBytesPerSecond = 10000000 / 8;
constexpr int64_t kTsPacketBytes = 188;
constexpr int64_t kMinUdpQueuePackets = 4096;  // 770 kB

int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The wall clock in 1/90000.
int64_t wallClock90k() {
    // Microseconds × 9 / 100 gives 90 kHz ticks, so one second (1000000 µs) is 90000.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() *
           9 / 100;
}

// A missing stamp, or a time base that is not positive, returns the value as given; otherwise it
// is rescaled, so 40 in 1/1000 becomes 3600.
int64_t toPipeline(int64_t value, const QarnRational& timeBase) {
    if (value == INT64_MIN || timeBase.num <= 0 || timeBase.den <= 0) {
        return value == INT64_MIN ? INT64_MIN : value;
    }
    return av_rescale_q(value, AVRational{timeBase.num, timeBase.den}, AVRational{1, 90000});
}

}  // namespace

InputReader::InputReader(size_t index, const VelkInputConfig& config, InputCounters& counters,
                         std::vector<StreamProcessor*> processors, std::vector<OutputMuxer*> audioMuxers,
                         std::function<void()> onDone)
    : _index(index),
      _config(config),
      _counters(counters),
      _processors(std::move(processors)),
      _audioMuxers(std::move(audioMuxers)),
      _onDone(std::move(onDone)),
      _line(config.realtime || !config.isFile() ? wallClock90k() : 0) {}

InputReader::~InputReader() {
    stop();
    join();
}

void InputReader::start() {
    _thread = std::thread([this] { run(); });
}

void InputReader::stop() {
    {
        QarnLock lock(_sleepMutex);
        _stop = true;
    }
    _sleep.notify_all();
}

void InputReader::join() {
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool InputReader::sleepFor(int64_t microseconds) {
    QarnUniqueLock lock(_sleepMutex);
    lock.waitFor(_sleep, std::chrono::microseconds(microseconds), [this] { return _stop.load(); });
    return !_stop;
}

bool InputReader::interrupted(const EngineDemuxer& demuxer) {
    // Time without data counts, not the time an open takes: every byte received is a sign of life.
    const uint64_t received = demuxer.bytesReceived();
    if (received != _receivedSeen) {
        _receivedSeen = received;
        _lastActivity = monotonicUs();
    }
    // With a time-out of 5000 ms, the input counts as interrupted after 5000000 µs without new
    // bytes, or at once after stop().
    return _stop || monotonicUs() - _lastActivity > static_cast<int64_t>(_config.timeoutMs) * 1000;
}

std::string InputReader::udpQueuePackets() const {
    const int64_t rate = _bytesPerSecond > 0 ? _bytesPerSecond : kAssumedBytesPerSecond;
    // At the assumed 1250000 B/s, 4 s is 5000000 / 188 = 26595 packets. A measured 50000 B/s would
    // give 1063, so the floor of 4096 applies.
    return std::to_string(std::max(kMinUdpQueuePackets, rate * kUdpQueueSeconds / kTsPacketBytes));
}

void InputReader::run() {
    int64_t backoff = kFirstBackoffUs;
    bool everConnected = false;
    while (!_stop) {
        EngineDemuxer demuxer;
        EngineDemuxer::Options options;
        // Audio is demuxed only when there is an audio muxer or some processor wants it.
        options.audio = !_audioMuxers.empty() ||
                        std::any_of(_processors.begin(), _processors.end(),
                                    [](const StreamProcessor* processor) { return processor->wantsAudio(); });
        options.program = _config.program;
        options.interrupt = [this, &demuxer] { return interrupted(demuxer); };
        if (_config.url.rfind("udp://", 0) == 0) {
            // Let a slow moment of the pipeline pass without losing datagrams (in 188-byte packets).
            options.format["fifo_size"] = udpQueuePackets();
            // overrun_nonfatal lets a full receive queue drop data rather than end the read.
            options.format["overrun_nonfatal"] = "1";
        }
        _receivedSeen = 0;
        std::string error;
        _lastActivity = monotonicUs();
        Session session = Session::Reopen;
        if (!demuxer.open(_config.url, options, error)) {
            if (_stop) {
                break;
            }
            QARN_WRN("Input \"%s\": %s", _config.url.c_str(), error.c_str());
            ++_counters.errors;
        } else {
            _counters.state = InputCounters::kConnected;
            everConnected = true;
            backoff = kFirstBackoffUs;
            session = readSession(demuxer);
        }
        if (session == Session::Failed) {
            _failed = true;
            break;
        }
        if (session == Session::Stopped || _stop) {
            break;
        }
        if (session == Session::Ended) {
            QARN_INF("Input \"%s\": ended", _config.url.c_str());
            _counters.state = InputCounters::kEnded;
            break;
        }
        // A looping file reopens at once, with no back-off and no reconnect counted.
        if (session == Session::Loop) {
            continue;
        }
        _counters.state = everConnected ? InputCounters::kReconnecting : InputCounters::kConnecting;
        if (everConnected) {
            ++_counters.reconnects;
        }
        _paced = false;
        if (!sleepFor(backoff)) {
            break;
        }
        backoff = std::min(backoff * 2, kLastBackoffUs);
    }
    // Every exit of the loop (ended, failed or stopped) tells each processor its input ended
    // before done() turns true and onDone runs.
    for (StreamProcessor* processor : _processors) {
        processor->inputEnded(_index);
    }
    _done = true;
    _onDone();
}

InputReader::Session InputReader::readSession(EngineDemuxer& demuxer) {
    VelkProcessorInput input = demuxer.describe();
    // The frame duration is converted while the stream's own time base is still in place. Only
    // then is the base replaced by 1/90000, the scale dispatch() gives every packet.
    _line.setFrameDuration(toPipeline(demuxer.frameDuration(), input.stream.timeBase));
    input.stream.timeBase = kPipelineTimeBase;
    for (StreamProcessor* processor : _processors) {
        processor->inputOpened(_index, input, demuxer.audioParameters());
    }
    for (OutputMuxer* muxer : _audioMuxers) {
        muxer->describeAudio(demuxer.audioParameters(), demuxer.audioTimeBase());
    }
    // The line is told of the new source after every processor and muxer has the description and
    // before the first packet is dispatched.
    _line.newSource();
    QARN_INF("Input \"%s\": open, %s %dx%d", _config.url.c_str(), input.info.formatName.c_str(),
             input.stream.video.width, input.stream.video.height);

    EngineDemuxer::Packet packet;
    std::string error;
    int damagedInARow = 0;
    uint64_t counted = 0;
    // The stream's rate, for the receive queue of the next open.
    struct RateMeter {
        const EngineDemuxer& demuxer;
        const int64_t start;
        int64_t& bytesPerSecond;
        // The destructor measures the rate on every return from this function, but only after more
        // than 2 s of reading: 5000000 bytes in 4000000 µs gives 1250000 B/s.
        ~RateMeter() {
            const int64_t elapsed = monotonicUs() - start;
            if (elapsed > 2000000) {
                bytesPerSecond = static_cast<int64_t>(demuxer.bytesReceived() * 1000000 / elapsed);
            }
        }
    } meter{demuxer, monotonicUs(), _bytesPerSecond};
    while (!_stop) {
        // Activity is reset before each read, so the time-out counts from this read and not from
        // the time spent handling the last packet.
        _lastActivity = monotonicUs();
        const EngineDemuxer::Result result = demuxer.read(packet, true, error);
        _counters.bytes += demuxer.bytesRead() - counted;
        counted = demuxer.bytesRead();
        if (result == EngineDemuxer::Result::Damaged) {
            ++_counters.errors;
            // One hundred damaged reads in a row reopen the input; any good read resets the count.
            if (++damagedInARow >= kMaxDamagedInARow) {
                QARN_WRN("Input \"%s\": %s", _config.url.c_str(), error.c_str());
                return Session::Reopen;
            }
            continue;
        }
        if (result == EngineDemuxer::Result::End) {
            if (!_config.isFile()) {
                QARN_WRN("Input \"%s\": the stream ended", _config.url.c_str());
                return Session::Reopen;
            }
            return _config.loop ? Session::Loop : Session::Ended;
        }
        if (result == EngineDemuxer::Result::Failed) {
            // A failure while stopping is the interrupt cutting the read short, so it is not
            // counted as an error.
            if (_stop) {
                return Session::Stopped;
            }
            QARN_WRN("Input \"%s\": %s", _config.url.c_str(), error.c_str());
            ++_counters.errors;
            return Session::Reopen;
        }
        damagedInARow = 0;
        ++_counters.packets;
        // A corrupt packet counts as read and as an error, but it is not dispatched.
        if (packet.corrupt) {
            ++_counters.errors;
            continue;
        }
        if (packet.described) {
            described(demuxer, packet.kind);
        }
        if (!dispatch(packet)) {
            return Session::Failed;
        }
    }
    return Session::Stopped;
}

void InputReader::described(const EngineDemuxer& demuxer, EngineDemuxer::Kind kind) {
    VelkProcessorInput input = demuxer.describe();
    input.stream.timeBase = kPipelineTimeBase;
    // Only an audio change re-describes the muxers and passes audio parameters to the processors;
    // a video change passes null.
    if (kind == EngineDemuxer::Kind::Audio) {
        QARN_INF("Input \"%s\": the audio changed", _config.url.c_str());
        for (OutputMuxer* muxer : _audioMuxers) {
            muxer->describeAudio(demuxer.audioParameters(), demuxer.audioTimeBase());
        }
    } else {
        QARN_INF("Input \"%s\": video now %dx%d", _config.url.c_str(), input.stream.video.width,
                 input.stream.video.height);
    }
    for (StreamProcessor* processor : _processors) {
        processor->inputDescribed(_index, input,
                                  kind == EngineDemuxer::Kind::Audio ? demuxer.audioParameters() : nullptr);
    }
}

bool InputReader::dispatch(EngineDemuxer::Packet& packet) {
    packet.pts = toPipeline(packet.pts, packet.timeBase);
    packet.dts = toPipeline(packet.dts, packet.timeBase);
    packet.duration = toPipeline(packet.duration, packet.timeBase);
    packet.timeBase = kPipelineTimeBase;
    // The line is placed by dts when known, else by pts. Video with neither still passes on, and
    // its missing stamps stay missing.
    const int64_t anchor = packet.dts != INT64_MIN ? packet.dts : packet.pts;
    if (anchor == INT64_MIN && packet.kind == EngineDemuxer::Kind::Audio) {
        return true;  // audio without a time stamp cannot be placed
    }
    const int64_t offset = _line.offsetFor(
        packet.kind == EngineDemuxer::Kind::Audio ? TimestampLine::kAudio : TimestampLine::kVideo, anchor);
    if (packet.pts != INT64_MIN) {
        packet.pts += offset;
    }
    if (packet.dts != INT64_MIN) {
        packet.dts += offset;
    }
    if (anchor != INT64_MIN) {
        // The line advances to the packet's end: anchor 3600, offset 900000 and duration 3600 give
        // 907200. A negative duration counts as 0.
        _line.advance(anchor + offset + std::max<int64_t>(packet.duration, 0));
        if (_config.realtime) {
            pace(anchor + offset);
        }
    }
    // Audio goes to every muxer and processor whatever they do with it; only a processor refusing
    // a video packet fails the session.
    if (packet.kind == EngineDemuxer::Kind::Audio) {
        for (OutputMuxer* muxer : _audioMuxers) {
            muxer->writeAudio(packet);
        }
        for (StreamProcessor* processor : _processors) {
            processor->pushAudio(_index, packet);
        }
        return true;
    }
    for (StreamProcessor* processor : _processors) {
        if (!processor->push(_index, packet)) {
            return false;
        }
    }
    return true;
}

void InputReader::pace(int64_t timestamp) {
    const int64_t now = monotonicUs();
    if (!_paced) {
        _paced = true;
        _paceWall = now;
        _paceTimestamp = timestamp;
        return;
    }
    // 90 kHz ticks become microseconds: a stamp 90000 ticks past the anchor is due 1000000 µs
    // after the anchor's wall time.
    const int64_t due = _paceWall + (timestamp - _paceTimestamp) * 100 / 9;
    if (due - now > 2000000 || now - due > 1000000) {
        // Far ahead (a jump) or far behind (a slow moment): start the clock again from here.
        _paceWall = now;
        _paceTimestamp = timestamp;
        return;
    }
    // sleepFor() returns early on stop(), and a packet that is already due is passed on without
    // waiting.
    if (due > now) {
        sleepFor(due - now);
    }
}
