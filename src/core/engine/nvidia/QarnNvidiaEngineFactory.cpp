// qarnCreateNvidiaEngine: checks the request, opens a CUDA context on the chosen card and hands it to
// the build's engine. Errors found before any GPU work throw; a failing driver call ends the process.
#include "QarnNvidiaEngineFactory.h"

#include <stdexcept>
#include <string>

#include "QarnCreateNvidiaEngine.h"
#include "QarnNvidiaFatal.h"

namespace {

#if CUDA_VERSION >= 13000
// The installed toolkit's context creation takes a parameter record; the engine asks for none.
#undef cuCtxCreate
// Keeps the three-argument form used below. It forwards to the v4 call with no creation
// parameters.
CUresult cuCtxCreate(CUcontext* context, unsigned int flags, CUdevice device) {
    return cuCtxCreate_v4(context, nullptr, flags, device);
}
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) std::shared_ptr<VelkEngine> qarnCreateNvidiaEngine(
    const std::string& pciBusId, const VelkEngine::Config& config) {
    const std::string& processorId = config.state.processorId;
    // Only media type 0 counts as video. The check runs before cuInit, so a wrong request throws
    // without touching the GPU; currentInput throws out_of_range first if the index names no
    // input.
    if (config.state.currentInput().stream.mediaType != 0) {
        qarnLoggerPuts(qarnErrorFileDescriptor, false, QarnLogError, __FILE__, __LINE__,
                       "Processor '%s': Current input is not type of video", processorId.c_str());
        throw std::logic_error("Failed to create nvidia engine");
    }

    QARN_CUDA_DRIVER_CALL(processorId, cuInit(0));
    CUdevice cudaDevice = 0;
    // A non-empty PCI bus id selects that card. An empty one falls back to device 0, after
    // checking that at least one device exists.
    if (!pciBusId.empty()) {
        QARN_CUDA_DRIVER_CALL(processorId, cuDeviceGetByPCIBusId(&cudaDevice, pciBusId.c_str()));
    } else {
        int cudaDeviceCount = 0;
        QARN_CUDA_DRIVER_CALL(processorId, cuDeviceGetCount(&cudaDeviceCount));
        // No devices at all is logged and thrown as a runtime error, not handled as a failing
        // driver call.
        if (cudaDeviceCount == 0) {
            qarnLoggerPuts(qarnErrorFileDescriptor, false, QarnLogError, __FILE__, __LINE__,
                           "Processor '%s': Nvidia devices are not found", processorId.c_str());
            throw std::runtime_error("Failed to create nvidia engine");
        }
        QARN_CUDA_DRIVER_CALL(processorId, cuDeviceGet(&cudaDevice, 0));
    }

    CUcontext cudaContext = nullptr;
    // cuCtxCreate leaves the new context current on this thread. It stays current while the engine
    // is constructed and is popped below.
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxCreate(&cudaContext, 0, cudaDevice));

    // The buffers are zero-filled, so the names stay terminated for the log line.
    char cudaDeviceName[128] = {};
    char cudaPciBusId[128] = {};
    QARN_CUDA_DRIVER_CALL(processorId, cuDeviceGetName(cudaDeviceName, sizeof(cudaDeviceName), cudaDevice));
    QARN_CUDA_DRIVER_CALL(processorId, cuDeviceGetPCIBusId(cudaPciBusId, sizeof(cudaPciBusId), cudaDevice));
    qarnLoggerPuts(qarnLoggerFileDescriptor, false, QarnLogInfo, __FILE__, __LINE__,
                   "Processor %s: Creating nvidia engine! Device \"%s\", CUDA HANDLE %x/%p. PCI BUS ID: %s",
                   processorId.c_str(), cudaDeviceName, static_cast<unsigned>(cudaDevice),
                   static_cast<void*>(cudaContext), cudaPciBusId);

    std::shared_ptr<VelkEngine> engine = QARN_NVCSDK_ENGINE_NAMESPACE::makeCudaEngine(config, cudaContext);
    // Pops the context created above, so the host's thread returns with nothing current; the
    // engine now holds the context.
    QARN_CUDA_DRIVER_CALL(processorId, cuCtxPopCurrent(NULL));
    return engine;
}
