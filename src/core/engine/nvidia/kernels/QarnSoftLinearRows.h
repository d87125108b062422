// Linear texture reads of whole destination rows, for CPU launchers whose threads read one linear
// texture at per-column x and per-row y coordinates. Gives exactly what QarnSoftTexture::linear gives at
// every (x, y) (same taps, weights and order of float operations), but the column taps are found once,
// and each source row is blended horizontally once and kept while consecutive rows still need it.
#pragma once

#include <array>
#include <vector>

#include "QarnSoftTexture.h"

namespace qarn_kernel {

template <typename T, int Channels>
class QarnSoftLinearRows {
public:
    // columnX(c) is the x coordinate that output column c reads, for c in 0..columns-1.
    template <typename ColumnX>
    QarnSoftLinearRows(const QarnTextureShape& shape, int columns, const ColumnX& columnX)
        : _shape(shape), _columns(columns > 0 ? columns : 0) {
        _taps.reserve(_columns);
        for (int c = 0; c < _columns; ++c) {
            _taps.push_back(qarnLinearTap(columnX(c), _shape.width));
        }
        const size_t values = static_cast<size_t>(_columns) * Channels;
        _out.resize(values);
        for (Cached& cached : _cache) {
            cached.values.resize(values);
        }
    }

    // The reads of every column at row coordinate y: Channels interleaved values per column, as
    // normalised floats; valid until the next call.
    const float* row(float y) {
        const QarnLinearTap ty = qarnLinearTap(y, _shape.height);
        const int first = horizontal(ty.i0, -1);
        const int second = horizontal(ty.i1, first);
        const float* h0 = _cache[first].values.data();
        const float* h1 = _cache[second].values.data();
        float* out = _out.data();
        const size_t values = _out.size();
        const float w = ty.w;
        for (size_t k = 0; k < values; ++k) {
            out[k] = qarnLerp(h0[k], h1[k], w);
        }
        return out;
    }

private:
    struct Cached {
        int sourceRow = -1;
        std::vector<float> values;
    };

    // Slot holding source row j blended at every column's taps; never evicts slot `keep`.
    int horizontal(int j, int keep) {
        for (int s = 0; s < 2; ++s) {
            if (_cache[s].sourceRow == j) {
                return s;
            }
        }
        const int s = keep == 0 ? 1 : (keep == 1 ? 0 : _victim);
        _victim = s ^ 1;
        _cache[s].sourceRow = j;
        const T* src = qarnRow<T>(_shape.base, _shape.pitch, j);
        float* h = _cache[s].values.data();
        if constexpr (sizeof(T) == 1) {
            blendRow(src, h, [table = qarnNormalisedBytes()](T v) { return table[v]; });
        } else {
            blendRow(src, h, [](T v) { return qarnNormalised(v); });
        }
        return s;
    }

    template <typename Normalised>
    void blendRow(const T* src, float* h, const Normalised& normalised) const {
        for (int c = 0; c < _columns; ++c) {
            const QarnLinearTap& tx = _taps[c];
            const T* t0 = src + tx.i0 * Channels;
            const T* t1 = src + tx.i1 * Channels;
            for (int ch = 0; ch < Channels; ++ch) {
                h[c * Channels + ch] = qarnLerp(normalised(t0[ch]), normalised(t1[ch]), tx.w);
            }
        }
    }

    // Normalised reads of 8-bit samples from a table: the same quotients, divided once.
    static const float* qarnNormalisedBytes() {
        static const std::array<float, 256> table = [] {
            std::array<float, 256> t{};
            for (int v = 0; v < 256; ++v) {
                t[v] = qarnNormalised(static_cast<uint8_t>(v));
            }
            return t;
        }();
        return table.data();
    }

    QarnTextureShape _shape;
    int _columns;
    std::vector<QarnLinearTap> _taps;
    Cached _cache[2];
    int _victim = 0;
    std::vector<float> _out;
};

}  // namespace qarn_kernel
