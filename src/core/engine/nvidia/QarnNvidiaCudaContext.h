// Owns one CUDA context: destroying the holder destroys the context. The context is made current only
// by push/pop pairs around GPU work, never left current.
#pragma once

#include <cuda.h>

#include <string>

#include "QarnNvidiaBuild.h"

inline namespace QARN_NVCSDK_COMMON_NAMESPACE {

class QarnNvidiaCudaContext {
public:
    QarnNvidiaCudaContext(CUcontext context, const std::string& processorId)
        : _context(context), _processorId(processorId) {}
    ~QarnNvidiaCudaContext();

    QarnNvidiaCudaContext(const QarnNvidiaCudaContext&) = delete;
    QarnNvidiaCudaContext& operator=(const QarnNvidiaCudaContext&) = delete;

    CUcontext get() const { return _context; }
    operator CUcontext() const { return _context; }

private:
    CUcontext _context;
    const std::string _processorId;  // for the fatal report of a failing destroy
};

}  // namespace QARN_NVCSDK_COMMON_NAMESPACE
