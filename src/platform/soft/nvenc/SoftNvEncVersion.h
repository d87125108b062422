// Version words of the encoding interface: the interface's major number in the low byte and its minor
// number in bits 24-27; the bits between name the structure and the marker, which must match.
#ifndef QARN_SOFT_NVENC_VERSION_H
#define QARN_SOFT_NVENC_VERSION_H

#include <cstdint>

namespace softnvenc {

inline bool versionOk(uint32_t version, uint32_t expected) {
    return (version & 0xF0FF0000u) == (expected & 0xF0FF0000u);
}

// (major << 4) | minor, the form NvEncodeAPIGetMaxSupportedVersion answers in.
inline uint32_t interfaceLevel(uint32_t version) {
    return ((version & 0xff) << 4) | ((version >> 24) & 0xf);
}

}  // namespace softnvenc

#endif
