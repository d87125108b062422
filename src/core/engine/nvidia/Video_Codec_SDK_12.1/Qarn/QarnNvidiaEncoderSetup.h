// Builds an output's encoder: maps the output description and the decoded stream's format to NVENC's
// initialization parameters, checks them against the GPU's capabilities, creates the encoder. Mapping
// errors (codec, profile, pixel format) throw; a setting the GPU cannot do ends the process (status 19);
// a missing option key throws std::out_of_range.
#pragma once

#include <cuda.h>
#include <nvcuvid.h>

#include <memory>
#include <string>

#include "QarnNvidiaEncoder.h"
#include "VelkProcessorOutput.h"

namespace nvcsdk_12_1 {

// decoderFormat and videoFormat are the decoder's output surface format and its current sequence format.
std::shared_ptr<QarnNvidiaEncoder> setupQarnNvidiaEncoder(const std::string& processorId,
                                                          cudaVideoSurfaceFormat decoderFormat,
                                                          const CUVIDEOFORMAT& videoFormat,
                                                          const VelkProcessorOutput& output,
                                                          CUcontext context);

// The same, reading both formats from the decoder (GetOutputFormat, GetVideoFormatInfo).
template <typename Decoder>
std::shared_ptr<QarnNvidiaEncoder> setupQarnNvidiaEncoder(const std::string& processorId,
                                                          const Decoder* decoder,
                                                          const VelkProcessorOutput& output,
                                                          CUcontext context) {
    return setupQarnNvidiaEncoder(processorId, decoder->GetOutputFormat(), decoder->GetVideoFormatInfo(),
                                  output, context);
}

}  // namespace nvcsdk_12_1
