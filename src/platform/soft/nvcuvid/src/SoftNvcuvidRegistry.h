// Live parsers and decoders of the process, so that handles can be checked and a parser never delivers
// into a destroyed decoder.
#ifndef QARN_SOFT_NVCUVID_REGISTRY_H
#define QARN_SOFT_NVCUVID_REGISTRY_H

struct AVFrame;
class SoftVideoDecoder;

// Hands a decoded picture to `decoder` when it is still alive.
void softNvcuvidDeliver(SoftVideoDecoder* decoder, int index, const AVFrame* frame, bool concealed);

#endif
