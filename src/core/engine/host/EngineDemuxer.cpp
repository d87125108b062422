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
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof(text));
    return text;
}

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
    described.bitRate = static_cast<int32_t>(std::min<int64_t>(parameters->bit_rate, INT32_MAX));
    described.timeBase = QarnRational(stream->time_base.num, stream->time_base.den);
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
        QarnMediaStream::Video& video = described.video;
        video.videoCodec = qarnCodecFromAv(parameters->codec_id);
        video.pixelFormat = parameters->format;
        video.width = parameters->width;
        video.height = parameters->height;
        video.progressive = progressiveFromFieldOrder(parameters->field_order);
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

}  // namespace

EngineDemuxer::~EngineDemuxer() {
    av_packet_free(&_packet);
    av_bsf_free(&_filter);
    avformat_close_input(&_format);
}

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
        av_dict_set(&formatOptions, entry.first.c_str(), entry.second.c_str(), 0);
    }
    int result = avformat_open_input(&_format, path.c_str(), nullptr, &formatOptions);
    av_dict_free(&formatOptions);
    if (result < 0) {
        error = "cannot open " + path + ": " + avError(result);
        return false;
    }
    _format->flags |= AVFMT_FLAG_GENPTS;
    result = avformat_find_stream_info(_format, nullptr);
    if (result < 0) {
        error = "cannot read the streams of " + path + ": " + avError(result);
        return false;
    }
    _streamIndex = av_find_best_stream(_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (_streamIndex < 0) {
        error = "no video stream in " + path;
        return false;
    }
    if (options.audio) {
        _audioIndex = av_find_best_stream(_format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
    const AVStream* stream = _format->streams[_streamIndex];
    const AVRational rate = stream->avg_frame_rate.num != 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        _frameDuration = av_rescale_q(1, AVRational{rate.den, rate.num}, stream->time_base);
    }

    const char* filterName = nullptr;
    if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
        filterName = "h264_mp4toannexb";
    } else if (stream->codecpar->codec_id == AV_CODEC_ID_HEVC) {
        filterName = "hevc_mp4toannexb";
    }
    if (filterName != nullptr) {
        // The filter passes streams that are Annex B already through unchanged.
        const AVBitStreamFilter* filter = av_bsf_get_by_name(filterName);
        if (filter == nullptr || av_bsf_alloc(filter, &_filter) < 0 ||
            avcodec_parameters_copy(_filter->par_in, stream->codecpar) < 0) {
            error = std::string("cannot set up ") + filterName;
            return false;
        }
        _filter->time_base_in = stream->time_base;
        result = av_bsf_init(_filter);
        if (result < 0) {
            error = std::string("cannot set up ") + filterName + ": " + avError(result);
            return false;
        }
    }
    _packet = av_packet_alloc();
    if (_packet == nullptr) {
        error = "out of memory";
        return false;
    }
    return true;
}

VelkProcessorInput EngineDemuxer::describe() const {
    VelkProcessorInput input;
    input.info.url = _format->url != nullptr ? _format->url : "";
    input.info.formatName = _format->iformat->name;
    input.info.duration = _format->duration > 0 ? static_cast<uint64_t>(_format->duration) : 0;
    input.info.bitRate = _format->bit_rate > 0 ? static_cast<uint64_t>(_format->bit_rate) : 0;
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
    if (packet.kind == Kind::Audio) {
        av_packet_unref(source);
        return;
    }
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
    av_packet_unref(source);
}

bool EngineDemuxer::receiveFiltered(Packet& packet, bool synthesizeTimestamps, std::string& error,
                                    bool& got) {
    got = false;
    const int result = av_bsf_receive_packet(_filter, _packet);
    if (result == 0) {
        _packet->stream_index = _streamIndex;  // only video goes through the filter
        take(_packet, packet, synthesizeTimestamps);
        got = true;
        return true;
    }
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return true;
    }
    error = "bitstream filter failed: " + avError(result);
    return false;
}

EngineDemuxer::Result EngineDemuxer::read(Packet& packet, bool synthesizeTimestamps, std::string& error) {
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
        if (_inputDone) {
            return Result::End;
        }
        const int result = av_read_frame(_format, _packet);
        if (result == AVERROR_EOF) {
            _inputDone = true;
            if (_filter != nullptr) {
                av_bsf_send_packet(_filter, nullptr);  // drain what the filter holds
            }
            continue;
        }
        if (result == AVERROR_INVALIDDATA) {
            error = "damaged input: " + avError(result);
            return Result::Damaged;
        }
        if (result < 0) {
            error = "cannot read the input: " + avError(result);
            return Result::Failed;
        }
        _bytesRead += static_cast<uint64_t>(_packet->size);
        if (_packet->stream_index == _audioIndex) {
            take(_packet, packet, synthesizeTimestamps);
            return Result::Packet;
        }
        if (_packet->stream_index != _streamIndex) {
            av_packet_unref(_packet);
            continue;
        }
        if (_filter == nullptr) {
            take(_packet, packet, synthesizeTimestamps);
            return Result::Packet;
        }
        const int sent = av_bsf_send_packet(_filter, _packet);
        if (sent < 0) {
            av_packet_unref(_packet);
            error = "bitstream filter failed: " + avError(sent);
            return Result::Failed;
        }
    }
}
