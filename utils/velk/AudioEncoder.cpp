/*
 * Turns PCM frames from any source into encoded packets on one continuous count of output samples.
 * push() converts each frame with a cached resampler and places it against _fifoEnd using its 90
 * kHz stamp. It pads gaps with silence, trims overlaps and writes the result into a planar float
 * fifo. encodeReady() cuts that fifo into encoder-sized frames stamped by sample position, and the
 * handler gets each packet in 1/90000. open() must succeed first: until it does, _fifo is null,
 * and push() and fillTo() do nothing.
 */
#include "AudioEncoder.h"

#include <qarn/QarnLogger.h>

#include <algorithm>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {
// Drift of the sources' stamps against the samples counted that is let pass: a little more than an
// AAC frame at 48 kHz. Beyond it, silence fills a gap and an overlap is cut.
constexpr int64_t kToleranceUs = 30000;
}  // namespace

AudioEncoder::AudioEncoder(const VelkAudioEncoding& encoding, PacketHandler handler)
    : _encoding(encoding), _handler(std::move(handler)) {}

AudioEncoder::~AudioEncoder() {
    avcodec_free_context(&_context);
    avcodec_parameters_free(&_parameters);
    swr_free(&_resampler);
    if (_fifo != nullptr) {
        av_audio_fifo_free(_fifo);
    }
    av_frame_free(&_frame);
    av_packet_free(&_packet);
}

bool AudioEncoder::open(std::string& error) {
    const AVCodec* codec = avcodec_find_encoder_by_name(_encoding.codec.c_str());
    if (codec == nullptr) {
        error = "no " + _encoding.codec + " encoder";
        return false;
    }
    _context = avcodec_alloc_context3(codec);
    _parameters = avcodec_parameters_alloc();
    _frame = av_frame_alloc();
    _packet = av_packet_alloc();
    if (_context == nullptr || _parameters == nullptr || _frame == nullptr || _packet == nullptr) {
        error = "out of memory";
        return false;
    }
    _context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    _context->sample_rate = _encoding.sampleRate;
    _context->bit_rate = _encoding.bitrate;
    // With the time base at one over the sample rate, a frame's pts is simply the index of its
    // first sample, which encodeReady() relies on.
    _context->time_base = AVRational{1, _encoding.sampleRate};
    av_channel_layout_default(&_context->ch_layout, _encoding.channels);
    // Muxers that want the codec's configuration up front (HLS in MP4, FLV) find it in the
    // parameters; MPEG-TS carries it in every frame's header anyway.
    _context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int result = avcodec_open2(_context, codec, nullptr);
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(result, text, sizeof(text));
        error = std::string("cannot open the encoder: ") + text;
        return false;
    }
    avcodec_parameters_from_context(_parameters, _context);
    // Four encoder frames is only the starting room; av_audio_fifo_write grows the fifo when more
    // is written.
    _fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, _encoding.channels, _context->frame_size * 4);
    if (_fifo == nullptr) {
        error = "out of memory";
        return false;
    }
    return true;
}

// Keeps the resampler while format, rate and channel count match the last frame. Otherwise it
// rebuilds it to produce the encoder's layout, planar float and configured rate, and a layout of
// unspecified order gets the default layout for its channel count. On false no resampler is left,
// so push() drops the frame.
bool AudioEncoder::resamplerFor(const AVFrame& frame) {
    if (_resampler != nullptr && _resamplerFormat == frame.format && _resamplerRate == frame.sample_rate &&
        _resamplerChannels == frame.ch_layout.nb_channels) {
        return true;
    }
    swr_free(&_resampler);
    AVChannelLayout in = frame.ch_layout;
    AVChannelLayout defaulted;
    if (in.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&defaulted, in.nb_channels);
        in = defaulted;
    }
    if (swr_alloc_set_opts2(&_resampler, &_context->ch_layout, AV_SAMPLE_FMT_FLTP, _encoding.sampleRate, &in,
                            static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0 ||
        swr_init(_resampler) < 0) {
        swr_free(&_resampler);
        return false;
    }
    _resamplerFormat = frame.format;
    _resamplerRate = frame.sample_rate;
    _resamplerChannels = frame.ch_layout.nb_channels;
    return true;
}

// Writes zeros in pieces of at most one encoder frame, from one zero buffer shared by every plane,
// and encodes after each piece. For example, 2000 samples with a frame size of 1024 go in as 1024,
// then 976.
void AudioEncoder::appendSilence(int64_t samples) {
    const int chunk = _context->frame_size;
    std::vector<float> zeros(static_cast<size_t>(chunk), 0.0f);
    std::vector<void*> planes(static_cast<size_t>(_encoding.channels), zeros.data());
    while (samples > 0) {
        const int now = static_cast<int>(std::min<int64_t>(samples, chunk));
        av_audio_fifo_write(_fifo, planes.data(), now);
        samples -= now;
        _fifoEnd += now;
        encodeReady(false);
    }
}

void AudioEncoder::push(const AVFrame& frame, int64_t pts) {
    if (_fifo == nullptr || frame.nb_samples <= 0 || !resamplerFor(frame)) {
        return;
    }
    const int rate = _encoding.sampleRate;
    // At 48 kHz the tolerance is 30000 × 48000 / 1000000 = 1440 samples. With _fifoEnd at 46000, a
    // frame stamped 90000 (sample 48000) lies past 47440, so 2000 samples of silence go first. The
    // first stamped frame just sets _fifoEnd to its own position.
    if (pts != INT64_MIN) {
        const int64_t at = av_rescale(pts, rate, 90000);
        const int64_t tolerance = kToleranceUs * rate / 1000000;
        if (!_started) {
            _started = true;
            _fifoEnd = at;
        } else if (at > _fifoEnd + tolerance) {
            appendSilence(at - _fifoEnd);
        } else if (at + frame.nb_samples < _fifoEnd - tolerance) {
            return;  // wholly before what was already encoded
        }
    } else if (!_started) {
        return;  // nowhere to place it
    }
    // The bound includes samples the resampler still holds, so the buffer is sized for it and
    // channel c's plane starts c × room floats in.
    const int room = swr_get_out_samples(_resampler, frame.nb_samples);
    if (room <= 0) {
        return;
    }
    std::vector<float> out(static_cast<size_t>(room) * static_cast<size_t>(_encoding.channels));
    std::vector<uint8_t*> planes(static_cast<size_t>(_encoding.channels));
    for (int c = 0; c < _encoding.channels; ++c) {
        planes[static_cast<size_t>(c)] =
            reinterpret_cast<uint8_t*>(out.data() + static_cast<size_t>(c) * room);
    }
    const int got = swr_convert(_resampler, planes.data(), room,
                                const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    if (got <= 0) {
        return;
    }
    // The check uses _fifoEnd after any silence was added. With _fifoEnd at 46000 and a frame at
    // sample 44000, the first 2000 converted samples are cut, so a frame of 1024 is dropped whole.
    int skip = 0;
    if (pts != INT64_MIN) {
        // An overlap with what is already placed is cut from the front.
        const int64_t at = av_rescale(pts, rate, 90000);
        if (at < _fifoEnd - kToleranceUs * rate / 1000000) {
            skip = static_cast<int>(std::min<int64_t>(_fifoEnd - at, got));
        }
    }
    if (skip >= got) {
        return;
    }
    for (auto& plane : planes) {
        plane += static_cast<size_t>(skip) * sizeof(float);
    }
    av_audio_fifo_write(_fifo, reinterpret_cast<void**>(planes.data()), got - skip);
    _fifoEnd += got - skip;
    encodeReady(false);
}

// Unlike push(), this fills any forward gap exactly, with no tolerance, and never cuts; a stamp at
// or behind _fifoEnd adds nothing.
void AudioEncoder::fillTo(int64_t pts) {
    if (_fifo == nullptr || pts == INT64_MIN) {
        return;
    }
    const int64_t at = av_rescale(pts, _encoding.sampleRate, 90000);
    if (!_started) {
        _started = true;
        _fifoEnd = at;
        return;
    }
    if (at > _fifoEnd) {
        appendSilence(at - _fifoEnd);
    }
}

// Sends a frame while the fifo holds at least frame_size samples, and with flush also the partial
// rest. The frame is unreferenced each pass, so it gets a fresh buffer every time; a failed
// allocation or send ends the loop.
void AudioEncoder::encodeReady(bool flush) {
    const int frameSize = _context->frame_size;
    while (av_audio_fifo_size(_fifo) >= frameSize || (flush && av_audio_fifo_size(_fifo) > 0)) {
        const int take = std::min(frameSize, av_audio_fifo_size(_fifo));
        av_frame_unref(_frame);
        _frame->nb_samples = take;
        _frame->format = AV_SAMPLE_FMT_FLTP;
        _frame->sample_rate = _encoding.sampleRate;
        av_channel_layout_copy(&_frame->ch_layout, &_context->ch_layout);
        if (av_frame_get_buffer(_frame, 0) < 0) {
            return;
        }
        av_audio_fifo_read(_fifo, reinterpret_cast<void**>(_frame->extended_data), take);
        // The stamp is the first sample of the chunk just read: with _fifoEnd 5000 and 2048 queued
        // before a 1024 read, it is 5000 − 1024 − 1024 = 2952.
        _frame->pts = _fifoEnd - av_audio_fifo_size(_fifo) - take;
        if (avcodec_send_frame(_context, _frame) < 0) {
            return;
        }
        while (avcodec_receive_packet(_context, _packet) >= 0) {
            EngineDemuxer::Packet out;
            out.kind = EngineDemuxer::Kind::Audio;
            out.data.assign(_packet->data, _packet->data + _packet->size);
            const AVRational from = _context->time_base;
            const AVRational to = {1, 90000};
            // Sample stamps go from one over the sample rate to 1/90000, so sample 48000 at 48 kHz
            // becomes 90000; a missing dts takes the pts.
            out.pts = _packet->pts == AV_NOPTS_VALUE ? INT64_MIN : av_rescale_q(_packet->pts, from, to);
            out.dts = _packet->dts == AV_NOPTS_VALUE ? out.pts : av_rescale_q(_packet->dts, from, to);
            out.duration = av_rescale_q(_packet->duration, from, to);
            out.timeBase = QarnRational(1, 90000);
            out.keyFrame = true;
            av_packet_unref(_packet);
            _handler(out);
        }
    }
}
