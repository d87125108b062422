// The one export of an NVIDIA engine plug-in. It carries C linkage so that the host finds it by its
// plain name with dlsym; the result is owned by the caller.
#pragma once

#include <memory>
#include <string>

#include "VelkEngine.h"

#define QARN_CREATE_NVIDIA_ENGINE_SYMBOL "qarnCreateNvidiaEngine"

typedef std::shared_ptr<VelkEngine> (*QarnCreateNvidiaEngineFunction)(const std::string& pciBusId,
                                                                      const VelkEngine::Config& config);

extern "C" std::shared_ptr<VelkEngine> qarnCreateNvidiaEngine(const std::string& pciBusId,
                                                              const VelkEngine::Config& config);
