// What both builds' decoders do alike with a new sequence: the "Video Input Information" log line and the
// capability checks against NVDEC (codec, size, macroblock count), which end the process (status 17) on
// a refusal. `file` and `line` are the caller's, so that the lines name the decoder's source.
#pragma once

#include <cuda.h>
#include <nvcuvid.h>

#include <string>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

void qarnLogVideoInputInformation(const std::string& processorId, const CUVIDEOFORMAT* pVideoFormat,
                                  const char* file, int line);

// Queries NVDEC (pushing the context around the query) and refuses what it cannot decode; returns the
// capabilities for the caller's choice of output format.
CUVIDDECODECAPS qarnCheckDecoderCaps(const std::string& processorId, CUcontext context,
                                     const CUVIDEOFORMAT* pVideoFormat, const char* file, int line);

// The "Video Decoding Params" line of a decoder about to be created.
void qarnLogDecodingParams(const std::string& processorId, const CUVIDDECODECREATEINFO& info,
                           const char* file, int line);

// What a decoder in place does with a new sequence.
enum class QarnSequenceChange {
    Reconfigure,  // within the maximum size: reconfigure the decoder
    Ignore,       // a larger VP9 size, which refers to the current one: keep decoding
    Recreate,     // a larger coded size: make the hardware decoder again at the new size
};

// A new sequence for a decoder in place: a change of bit depth or chroma format ends the process; a coded
// size above the maximum asks for a new decoder (a larger VP9 size is ignored when `ignoreLargerVp9`).
QarnSequenceChange qarnCheckReconfigurable(const std::string& processorId, const CUVIDEOFORMAT& current,
                                           const CUVIDEOFORMAT* pVideoFormat, unsigned maxWidth,
                                           unsigned maxHeight, bool ignoreLargerVp9, const char* file,
                                           int line);

// The info line of a decoder made again because the stream grew past its maximum size.
void qarnLogDecoderRecreated(const std::string& processorId, const CUVIDEOFORMAT* pVideoFormat,
                             unsigned maxWidth, unsigned maxHeight, const char* file, int line);

// The pictures a decoder submits, numbered in decode order by NVDEC picture index, so that a decode error
// found at display time names the picture as it was decoded.
class QarnNvdecPictureOrder {
public:
    // Numbers the picture, then decodes it (pushing the context around the call). Without a decoder
    // the process ends: "Decoder not initialized.".
    void decode(const std::string& processorId, CUcontext context, CUvideodecoder decoder,
                CUVIDPICPARAMS* pPicParams, const char* file, int line);
    // Asks NVDEC how the picture decoded (the caller has the context current) and logs an error or a
    // concealed error: "Decode Error occurred for picture <decode order>". The picture is used anyway.
    void checkStatus(const std::string& processorId, CUvideodecoder decoder, int pictureIndex,
                     const char* file, int line) const;

    static const int kMaxDecodeSurfaces = 32;  // NVDEC's limit

private:
    int _order[kMaxDecodeSurfaces] = {};
    int _count = 0;
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
