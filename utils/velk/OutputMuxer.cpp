/*
 * Takes encoded video packets for each configured output slot, plus optional audio, from producer
 * threads, and writes them through FFmpeg to one output on a thread of its own. Producers call
 * describeVideo and describeAudio, then writeVideo and writeAudio. These queue packets under
 * _mutex, refusing them when the output is closed, slow to open, full or finishing. The muxer
 * thread opens the output and holds video until every slot has a key packet. It then writes the
 * header and writes packets whose stamps rise per stream. A failure closes the output, drops the
 * queue and retries after a backoff that doubles from 1 s to 10 s. finish() drains the queue, sets
 * _abort at its deadline so the interrupt callback ends blocking I/O, and joins the thread.
 */
#include "OutputMuxer.h"

#include <qarn/QarnLogger.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "QarnVideoCodec.h"
#include "RecordingFile.h"

namespace {

// Packets that wait for the header: a few seconds of one output at most.
constexpr size_t kMaxWaiting = 300;
// What a muxer may hold queued: some seconds of a channel; more means the output does not keep up.
constexpr size_t kQueuePackets = 300;
// 8 MiB of queued packet data; with kQueuePackets, whichever limit is reached first refuses new
// packets.
constexpr size_t kQueueBytes = 8 << 20;
// write() reads the stamps of every packet, audio included, in this 90 kHz time base and rescales
// them to each stream's own.
const AVRational kPipelineTimeBase = {1, 90000};
// Retry delays after failures in a row: 1, 2, 4, 8, then 10 s for each further one, until a
// written byte resets them.
constexpr int64_t kFirstBackoffUs = 1000000;
constexpr int64_t kLastBackoffUs = 10000000;
// Refused writes in a row after which the output is closed and opened again.
constexpr int kMaxWriteErrorsInARow = 25;
// While an open takes longer than this (a listener waiting for its caller), packets are not queued.
constexpr int64_t kOpenPatienceUs = 2000000;
// A single write that has not returned after this long is given up (a peer that stopped reading).
constexpr int64_t kWriteStallUs = 10000000;

// Steady clock, so that deadlines, stall checks and retry times do not move when the wall clock is
// set.
int64_t monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Any code other than HEVC or AV1 is treated as H.264.
AVCodecID avCodec(int videoCodec) {
    switch (videoCodec) {
        case QarnVideoCodec_HEVC:
            return AV_CODEC_ID_HEVC;
        case QarnVideoCodec_AV1:
            return AV_CODEC_ID_AV1;
        default:
            return AV_CODEC_ID_H264;
    }
}

// Zero-filled buffer, so the text still ends in a terminator if av_strerror writes nothing.
std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

// The parameter sets of a key packet, as the stream's extradata for formats that want them up front.
std::vector<uint8_t> extractExtradata(AVCodecID codec, const AVPacket* packet) {
    // Returns an empty vector when the filter is missing, any step fails, or the packet yields no
    // new extradata.
    std::vector<uint8_t> extradata;
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    AVBSFContext* context = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &context) < 0) {
        return extradata;
    }
    context->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    context->par_in->codec_id = codec;
    // The filter works on a clone, so the caller's packet keeps its data and side data.
    AVPacket* copy = av_packet_clone(packet);
    if (copy != nullptr && av_bsf_init(context) >= 0 && av_bsf_send_packet(context, copy) >= 0 &&
        av_bsf_receive_packet(context, copy) >= 0) {
        size_t size = 0;
        const uint8_t* data = av_packet_get_side_data(copy, AV_PKT_DATA_NEW_EXTRADATA, &size);
        if (data != nullptr) {
            extradata.assign(data, data + size);
        }
    }
    av_packet_free(&copy);
    av_bsf_free(&context);
    return extradata;
}

// Whether an Annex B packet carries a sequence parameter set (H.264 NAL type 7, HEVC type 33).
bool hasSequenceParameters(AVCodecID codec, const uint8_t* data, int size) {
    // Looks for three-byte start codes; a four-byte 00 00 00 01 code is found one byte later. The
    // bound keeps the NAL header byte inside the packet. Example: H.264 byte 0x67 & 0x1F = 7; HEVC
    // byte 0x42 >> 1 = 33.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const uint8_t header = data[i + 3];
        if ((codec == AV_CODEC_ID_H264 && (header & 0x1F) == 7) ||
            (codec == AV_CODEC_ID_HEVC && ((header >> 1) & 0x3F) == 33)) {
            return true;
        }
    }
    return false;
}

// A key packet that lacks the parameter sets gets them in front, so that a receiver joining a live
// stream at any key picture can decode it; one that has them renews what is put in front.
void keepParameterSets(AVCodecID codec, std::vector<uint8_t>& parameterSets, AVPacket*& packet) {
    // Non-key packets and other codecs, AV1 included, pass unchanged.
    if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC)) {
        return;
    }
    // A key packet that already has a sequence parameter set is left as it is. A failed extraction
    // keeps the sets stored earlier.
    if (hasSequenceParameters(codec, packet->data, packet->size)) {
        std::vector<uint8_t> renewed = extractExtradata(codec, packet);
        if (!renewed.empty()) {
            parameterSets.swap(renewed);
        }
        return;
    }
    // Until a key packet with its own sets has been seen, nothing can be put in front.
    if (parameterSets.empty()) {
        return;
    }
    // The joined packet takes the stamps and flags of the original. On any failure the original
    // packet is kept unchanged.
    AVPacket* joined = av_packet_alloc();
    if (joined == nullptr ||
        av_new_packet(joined, static_cast<int>(parameterSets.size()) + packet->size) < 0 ||
        av_packet_copy_props(joined, packet) < 0) {
        av_packet_free(&joined);
        return;
    }
    std::memcpy(joined->data, parameterSets.data(), parameterSets.size());
    std::memcpy(joined->data + parameterSets.size(), packet->data, static_cast<size_t>(packet->size));
    // The caller's pointer now owns the joined packet and the original is freed, so no other
    // reference to it may be kept.
    av_packet_free(&packet);
    packet = joined;
}

// "dir/tv1.m3u8" -> "dir/tv1-%d.ts": the playlist's own name and a separator, so that the segments of
// "tv1.m3u8" and "tv11.m3u8" never share a name.
std::string hlsSegmentPattern(const std::string& playlist) {
    // A dot counts as an extension only after the last slash and not as the name's first
    // character. So "dir.d/tv1" keeps its whole name, and "dir/.m3u8" becomes "dir/.m3u8-%d.ts".
    const size_t slash = playlist.rfind('/');
    const size_t dot = playlist.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    std::string stem = hasExtension ? playlist.substr(0, dot) : playlist;
    // A literal % in the name would be read as a pattern.
    for (size_t at = stem.find('%'); at != std::string::npos; at = stem.find('%', at + 2)) {
        // Doubles each %; the search resumes two places on, past the pair. Example: "a/b%c.m3u8"
        // gives "a/b%%c-%d.ts".
        stem.insert(at, "%");
    }
    return stem + "-%d.ts";
}

}  // namespace

// mpegts and hls keep the pipeline's stamps; other formats have their stamps shifted so the output
// starts near zero. A URL without a scheme, or one starting with "file:", counts as a file for
// finish(). There is one slot per configured output, in configuration order.
OutputMuxer::OutputMuxer(const VelkMuxerConfig& config, MuxerCounters& counters, bool live)
    : _config(config),
      _counters(counters),
      _format(velkMuxerFormat(config)),
      _zeroStart(_format != "mpegts" && _format != "hls"),
      _file(config.url.find("://") == std::string::npos || config.url.rfind("file:", 0) == 0),
      _live(live),
      _slots(config.outputs.size()) {
    // Started in the body, after every member is initialised, because run() uses them all at once.
    _thread = std::thread([this] { run(); });
}

OutputMuxer::~OutputMuxer() {
    // A deadline of now means no wait: the abort flag is set at once, so blocking I/O is
    // interrupted before the join. A second call after an earlier finish() finds the thread joined
    // and the drops already reported.
    finish(monotonicUs());
    QarnLock lock(_mutex);
    avcodec_parameters_free(&_audio);
}

// Linear search; -1 for an id not in the configuration.
int OutputMuxer::slotOf(const std::string& outputId) const {
    // The slots follow the configuration's order, which never changes.
    for (size_t i = 0; i < _config.outputs.size(); ++i) {
        if (_config.outputs[i] == outputId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// at() throws for a slot out of range. The description is read under the same lock when the header
// is written, so changes apply only to an output opened afterwards.
void OutputMuxer::describeVideo(int slot, int videoCodec, int width, int height,
                                const QarnRational& frameRate) {
    QarnLock lock(_mutex);
    Slot& described = _slots.at(static_cast<size_t>(slot));
    described.videoCodec = videoCodec;
    described.width = width;
    described.height = height;
    described.frameRate = frameRate;
}

// Ignored when audio is off or no parameters are given. A failed copy leaves no audio parameters,
// so the next header has no audio stream.
void OutputMuxer::describeAudio(const AVCodecParameters* parameters, const QarnRational& timeBase) {
    QarnLock lock(_mutex);
    if (!_config.audio || parameters == nullptr) {
        return;
    }
    avcodec_parameters_free(&_audio);
    _audio = avcodec_parameters_alloc();
    if (_audio != nullptr && avcodec_parameters_copy(_audio, parameters) < 0) {
        avcodec_parameters_free(&_audio);
    }
    _audioTimeBase = timeBase;
}

// FFmpeg polls this during blocking I/O; 1 makes the call return AVERROR_EXIT. _ioSince stays zero
// during an open, so only abort or finishing ends an open. A write that started 10 s ago or more
// is ended.
int OutputMuxer::onInterrupt(void* opaque) {
    const OutputMuxer* self = static_cast<const OutputMuxer*>(opaque);
    // An output still opening has nothing to complete: finishing ends the wait for it at once.
    if (self->_abort.load() || (self->_finishingNow.load() && self->_openingSinceUs.load() != 0)) {
        return 1;
    }
    const int64_t since = self->_ioSince.load();
    return since != 0 && monotonicUs() - since > kWriteStallUs ? 1 : 0;
}

// Segments and playlists of formats that open their own files: what they sent is counted as they close.
int OutputMuxer::onCloseSegment(AVFormatContext* context, AVIOContext* io) {
    OutputMuxer* self = static_cast<OutputMuxer*>(context->opaque);
    if (io == nullptr) {
        return 0;
    }
    avio_flush(io);
    if (io->bytes_written > 0) {
        self->_counters.bytes += static_cast<uint64_t>(io->bytes_written);
        self->_backoffUs = 0;
    }
    return avio_close(io);
}

// Producer side ------------------------------------------------------------------------------

void OutputMuxer::drop(MuxerCounters::Drop reason) {
    ++_counters.dropped;
    _counters.lastDrop = reason;
    if (_episode == MuxerCounters::kNone) {
        _episode = reason;
        _episodeDrops = 0;
        if (reason != MuxerCounters::kWaitingForKey && reason != MuxerCounters::kFinished) {
            QARN_WRN("Muxer \"%s\": dropping packets: %s", _config.url.c_str(),
                     MuxerCounters::dropName(reason));
        }
    }
    ++_episodeDrops;
}

// Takes ownership of the packet and frees it when it is refused. The reasons are checked in order:
// finishing, not accepting or an open running over 2 s, queue full, and a slot waiting for a key.
// A refused video packet makes its slot wait for the next key packet. A refused audio packet is
// not counted. Returns true only when the packet is queued.
bool OutputMuxer::enqueue(AVPacket* packet, int stream, bool key) {
    const bool video = stream < static_cast<int>(_slots.size());
    const size_t size = static_cast<size_t>(packet->size);
    {
        QarnLock lock(_mutex);
        MuxerCounters::Drop reason = MuxerCounters::kNone;
        if (_finishing) {
            reason = MuxerCounters::kFinished;
        } else if (!_accepting ||
                   (_openingSinceUs != 0 && monotonicUs() - _openingSinceUs > kOpenPatienceUs)) {
            reason = MuxerCounters::kNotOpen;
        } else if (_queue.size() >= kQueuePackets || _queuedBytes + size > kQueueBytes) {
            reason = MuxerCounters::kQueueFull;
        } else if (video && _slots[static_cast<size_t>(stream)].needKey && !key) {
            // The rest of a picture group whose start was lost: part of the same stretch.
            reason = _episode != MuxerCounters::kNone ? _episode : MuxerCounters::kWaitingForKey;
        }
        if (reason != MuxerCounters::kNone) {
            if (video) {
                _slots[static_cast<size_t>(stream)].needKey = true;
                drop(reason);
            }
            av_packet_free(&packet);
            return false;
        }
        if (video) {
            _slots[static_cast<size_t>(stream)].needKey = false;
        }
        if (_episode != MuxerCounters::kNone) {
            if (_episode != MuxerCounters::kWaitingForKey && _episode != MuxerCounters::kFinished) {
                QARN_INF("Muxer \"%s\": taking packets again after %llu dropped (%s)", _config.url.c_str(),
                         static_cast<unsigned long long>(_episodeDrops), MuxerCounters::dropName(_episode));
            }
            _episode = MuxerCounters::kNone;
        }
        _queue.push_back(Item{packet, stream});
        _queuedBytes += size;
    }
    // Notified after the lock is released, so the woken muxer thread can take the lock at once.
    _wake.notify_one();
    return true;
}

// INT64_MIN marks a missing stamp and becomes AV_NOPTS_VALUE. A negative size or an allocation
// failure counts as a failed write.
bool OutputMuxer::writeVideo(int slot, const uint8_t* data, int size, int64_t pts, int64_t dts, bool key) {
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr || size < 0 || av_new_packet(copy, size) < 0) {
        av_packet_free(&copy);
        QarnLock lock(_mutex);
        drop(MuxerCounters::kWriteFailed);
        return false;
    }
    std::memcpy(copy->data, data, static_cast<size_t>(size));
    copy->pts = pts == INT64_MIN ? AV_NOPTS_VALUE : pts;
    copy->dts = dts == INT64_MIN ? AV_NOPTS_VALUE : dts;
    if (key) {
        copy->flags |= AV_PKT_FLAG_KEY;
    }
    return enqueue(copy, slot, key);
}

// Stamps are moved by _audioTimeline's offset when one is set. Each audio packet is flagged key,
// so it never waits for a key. Refusals are neither reported nor counted.
void OutputMuxer::writeAudio(const EngineDemuxer::Packet& packet) {
    if (!_config.audio) {
        return;
    }
    AVPacket* copy = av_packet_alloc();
    if (copy == nullptr || av_new_packet(copy, static_cast<int>(packet.data.size())) < 0) {
        av_packet_free(&copy);
        return;
    }
    const int64_t shift = _audioTimeline != nullptr ? _audioTimeline->offset() : 0;
    std::memcpy(copy->data, packet.data.data(), packet.data.size());
    copy->pts = packet.pts == INT64_MIN ? AV_NOPTS_VALUE : packet.pts + shift;
    copy->dts = packet.dts == INT64_MIN ? AV_NOPTS_VALUE : packet.dts + shift;
    copy->duration = packet.duration;
    copy->flags |= AV_PKT_FLAG_KEY;
    enqueue(copy, static_cast<int>(_slots.size()), true);
}

// Muxer thread -------------------------------------------------------------------------------

void OutputMuxer::run() {
    // An output that is not open waits out the retry delay and is then opened; a failed open loops
    // back to the wait.
    for (;;) {
        if (!_opened && !waitForRetry()) {
            break;
        }
        if (!_opened && !openOutput()) {
            continue;
        }
        Item item{nullptr, 0};
        {
            QarnUniqueLock lock(_mutex);
            // The one-second timeout only rechecks the conditions; finishing with packets still
            // queued keeps writing them until the queue is empty.
            while (_queue.empty() && !_finishing) {
                lock.waitFor(_wake, std::chrono::seconds(1));
            }
            if (_queue.empty()) {
                break;
            }
            item = _queue.front();
            _queue.pop_front();
            _queuedBytes -= static_cast<size_t>(item.packet->size);
        }
        // process() sets item.packet to null when it keeps or frees the packet itself; otherwise
        // it is freed here.
        process(item);
        av_packet_free(&item.packet);
    }
    // Once the loop ends, the result is published under the lock, and _threadDone wakes finish().
    const bool complete = finishOutput();
    QarnLock lock(_mutex);
    _complete = complete;
    _accepting = false;
    _threadDone = true;
    _wake.notify_all();
}

// Until a failed output may be tried again; false when the muxer is to finish meanwhile.
bool OutputMuxer::waitForRetry() {
    // Woken early by beginFinish; returns at once when _retryAtUs has passed.
    QarnUniqueLock lock(_mutex);
    for (;;) {
        if (_finishing) {
            return false;
        }
        const int64_t left = _retryAtUs - monotonicUs();
        if (left <= 0) {
            return true;
        }
        lock.waitFor(_wake, std::chrono::microseconds(left));
    }
}

bool OutputMuxer::openOutput() {
    const AVOutputFormat* format = av_guess_format(_format.c_str(), nullptr, nullptr);
    if (format == nullptr) {
        fail("cannot set up the muxer", AVERROR_MUXER_NOT_FOUND);
        return false;
    }
    // Formats that open their own files, as hls does, skip this and are only marked open.
    if ((format->flags & AVFMT_NOFILE) == 0) {
        AVDictionary* ioOptions = nullptr;
        if (_config.url.rfind("udp://", 0) == 0) {
            av_dict_set(&ioOptions, "pkt_size", "1316", 0);  // seven transport packets per datagram
        }
        // A recording already there is never cut short: a transport stream goes on where it ends, any
        // other format (it needs its own header) goes to a new file named after its start.
        std::string url = _config.url;
        // Example: an existing .ts file whose trim succeeds is opened without truncation and
        // written on from its end; an existing .mp4 gets a new name built from the current time.
        bool append = false;
        const std::string path = recordingPath(_config.url);
        if (recordingExists(path)) {
            if (_format == "mpegts" && trimToWholePackets(path)) {
                av_dict_set(&ioOptions, "truncate", "0", 0);
                append = true;
            } else {
                url = recordingNameFor(path, std::time(nullptr));
                QARN_INF("Muxer \"%s\": the file is there already; this recording goes to \"%s\"",
                         _config.url.c_str(), url.c_str());
            }
        }
        const AVIOInterruptCB interrupt = {&OutputMuxer::onInterrupt, this};
        _ioSince = 0;  // an open waits as long as it must (a listener for its caller), unless aborted
        {
            QarnLock lock(_mutex);
            // Producers may queue during the first 2 s of an open; after that, enqueue refuses
            // with kNotOpen until the open returns.
            _accepting = true;
            _openingSinceUs = monotonicUs();
        }
        int result = avio_open2(&_io, url.c_str(), AVIO_FLAG_WRITE, &interrupt, &ioOptions);
        _openingSinceUs = 0;
        av_dict_free(&ioOptions);
        // Appending needs the file size and a seek to the end; a failure of either closes the file
        // and counts as a failed open.
        if (result >= 0 && append) {
            const int64_t size = avio_size(_io);
            const int64_t end = size < 0 ? size : avio_seek(_io, size, SEEK_SET);
            result = end < 0 ? static_cast<int>(end) : 0;
            if (result < 0) {
                avio_closep(&_io);
            }
        }
        if (result < 0) {
            fail("cannot open", result);
            return false;
        }
        // countWritten measures from this new I/O context's start.
        _lastWritten = 0;
    }
    _opened = true;
    QarnLock lock(_mutex);
    // Also reached by formats that open their own files, which did not set this above.
    _accepting = true;
    return true;
}

void OutputMuxer::fail(const char* what, int code) {
    // Example: three failures in a row give delays of 1, 2 and 4 s. The log shows whole seconds.
    _backoffUs = _backoffUs == 0 ? kFirstBackoffUs : std::min(_backoffUs * 2, kLastBackoffUs);
    const std::string failure = std::string(what) + ": " + avError(code);
    // The same failure repeated is logged once; nothing is logged while aborting or finishing.
    if (failure != _lastFailure && !_abort && !_finishingNow) {
        QARN_ERR("Muxer \"%s\": %s; trying again in %d s", _config.url.c_str(), failure.c_str(),
                 static_cast<int>(_backoffUs / 1000000));
        _lastFailure = failure;
    }
    ++_counters.errors;
    _retryAtUs = monotonicUs() + _backoffUs;
    close();
}

void OutputMuxer::countWritten() {
    // Counts only bytes added since the last call. Any progress ends the failure state, logs once
    // that writing resumed, and resets the backoff.
    if (_io != nullptr && _io->bytes_written > _lastWritten) {
        _counters.bytes += static_cast<uint64_t>(_io->bytes_written - _lastWritten);
        _lastWritten = _io->bytes_written;
        if (!_lastFailure.empty()) {
            QARN_INF("Muxer \"%s\": writing again", _config.url.c_str());
            _lastFailure.clear();
        }
        _backoffUs = 0;
    }
}

void OutputMuxer::close() {
    if (_context != nullptr) {
        // The context is detached from _io first, so that _io is closed once, by avio_closep
        // below.
        _context->pb = nullptr;
        avformat_free_context(_context);
        _context = nullptr;
    }
    if (_io != nullptr) {
        avio_closep(&_io);
    }
    avcodec_parameters_free(&_headerAudio);
    _opened = false;
    _headerWritten = false;
    _audioLastDts = INT64_MIN;
    _writeErrorsInARow = 0;
    for (Slot& slot : _slots) {
        // Packets held for the header are freed; every slot starts again from a key packet when
        // the output reopens.
        for (AVPacket* waiting : slot.waiting) {
            av_packet_free(&waiting);
        }
        slot.waiting.clear();
        slot.lastDts = INT64_MIN;
    }
    // What is still queued cannot be written any more.
    QarnLock lock(_mutex);
    _accepting = false;
    // Queued video counts as dropped for not being open; queued audio is freed uncounted.
    while (!_queue.empty()) {
        Item item = _queue.front();
        _queue.pop_front();
        if (item.stream < static_cast<int>(_slots.size())) {
            drop(MuxerCounters::kNotOpen);
        }
        av_packet_free(&item.packet);
    }
    _queuedBytes = 0;
    for (Slot& slot : _slots) {
        slot.needKey = true;
    }
}

// Drops of the writing side (a failed write, stamps that run back) make stretches of their own, which end
// at the next packet written.
void OutputMuxer::dropOnThread(MuxerCounters::Drop reason) {
    // Runs on the muxer thread without _mutex and keeps its own stretch, apart from the producers'
    // one.
    ++_counters.dropped;
    _counters.lastDrop = reason;
    if (_writerEpisode == MuxerCounters::kNone) {
        _writerEpisode = reason;
        _writerEpisodeDrops = 0;
        if (reason != MuxerCounters::kWaitingForKey) {
            QARN_WRN("Muxer \"%s\": dropping packets: %s", _config.url.c_str(),
                     MuxerCounters::dropName(reason));
        }
    }
    ++_writerEpisodeDrops;
}

void OutputMuxer::endWriterEpisode() {
    if (_writerEpisode == MuxerCounters::kNone) {
        return;
    }
    // Waiting-for-key stretches end silently, as they began.
    if (_writerEpisode != MuxerCounters::kWaitingForKey) {
        QARN_INF("Muxer \"%s\": writing again after %llu dropped (%s)", _config.url.c_str(),
                 static_cast<unsigned long long>(_writerEpisodeDrops),
                 MuxerCounters::dropName(_writerEpisode));
    }
    _writerEpisode = MuxerCounters::kNone;
}

bool OutputMuxer::readyForHeader() const {
    // True once each slot holds at least one packet; audio is not waited for.
    for (const Slot& slot : _slots) {
        if (slot.waiting.empty()) {
            return false;
        }
    }
    return true;
}

void OutputMuxer::process(Item& item) {
    const bool video = item.stream < static_cast<int>(_slots.size());
    if (!video) {
        // Audio is dropped until the header is written, and when the header has no audio stream.
        if (!_headerWritten || _headerAudio == nullptr) {
            return;  // audio before the output starts is not part of it
        }
        AVPacket* packet = item.packet;
        item.packet = nullptr;
        if (_zeroStart) {
            // In zero-start formats, audio from before the first video packet is dropped; the rest
            // is shifted by the same amount as the video.
            if ((packet->dts != AV_NOPTS_VALUE && packet->dts < _zero) ||
                (packet->dts == AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE && packet->pts < _zero)) {
                av_packet_free(&packet);
                return;  // before the recording's start
            }
            packet->pts = packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->pts - _zero;
            packet->dts = packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->dts - _zero;
        }
        write(packet, static_cast<int>(_slots.size()), _audioLastDts);
        av_packet_free(&packet);
        return;
    }
    Slot& slot = _slots[static_cast<size_t>(item.stream)];
    if (!_headerWritten) {
        // A stream starts with a key packet; what comes before the header waits for it.
        if ((slot.waiting.empty() && (item.packet->flags & AV_PKT_FLAG_KEY) == 0) ||
            slot.waiting.size() >= kMaxWaiting) {
            dropOnThread(MuxerCounters::kWaitingForKey);
            return;
        }
        slot.waiting.push_back(item.packet);
        item.packet = nullptr;
        // The header is written only once all slots have a packet, since their stamps fix _zero
        // and their extradata.
        if (readyForHeader()) {
            writeHeader();
        }
        return;
    }
    AVPacket* packet = item.packet;
    item.packet = nullptr;
    if (_zeroStart) {
        packet->pts = packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->pts - _zero;
        packet->dts = packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->dts - _zero;
    }
    // May replace the packet with one that carries the parameter sets in front.
    keepParameterSets(avCodec(slot.videoCodec), slot.extradata, packet);
    write(packet, item.stream, slot.lastDts);
    av_packet_free(&packet);
}

bool OutputMuxer::writeHeader() {
    // For formats that open their own files, the URL names the playlist they write.
    int result = avformat_alloc_output_context2(&_context, nullptr, _format.c_str(), _config.url.c_str());
    if (result < 0) {
        fail("cannot set up the muxer", result);
        return false;
    }
    _context->interrupt_callback = AVIOInterruptCB{&OutputMuxer::onInterrupt, this};
    _context->opaque = this;
    // Formats that open their own files get onCloseSegment to count their bytes; the others write
    // to the file opened in openOutput.
    if ((_context->oformat->flags & AVFMT_NOFILE) != 0) {
        _context->io_close2 = &OutputMuxer::onCloseSegment;
    } else {
        _context->pb = _io;
    }
    {
        QarnLock lock(_mutex);
        // Stream i is slot i, so stream indices and slot indices agree; the audio stream follows
        // at index _slots.size().
        for (Slot& slot : _slots) {
            AVStream* stream = avformat_new_stream(_context, nullptr);
            if (stream == nullptr) {
                break;
            }
            AVCodecParameters* parameters = stream->codecpar;
            parameters->codec_type = AVMEDIA_TYPE_VIDEO;
            parameters->codec_id = avCodec(slot.videoCodec);
            parameters->width = slot.width;
            parameters->height = slot.height;
            stream->time_base = kPipelineTimeBase;
            if (slot.frameRate.num > 0 && slot.frameRate.den > 0) {
                stream->avg_frame_rate = AVRational{slot.frameRate.num, slot.frameRate.den};
                stream->r_frame_rate = stream->avg_frame_rate;
            }
        }
        if (_audio != nullptr) {
            // The header's own audio parameters are frozen here, so a later describeAudio does not
            // change an open output.
            _headerAudio = avcodec_parameters_alloc();
            if (_headerAudio != nullptr && avcodec_parameters_copy(_headerAudio, _audio) < 0) {
                avcodec_parameters_free(&_headerAudio);
            }
            _headerAudioTimeBase = _audioTimeBase;
        }
    }
    // A failed stream allocation ends the loop early, and the count shows it.
    if (_context->nb_streams != _slots.size()) {
        fail("cannot add a stream", AVERROR(ENOMEM));
        return false;
    }
    _zero = INT64_MAX;
    for (size_t i = 0; i < _slots.size(); ++i) {
        Slot& slot = _slots[i];
        AVCodecParameters* parameters = _context->streams[i]->codecpar;
        const AVPacket* first = slot.waiting.front();
        // Example: slot 0 holds dts 90000 and slot 1 holds only pts 93000, so _zero is 90000 and
        // slot 1 starts at 3000.
        _zero = std::min(_zero, first->dts != AV_NOPTS_VALUE ? first->dts : first->pts);
        slot.extradata = extractExtradata(parameters->codec_id, first);
        if (!slot.extradata.empty()) {
            parameters->extradata =
                static_cast<uint8_t*>(av_mallocz(slot.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (parameters->extradata != nullptr) {
                std::memcpy(parameters->extradata, slot.extradata.data(), slot.extradata.size());
                parameters->extradata_size = static_cast<int>(slot.extradata.size());
            }
        }
    }
    // With no usable stamp, or in a format that keeps stamps, nothing is shifted.
    if (_zero == INT64_MAX || _zero == AV_NOPTS_VALUE || !_zeroStart) {
        _zero = 0;
    }
    if (_headerAudio != nullptr) {
        AVStream* stream = avformat_new_stream(_context, nullptr);
        if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, _headerAudio) < 0) {
            fail("cannot add the audio stream", AVERROR(ENOMEM));
            return false;
        }
        // Cleared so that the output format picks its own tag for the codec.
        stream->codecpar->codec_tag = 0;
        stream->time_base = AVRational{_headerAudioTimeBase.num, _headerAudioTimeBase.den};
    }
    // Live outputs: do not hold one stream back for long waiting for another.
    _context->max_interleave_delta = 2000000;

    AVDictionary* options = nullptr;
    // Two-second segments with six in the list; a live output leaves the list open-ended.
    if (_format == "hls") {
        av_dict_set(&options, "hls_time", "2", 0);
        av_dict_set(&options, "hls_list_size", "6", 0);
        av_dict_set(&options, "hls_flags",
                    _live ? "delete_segments+append_list+omit_endlist" : "delete_segments+append_list", 0);
        av_dict_set(&options, "hls_segment_filename", hlsSegmentPattern(_config.url).c_str(), 0);
        const int stale = removeStaleSegments(recordingPath(_config.url));
        if (stale > 0) {
            QARN_INF("Muxer \"%s\": removed %d segment(s) that had left the list", _config.url.c_str(),
                     stale);
        }
    }
    // Configured options are set last, so they override the defaults above.
    for (const auto& entry : _config.options) {
        av_dict_set(&options, entry.first.c_str(), entry.second.c_str(), 0);
    }
    // A header write counts as I/O, so a peer that stopped reading ends it after 10 s.
    _ioSince = monotonicUs();
    result = avformat_write_header(_context, &options);
    _ioSince = 0;
    av_dict_free(&options);
    if (result < 0) {
        fail("cannot write the header", result);
        return false;
    }
    _headerWritten = true;
    countWritten();
    QARN_INF("Muxer \"%s\": writing %s with %zu video stream(s)%s", _config.url.c_str(), _format.c_str(),
             _slots.size(), _headerAudio != nullptr ? " and audio" : "");
    for (size_t i = 0; i < _slots.size(); ++i) {
        // Taken out first: a failing write closes the output, which empties the slots.
        std::vector<AVPacket*> waiting;
        // Once the output has failed, the remaining held packets are freed unwritten.
        waiting.swap(_slots[i].waiting);
        for (AVPacket* packet : waiting) {
            if (_context != nullptr) {
                if (_zeroStart) {
                    packet->pts = packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->pts - _zero;
                    packet->dts = packet->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : packet->dts - _zero;
                }
                write(packet, static_cast<int>(i), _slots[i].lastDts);
            }
            av_packet_free(&packet);
        }
    }
    // False when a write while flushing the held packets closed the output.
    return _context != nullptr;
}

bool OutputMuxer::write(AVPacket* packet, int streamIndex, int64_t& lastDts) {
    const bool video = streamIndex < static_cast<int>(_slots.size());
    // Video arriving after the output closed counts as dropped for not being open.
    if (_context == nullptr) {
        if (video) {
            dropOnThread(MuxerCounters::kNotOpen);
        }
        return false;
    }
    AVStream* stream = _context->streams[streamIndex];
    packet->stream_index = streamIndex;
    // The muxer may have changed the stream's time base in the header, so stamps are converted
    // here. Example: 90000 at 90 kHz becomes 1000 in a 1/1000 base.
    av_packet_rescale_ts(packet, kPipelineTimeBase, stream->time_base);
    if (packet->dts == AV_NOPTS_VALUE) {
        packet->dts = packet->pts;
    }
    // Every stream's time stamps must rise; a packet that runs back is not written.
    if (packet->dts == AV_NOPTS_VALUE || (lastDts != INT64_MIN && packet->dts <= lastDts)) {
        dropOnThread(MuxerCounters::kTimestamps);
        return false;
    }
    // Presentation is raised to decoding time, since a packet cannot be shown before it is
    // decoded.
    if (packet->pts != AV_NOPTS_VALUE && packet->pts < packet->dts) {
        packet->pts = packet->dts;
    }
    lastDts = packet->dts;
    _ioSince = monotonicUs();
    const int result = av_interleaved_write_frame(_context, packet);
    _ioSince = 0;
    if (result < 0) {
        ++_counters.errors;
        if (video) {
            dropOnThread(MuxerCounters::kWriteFailed);
        }
        // An interrupted write (a stalled peer) gives up the output at once; others after a run.
        if (result == AVERROR_EXIT || ++_writeErrorsInARow >= kMaxWriteErrorsInARow) {
            fail("cannot write", result);
        }
        return false;
    }
    // A success resets the error run, ends any writer drop stretch and counts the new bytes.
    _writeErrorsInARow = 0;
    endWriterEpisode();
    countWritten();
    return true;
}

bool OutputMuxer::finishOutput() {
    bool complete = true;
    // No trailer is written for an output whose header never went out.
    if (_headerWritten && _context != nullptr) {
        _ioSince = monotonicUs();
        int result = av_write_trailer(_context);
        // Closing flushes what is still buffered: its failure loses the end of the output as well.
        if (result >= 0 && _io != nullptr) {
            avio_flush(_io);
            result = _io->error;
            countWritten();
        }
        _ioSince = 0;
        if (result < 0) {
            QARN_WRN("Muxer \"%s\": cannot write the trailer: %s", _config.url.c_str(),
                     avError(result).c_str());
            ++_counters.errors;
            complete = false;
        }
    }
    // Closing the file can fail as well; it counts only if the trailer part succeeded and a header
    // was written.
    if (_io != nullptr) {
        const int result = avio_closep(&_io);
        if (result < 0 && complete && _headerWritten) {
            QARN_WRN("Muxer \"%s\": cannot write the trailer: %s", _config.url.c_str(),
                     avError(result).c_str());
            ++_counters.errors;
            complete = false;
        }
    }
    // Resets the per-output state and drops anything still queued.
    close();
    return complete;
}

void OutputMuxer::beginFinish() {
    {
        QarnLock lock(_mutex);
        // From here producers are refused as finished, and run() writes what is queued, then
        // stops. _finishingNow makes onInterrupt cancel an open in progress and keeps fail() from
        // logging.
        _finishing = true;
        _finishingNow = true;
    }
    _wake.notify_all();
}

// Waits for the muxer thread until the deadline, then makes the thread stop and joins it.
bool OutputMuxer::finish(int64_t deadlineUs) {
    beginFinish();
    {
        QarnUniqueLock lock(_mutex);
        while (!_threadDone) {
            const int64_t left = deadlineUs - monotonicUs();
            if (left <= 0) {
                break;
            }
            lock.waitFor(_wake, std::chrono::microseconds(left));
        }
        // Warned only once; a later call finds _abort set.
        if (!_threadDone && !_abort) {
            QARN_WRN("Muxer \"%s\": not done by the exit deadline; giving up its output",
                     _config.url.c_str());
        }
    }
    // Past the deadline every blocking open and write of the output returns.
    _abort = true;
    if (_thread.joinable()) {
        _thread.join();
    }
    bool complete;
    {
        QarnLock lock(_mutex);
        complete = _complete;
    }
    // Only file outputs report completeness.
    if (!_file) {
        return true;  // a stream's receiver may have gone: nothing is kept that could be incomplete
    }
    const uint64_t dropped = _counters.dropped.load();
    // Reported at most once, across repeated calls.
    if (dropped > 0 && !_reportedDrops) {
        QARN_WRN("Muxer \"%s\": %llu encoded packets were not written", _config.url.c_str(),
                 static_cast<unsigned long long>(dropped));
        _reportedDrops = true;
    }
    // A file is complete only when its trailer and close succeeded and the drop counter is still
    // zero.
    return complete && dropped == 0;
}
