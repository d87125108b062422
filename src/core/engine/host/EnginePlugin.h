// A loaded engine plug-in. The library stays loaded until this object is destroyed, so every engine
// it created must be released first.
#pragma once

#include <string>

#include "QarnCreateNvidiaEngine.h"

class EnginePlugin {
public:
    EnginePlugin() = default;
    ~EnginePlugin();
    EnginePlugin(const EnginePlugin&) = delete;
    EnginePlugin& operator=(const EnginePlugin&) = delete;

    // dlopen the library and find qarnCreateNvidiaEngine. False with `error` set on failure.
    bool load(const std::string& path, std::string& error);

    QarnCreateNvidiaEngineFunction createEngine() const { return _create; }

private:
    void* _handle = nullptr;
    QarnCreateNvidiaEngineFunction _create = nullptr;
};
