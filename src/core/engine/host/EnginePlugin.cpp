#include "EnginePlugin.h"

#include <dlfcn.h>

EnginePlugin::~EnginePlugin() {
    if (_handle != nullptr) {
        dlclose(_handle);
    }
}

bool EnginePlugin::load(const std::string& path, std::string& error) {
    // Local scope: two plug-ins in one process must not resolve each other's symbols; the host's own
    // exports (logger, QarnMediaPacket) are global and reach every plug-in.
    _handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return false;
    }
    dlerror();
    void* symbol = dlsym(_handle, QARN_CREATE_NVIDIA_ENGINE_SYMBOL);
    if (symbol == nullptr) {
        error = path + " does not export " QARN_CREATE_NVIDIA_ENGINE_SYMBOL;
        return false;
    }
    _create = reinterpret_cast<QarnCreateNvidiaEngineFunction>(symbol);
    return true;
}
