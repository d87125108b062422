// One soft NVDEC parser. Packets are split into pictures by libavcodec's parser and decoded by a
// libavcodec decoder (one thread); the callbacks follow NVDEC: the sequence callback before the first
// picture of every new or changed sequence, the decode callback per picture in decode order, the display
// callback per picture in display order once more than ulMaxDisplayDelay pictures wait, and an
// end-of-stream packet flushes every waiting picture. Only one thread may parse at a time.
#ifndef QARN_SOFT_VIDEO_PARSER_H
#define QARN_SOFT_VIDEO_PARSER_H

#include <nvcuvid.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
class SoftVideoDecoder;

class SoftVideoParser {
public:
    static CUresult create(const CUVIDPARSERPARAMS& params, SoftVideoParser** out);
    ~SoftVideoParser();

    CUresult parse(const CUVIDSOURCEDATAPACKET* packet);

    // The parser whose decode callback runs on this thread, or null.
    static SoftVideoParser* current();
    // Called by a decoder from inside the decode callback: `decoder` decodes the current picture.
    void bind(SoftVideoDecoder* decoder, int index);
    // The decoder is going away.
    void forget(SoftVideoDecoder* decoder);

private:
    struct Pending {
        int index;
        int64_t timestamp;
        SoftVideoDecoder* decoder;
        bool delivered;
    };
    struct Waiting {
        int64_t token;
        AVFrame* frame;
    };

    explicit SoftVideoParser(const CUVIDPARSERPARAMS& params);
    CUresult handlePicture(const uint8_t* data, int size, int64_t pts);
    void collectFrames(std::vector<AVFrame*>* arrived);
    void enqueue(AVFrame* frame);
    void deliver(Pending& p, const AVFrame* frame);
    void displayFront();
    void displayDown(size_t keep);
    int takeSurface();
    void setSurfaceCount(int count);
    void flushDecoder();

    CUVIDPARSERPARAMS _params;
    AVCodecContext* _avctx = nullptr;
    AVCodecParserContext* _split = nullptr;
    AVPacket* _packet = nullptr;
    AVFrame* _frame = nullptr;
    std::vector<uint8_t> _input;  // the packet being parsed, padded for libavcodec

    bool _haveSequence = false;
    bool _failed = false;  // the sequence callback refused the current sequence
    int _progressive = 1;
    CUVIDEOFORMATEX _format;
    CUVIDPICPARAMS _picParams;

    int64_t _nextToken = 0;
    int64_t _currentToken = -1;                 // picture inside the decode callback
    std::map<int64_t, Pending> _pending;        // decoded pictures not yet displayed, by token
    std::map<int64_t, AVFrame*> _arrivedEarly;  // pictures that left libavcodec before their decode callback
    std::deque<Waiting> _display;               // display order
    std::vector<bool> _busy;                    // surface index holds a picture not yet displayed
    int _lastIndex = -1;
    int _fieldIndex = -1;  // index of a first field waiting for its second field
    int _fieldStructure = 0;
};

#endif
