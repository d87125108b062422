/*
 * Opens a media input with libavformat, picks one video stream (and, if asked, an audio stream of
 * the same program), and hands out its packets one at a time. open must succeed before read,
 * describe or the audio accessors are used. read takes packets in order from a held packet, then
 * the bitstream filter's output, then the input, and passes each through take. take copies a
 * packet out, fills in missing time stamps, and splits a packet in which another codec starts.
 * setUpFilter rebuilds the Annex B filter and the size parser whenever the video codec changes.
 * followVideo and followAudio tell the reader when the stream's description has changed.
 */
#include "EngineDemuxer.h"

#include <algorithm>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "QarnVideoCodec.h"

namespace {

std::string avError(int code) {
    // Zero-filled so the text is terminated even if av_strerror writes nothing.
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Codecs outside the list, audio included, map to QarnVideoCodec_Other.
int qarnCodecFromAv(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MPEG1VIDEO:
            return QarnVideoCodec_MPEG1;
        case AV_CODEC_ID_MPEG2VIDEO:
            return QarnVideoCodec_MPEG2;
        case AV_CODEC_ID_MPEG4:
            return QarnVideoCodec_MPEG4;
        case AV_CODEC_ID_H264:
            return QarnVideoCodec_H264;
        case AV_CODEC_ID_HEVC:
            return QarnVideoCodec_HEVC;
        case AV_CODEC_ID_VC1:
            return QarnVideoCodec_VC1;
        case AV_CODEC_ID_MJPEG:
            return QarnVideoCodec_JPEG;
        case AV_CODEC_ID_VP8:
            return QarnVideoCodec_VP8;
        case AV_CODEC_ID_VP9:
            return QarnVideoCodec_VP9;
        case AV_CODEC_ID_AV1:
            return QarnVideoCodec_AV1;
        default:
            return QarnVideoCodec_Other;
    }
}

// The result has three states: 1 for progressive, 0 for any interlaced order, and -1 for an
// unknown or unset order.
int progressiveFromFieldOrder(AVFieldOrder order) {
    switch (order) {
        case AV_FIELD_PROGRESSIVE:
            return 1;
        case AV_FIELD_TT:
        case AV_FIELD_BB:
        case AV_FIELD_TB:
        case AV_FIELD_BT:
            return 0;
        default:
            return -1;
    }
}

QarnMediaStream describeStream(const AVStream* stream) {
    const AVCodecParameters* parameters = stream->codecpar;
    QarnMediaStream described;
    described.mediaType = parameters->codec_type;  // AVMEDIA_TYPE_VIDEO is 0, as the engine expects
    described.index = stream->index;
    // bit_rate is 64-bit and clamped to fit. For example, 5000000000 becomes INT32_MAX.
    described.bitRate = static_cast<int32_t>(std::min<int64_t>(parameters->bit_rate, INT32_MAX));
    described.timeBase = QarnRational(stream->time_base.num, stream->time_base.den);
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
        QarnMediaStream::Video& video = described.video;
        video.videoCodec = qarnCodecFromAv(parameters->codec_id);
        video.pixelFormat = parameters->format;
        video.width = parameters->width;
        video.height = parameters->height;
        video.progressive = progressiveFromFieldOrder(parameters->field_order);
        // The average rate is used when known, otherwise the base rate. The same choice is made
        // for _frameDuration in open.
        const AVRational rate =
            stream->avg_frame_rate.num != 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        video.frameRate = QarnRational(rate.num, rate.den);
        video.sampleAspectRatio =
            QarnRational(parameters->sample_aspect_ratio.num, parameters->sample_aspect_ratio.den);
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
        described.audio.sampleFormat = parameters->format;
        described.audio.sampleRate = parameters->sample_rate;
        described.audio.channels = parameters->ch_layout.nb_channels;
    }
    return described;
}

// Where in an Annex B packet a NAL unit of another codec starts, told by units that H.264 and HEVC cannot
// mistake for each other: HEVC's access unit delimiter or video parameter set (in H.264 a NAL type 0, or
// an SEI with a reference flag, neither of which exists) in H.264, and H.264's access unit delimiter (its
// second byte has HEVC's forbidden temporal id 0) or sequence parameter set (unspecified in HEVC) in HEVC.
// A PMT that announces another codec on the same PID does not change the stream's codec in libavformat,
// and its parser may cut the first units of the new codec onto the last picture of the old one: the bytes
// tell. Returns the size when there is none.
size_t foreignUnitAt(const uint8_t* data, size_t size, AVCodecID current, AVCodecID& foreign) {
    // Each hit needs the three start-code bytes plus two header bytes, hence at + 4 < size.
    for (size_t at = 0; at + 4 < size; ++at) {
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) {
            continue;
        }
        const uint8_t first = data[at + 3];
        const uint8_t second = data[at + 4];
        // For 00 00 00 01 40 01 found at at = 1, data[0] is 0, so the unit is reported from 0, and
        // the whole start code leaves with the new codec.
        const size_t start = at > 0 && data[at - 1] == 0 ? at - 1 : at;  // a four-byte start code
        if (current == AV_CODEC_ID_H264 && (first == 0x46 || first == 0x40) && second == 0x01) {
            foreign = AV_CODEC_ID_HEVC;
            return start;
        }
        if (current == AV_CODEC_ID_HEVC &&
            ((first == 0x09 && (second & 0x07) == 0) || ((first & 0x9f) == 0x07 && (first & 0x60) != 0))) {
            foreign = AV_CODEC_ID_H264;
            return start;
        }
        // Skips the rest of the start code just matched. With the loop's increment, the scan
        // resumes three bytes on.
        at += 2;
    }
    return size;
}

}  // namespace

EngineDemuxer::~EngineDemuxer() {
    if (_sizeParser != nullptr) {
        av_parser_close(_sizeParser);
    }
    avcodec_free_context(&_sizeParserContext);
    av_packet_free(&_packet);
    av_bsf_free(&_filter);
    avformat_close_input(&_format);
}

// libavformat calls this during blocking I/O, and a nonzero answer aborts that I/O. An empty
// _interrupt never interrupts. The context keeps this pointer, so the demuxer must stay at its
// address while _format is open.
int EngineDemuxer::onInterrupt(void* opaque) {
    const EngineDemuxer* demuxer = static_cast<const EngineDemuxer*>(opaque);
    return demuxer->_interrupt && demuxer->_interrupt() ? 1 : 0;
}

bool EngineDemuxer::open(const std::string& path, const Options& options, std::string& error) {
    _interrupt = options.interrupt;
    _format = avformat_alloc_context();
    if (_format == nullptr) {
        error = "out of memory";
        return false;
    }
    _format->interrupt_callback.callback = &EngineDemuxer::onInterrupt;
    _format->interrupt_callback.opaque = this;
    AVDictionary* formatOptions = nullptr;
    for (const auto& entry : options.format) {
        // Entries libavformat does not use remain in the dictionary and are freed just below.
        av_dict_set(&formatOptions, entry.first.c_str(), entry.second.c_str(), 0);
    }
    int result = avformat_open_input(&_format, path.c_str(), nullptr, &formatOptions);
    av_dict_free(&formatOptions);
    if (result < 0) {
        error = "cannot open " + path + ": " + avError(result);
        return false;
    }
    // GENPTS has libavformat generate missing presentation stamps where it can. It is set before
    // stream probing and reading.
    _format->flags |= AVFMT_FLAG_GENPTS;
    result = avformat_find_stream_info(_format, nullptr);
    if (result < 0) {
        error = "cannot read the streams of " + path + ": " + avError(result);
        return false;
    }
    // Within a program when one is named; audio then comes from the video's program (any stream of a
    // program relates a search to it), so that a multi-program stream never mixes two channels.
    int related = -1;
    if (options.program >= 0) {
        for (unsigned i = 0; i < _format->nb_programs && related < 0; ++i) {
            const AVProgram* program = _format->programs[i];
            // The first stream of the first program with a matching id is enough.
            // av_find_best_stream then only considers streams of that program. For example,
            // program 3 listing streams 4 and 5 gives related = 4.
            if (program->id == options.program && program->nb_stream_indexes > 0) {
                related = static_cast<int>(program->stream_index[0]);
            }
        }
        if (related < 0) {
            error = "no program " + std::to_string(options.program) + " in " + path;
            return false;
        }
    }
    _streamIndex = av_find_best_stream(_format, AVMEDIA_TYPE_VIDEO, -1, related, nullptr, 0);
    if (_streamIndex < 0) {
        error = options.program >= 0
                    ? "no video stream in program " + std::to_string(options.program) + " of " + path
                    : "no video stream in " + path;
        return false;
    }
    if (options.audio) {
        // Relating the search to the chosen video stream keeps the audio in the video's program.
        _audioIndex = av_find_best_stream(_format, AVMEDIA_TYPE_AUDIO, -1, _streamIndex, nullptr, 0);
        if (_audioIndex >= 0) {
            const AVCodecParameters* audio = _format->streams[_audioIndex]->codecpar;
            _audioCodecId = audio->codec_id;
            _audioSampleRate = audio->sample_rate;
            // Recorded so that followAudio can later tell when these parameters change.
            _audioChannels = audio->ch_layout.nb_channels;
        }
    }
    const AVStream* stream = _format->streams[_streamIndex];
    const AVRational rate = stream->avg_frame_rate.num != 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        // One frame in the stream's time base. For example, 25/1 fps with a 1/90000 time base
        // gives av_rescale_q(1, 1/25, 1/90000) = 3600. With no usable rate, _frameDuration keeps
        // its prior value.
        _frameDuration = av_rescale_q(1, AVRational{rate.den, rate.num}, stream->time_base);
    }
    if (!setUpFilter(error)) {
        return false;
    }
    _packet = av_packet_alloc();
    if (_packet == nullptr) {
        error = "out of memory";
        return false;
    }
    return true;
}

bool EngineDemuxer::setUpFilter(std::string& error) {
    // Called from open and again after each codec change. It first drops the previous filter and
    // size parser, so repeated calls do not leak them.
    const AVStream* stream = _format->streams[_streamIndex];
    av_bsf_free(&_filter);
    if (_sizeParser != nullptr) {
        av_parser_close(_sizeParser);
        _sizeParser = nullptr;
    }
    avcodec_free_context(&_sizeParserContext);
    // Recording the codec here is what stops read's codec-change check from firing again for the
    // same codec.
    _videoCodecId = stream->codecpar->codec_id;
    if (stream->codecpar->width <= 0 || stream->codecpar->height <= 0) {
        // The size was not found while opening (no key picture in the probe): the packets' parameter
        // sets tell it.
        _sizeParser = av_parser_init(stream->codecpar->codec_id);
        if (_sizeParser != nullptr) {
            _sizeParser->flags |= PARSER_FLAG_COMPLETE_FRAMES;  // one packet is one picture
        }
        // The parser needs a codec context to write into. When either of them cannot be created,
        // followVideo does nothing.
        _sizeParserContext = avcodec_alloc_context3(nullptr);
        if (_sizeParserContext != nullptr) {
            _sizeParserContext->codec_type = AVMEDIA_TYPE_VIDEO;
            _sizeParserContext->codec_id = stream->codecpar->codec_id;
        }
    }
    const char* filterName = nullptr;
    if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
        filterName = "h264_mp4toannexb";
    } else if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
        filterName = "hevc_mp4toannexb";
    }
    if (filterName == nullptr) {
        // Other codecs get no filter. _filter stays null, and read passes their packets straight
        // to take.
        return true;
    }
    // The filter passes streams that are Annex B already through unchanged.
    const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
    if (filter == nullptr || av_bsf_alloc(filter, &_filter) < 0 ||
        avcodec_parameters_copy(_filter->par_in, stream->codecpar) < 0) {
        error = std::string("cannot set up ") + filterName;
        return false;
    }
    // The filter's output packets keep this time base, which take reads from the stream again.
    _filter->time_base_in = stream->time_base;
    const int result = av_bsf_init(_filter);
    if (result < 0) {
        error = std::string("cannot set up ") + filterName + ": " + avError(result);
        return false;
    }
    return true;
}

bool EngineDemuxer::followVideo(const std::vector<uint8_t>& bytes) {
    AVCodecParameters* parameters = _format->streams[_streamIndex]->codecpar;
    // Returns false unless the size is still unknown and a parser exists. Because the parser is
    // closed after success, it reports true at most once per codec.
    if (_sizeParser == nullptr || _sizeParserContext == nullptr || parameters->width > 0 || bytes.empty()) {
        return false;
    }
    uint8_t* out = nullptr;
    int outSize = 0;
    // libavcodec's parsers read a little past the end of what they are given.
    std::vector<uint8_t> padded(bytes);
    padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const uint8_t* data = padded.data();
    int size = static_cast<int>(bytes.size());
    while (size > 0) {
        const int used = av_parser_parse2(_sizeParser, _sizeParserContext, &out, &outSize, data, size,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        // A parser that consumes nothing would otherwise loop forever.
        if (used <= 0) {
            break;
        }
        data += used;
        size -= used;
    }
    // Some parsers report the size on themselves and others on the codec context, so both are
    // checked.
    const int width = _sizeParser->width > 0 ? _sizeParser->width : _sizeParserContext->width;
    const int height = _sizeParser->height > 0 ? _sizeParser->height : _sizeParserContext->height;
    if (width <= 0 || height <= 0) {
        return false;
    }
    // Written into the stream's parameters so that describe reports the size from now on.
    parameters->width = width;
    parameters->height = height;
    av_parser_close(_sizeParser);
    _sizeParser = nullptr;
    avcodec_free_context(&_sizeParserContext);
    return true;
}

bool EngineDemuxer::followAudio() {
    // Only called for audio packets, so _audioIndex is valid here. It returns true when the codec,
    // sample rate or channel count differs from the last values seen, and records the new ones.
    const AVCodecParameters* audio = _format->streams[_audioIndex]->codecpar;
    if (audio->codec_id == _audioCodecId && audio->sample_rate == _audioSampleRate &&
        audio->ch_layout.nb_channels == _audioChannels) {
        return false;
    }
    _audioCodecId = audio->codec_id;
    _audioSampleRate = audio->sample_rate;
    _audioChannels = audio->ch_layout.nb_channels;
    return true;
}

uint64_t EngineDemuxer::bytesReceived() const {
    // Some inputs have no I/O context, and a negative count is reported as 0. This counts bytes
    // read from the I/O layer, unlike _bytesRead, which sums packet sizes.
    if (_format == nullptr || _format->pb == nullptr || _format->pb->bytes_read < 0) {
        return 0;
    }
    return static_cast<uint64_t>(_format->pb->bytes_read);
}

VelkProcessorInput EngineDemuxer::describe() const {
    VelkProcessorInput input;
    input.info.url = _format->url != nullptr ? _format->url : "";
    input.info.formatName = _format->iformat->name;
    // Values of 0 or below, such as AV_NOPTS_VALUE, are reported as 0.
    input.info.duration = _format->duration > 0 ? static_cast<uint64_t>(_format->duration) : 0;
    input.info.bitRate = _format->bit_rate > 0 ? static_cast<uint64_t>(_format->bit_rate) : 0;
    // Every stream of the input is listed, while input.stream describes only the selected video
    // stream.
    for (unsigned i = 0; i < _format->nb_streams; ++i) {
        input.info.streams.push_back(describeStream(_format->streams[i]));
    }
    input.startTime = _format->start_time;
    input.stream = describeStream(_format->streams[_streamIndex]);
    return input;
}

const AVCodecParameters* EngineDemuxer::audioParameters() const {
    return _audioIndex < 0 ? nullptr : _format->streams[_audioIndex]->codecpar;
}

QarnRational EngineDemuxer::audioTimeBase() const {
    if (_audioIndex < 0) {
        return QarnRational();
    }
    const AVRational timeBase = _format->streams[_audioIndex]->time_base;
    return QarnRational(timeBase.num, timeBase.den);
}

// The caller's AVPacket is always unreferenced before return, so source can be reused for the next
// read.
void EngineDemuxer::take(AVPacket* source, Packet& packet, bool synthesizeTimestamps) {
    const AVRational timeBase = _format->streams[source->stream_index]->time_base;
    packet.kind = source->stream_index == _audioIndex ? Kind::Audio : Kind::Video;
    packet.timeBase = QarnRational(timeBase.num, timeBase.den);
    packet.duration = source->duration;
    packet.corrupt = (source->flags & AV_PKT_FLAG_CORRUPT) != 0;
    packet.data.assign(source->data, source->data + source->size);
    packet.pts = source->pts;  // AV_NOPTS_VALUE is INT64_MIN, the engine's "no time stamp"
    packet.dts = source->dts;
    packet.keyFrame = (source->flags & AV_PKT_FLAG_KEY) != 0;
    packet.described = false;
    if (packet.kind == Kind::Audio) {
        packet.described = followAudio();
        av_packet_unref(source);
        return;
    }
    // Filling order: take dts if present; otherwise take 0 for the first stamp, or the last stamp
    // plus one frame. With the last stamp at 90000 and _frameDuration at 3600, the new pts is
    // 93600.
    if (synthesizeTimestamps && packet.pts == AV_NOPTS_VALUE) {
        if (packet.dts != AV_NOPTS_VALUE) {
            packet.pts = packet.dts;
        } else {
            packet.pts = _lastTimestamp == INT64_MIN ? 0 : _lastTimestamp + _frameDuration;
        }
    }
    if (packet.pts != AV_NOPTS_VALUE) {
        _lastTimestamp = packet.pts;
    }
    // Scanned against _videoCodecId, the codec the filter and parser were set up for.
    AVCodecID foreign = AV_CODEC_ID_NONE;
    const size_t switchAt =
        foreignUnitAt(packet.data.data(), packet.data.size(), static_cast<AVCodecID>(_videoCodecId), foreign);
    if (switchAt < packet.data.size()) {
        // The new codec's first access unit starts with its parameter sets: the decoder may start there.
        // What comes before it is the old codec's last picture.
        _held.reset(new Packet(packet));
        _held->data.erase(_held->data.begin(), _held->data.begin() + static_cast<std::ptrdiff_t>(switchAt));
        _held->keyFrame = true;
        _held->described = true;
        packet.data.resize(switchAt);
        if (switchAt > 0) {
            // When the packet's pts is 90000 and _frameDuration is 3600, the held part gets pts =
            // dts = 93600. When switchAt is 0, the held copy keeps the packet's own stamps.
            _held->pts = _held->dts = packet.pts == INT64_MIN ? INT64_MIN : packet.pts + _frameDuration;
            _lastTimestamp = _held->pts;
        }
        // libavformat keeps reporting the old codec, so the parameters are switched here by hand.
        // The width and height are cleared, which makes setUpFilter create a size parser for the
        // new codec.
        AVCodecParameters* parameters = _format->streams[_streamIndex]->codecpar;
        parameters->codec_id = foreign;
        parameters->width = 0;
        parameters->height = 0;
        std::string ignored;
        setUpFilter(ignored);
        followVideo(_held->data);
        // The whole packet belongs to the new codec, so it is returned at once in place of an
        // empty old-codec part.
        if (switchAt == 0) {
            packet = std::move(*_held);
            _held.reset();
            av_packet_unref(source);
            return;
        }
    }
    // A pending description from read's codec switch makes this packet described without asking
    // the parser.
    packet.described = _describedPending || followVideo(packet.data);
    _describedPending = false;
    av_packet_unref(source);
}

bool EngineDemuxer::receiveFiltered(Packet& packet, bool synthesizeTimestamps, std::string& error,
                                    bool& got) {
    // got reports whether packet was filled. The return value only reports failure.
    got = false;
    const int result = av_bsf_receive_packet(_filter, _packet);
    if (result == 0) {
        _packet->stream_index = _streamIndex;  // only video goes through the filter
        take(_packet, packet, synthesizeTimestamps);
        got = true;
        return true;
    }
    // EAGAIN means the filter needs more input. EOF means the drain after the input's end is
    // complete. Neither is an error.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return true;
    }
    error = "bitstream filter failed: " + avError(result);
    return false;
}

EngineDemuxer::Result EngineDemuxer::read(Packet& packet, bool synthesizeTimestamps, std::string& error) {
    // The new-codec part of a split packet comes straight after the old codec's last picture.
    if (_held) {
        packet = std::move(*_held);
        _held.reset();
        return Result::Packet;
    }
    for (;;) {
        if (_filter != nullptr) {
            bool got = false;
            if (!receiveFiltered(packet, synthesizeTimestamps, error, got)) {
                return Result::Failed;
            }
            if (got) {
                return Result::Packet;
            }
        }
        // After EOF the filter has been drained by the receive above, so nothing more can come.
        if (_inputDone) {
            return Result::End;
        }
        const int result = av_read_frame(_format, _packet);
        if (result == AVERROR_EOF) {
            _inputDone = true;
            if (_filter != nullptr) {
                // A null packet starts the drain. The loop's next pass receives what the filter
                // still holds until it answers EOF.
                av_bsf_send_packet(_filter, nullptr);  // drain what the filter holds
            }
            continue;
        }
        // Damaged input gets its own result, apart from other read errors.
        if (result == AVERROR_INVALIDDATA) {
            error = "damaged input: " + avError(result);
            return Result::Damaged;
        }
        if (result < 0) {
            error = "cannot read the input: " + avError(result);
            return Result::Failed;
        }
        _bytesRead += static_cast<uint64_t>(_packet->size);
        // Audio never passes through the filter.
        if (_packet->stream_index == _audioIndex) {
            take(_packet, packet, synthesizeTimestamps);
            return Result::Packet;
        }
        // Packets of streams that were not chosen are dropped.
        if (_packet->stream_index != _streamIndex) {
            av_packet_unref(_packet);
            continue;
        }
        if (_format->streams[_streamIndex]->codecpar->codec_id != _videoCodecId) {
            // Another codec on the same stream (a new programme on the same PID): its own filter and
            // parser, and the next packet tells the reader.
            if (!setUpFilter(error)) {
                av_packet_unref(_packet);
                return Result::Failed;
            }
            _describedPending = true;
        }
        if (_filter == nullptr) {
            take(_packet, packet, synthesizeTimestamps);
            return Result::Packet;
        }
        // On success the filter takes the packet's data, and the loop goes back to receive its
        // output.
        const int sent = av_bsf_send_packet(_filter, _packet);
        if (sent < 0) {
            av_packet_unref(_packet);
            error = "bitstream filter failed: " + avError(sent);
            return Result::Failed;
        }
    }
}
