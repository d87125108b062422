// Colour standards and the 3 x 3 matrices of the YUV <-> RGB conversions, computed on the host.
// Matrix indices are the colour-standard numbers of the video signal description (1 BT.709, 4 FCC,
// 5/6 BT.470/BT.601, 7 SMPTE 240M, 9/10 BT.2020); anything unknown is treated as BT.709.
#pragma once

namespace qarn_kernel {

struct QarnColorConstants {
    float wr;
    float wb;
    int black;
    int white;
    int max;
};

inline QarnColorConstants qarnColorConstants(int iMatrix) {
    switch (iMatrix) {
        case 4:
            return {0.30f, 0.11f, 16, 235, 255};
        case 5:
        case 6:
            return {0.299f, 0.114f, 16, 235, 255};
        case 7:
            return {0.212f, 0.087f, 16, 235, 255};
        case 9:
        case 10:
            return {0.2627f, 0.0593f, 4096, 60160, 65535};
        default:
            return {0.2126f, 0.0722f, 16, 235, 255};
    }
}

// Rows R, G, B of (Y - black, U - mid, V - mid), scaled from the video range to the full range.
inline void qarnYuv2RgbMatrix(int iMatrix, float mat[3][3]) {
    const QarnColorConstants c = qarnColorConstants(iMatrix);
    const float wr = c.wr, wb = c.wb;
    const float m[3][3] = {
        {1.0f, 0.0f, (1.0f - wr) / 0.5f},
        {1.0f, -(1.0f - wb) * wb / 0.5f / (1.0f - wb - wr), -(1.0f - wr) * wr / 0.5f / (1.0f - wb - wr)},
        {1.0f, (1.0f - wb) / 0.5f, 0.0f}};
    const float scale = static_cast<float>(c.max) / static_cast<float>(c.white - c.black);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            mat[i][j] = m[i][j] * scale;
        }
    }
}

// Rows Y, U, V of (R, G, B), scaled from the full range to the video range.
inline void qarnRgb2YuvMatrix(int iMatrix, float mat[3][3]) {
    const QarnColorConstants c = qarnColorConstants(iMatrix);
    const float wr = c.wr, wb = c.wb;
    const float m[3][3] = {{wr, 1.0f - wb - wr, wb},
                           {-0.5f * wr / (1.0f - wb), -0.5f * (1.0f - wb - wr) / (1.0f - wb), 0.5f},
                           {0.5f, -0.5f * (1.0f - wb - wr) / (1.0f - wr), -0.5f * wb / (1.0f - wr)}};
    const float scale = static_cast<float>(c.white - c.black) / static_cast<float>(c.max);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            mat[i][j] = m[i][j] * scale;
        }
    }
}

}  // namespace qarn_kernel
