// The memory watchdog of VelkManager: the supervisor, not the kernel, enforces
// the resident-memory ceiling.
#include <qarn/ProcInfo.h>
#include <qarn/QarnLogger.h>
#include <signal.h>

#include <chrono>
#include <limits>

#include "process/VelkManager.h"

void VelkManager::velkKiller(const std::atomic<bool>& stop) {
    while (!stop) {
        {
            std::unique_lock<std::mutex> lock(_killerMutex);
            _killerCv.wait_for(lock, std::chrono::seconds(1), [this] { return _killerWake; });
            _killerWake = false;
        }
        QarnLock lock(_mutex);
        for (const auto& name : configNames()) {
            auto it = _processes.find(name);
            if (it == _processes.end() || !it->second.maxRssMemory || it->second.pid <= 0) {
                continue;
            }
            const pid_t pid = it->second.pid;
            const uint64_t ceiling = *it->second.maxRssMemory;
            ProcStatus status;
            status.vmRss = std::numeric_limits<uint64_t>::max();  // stays when there is no VmRSS line
            ProcInfo::getProcStatus(pid, status);
            if (status.vmRss == std::numeric_limits<uint64_t>::max()) {
                continue;
            }
            if (ceiling < status.vmRss) {
                QARN_ERR(
                    "Velk killer: (pid=%d) (name_id=%s) reached max vmRSS (limit = %lu bytes, current = %lu "
                    "bytes)",
                    pid, name.c_str(), static_cast<unsigned long>(ceiling),
                    static_cast<unsigned long>(status.vmRss));
                sendVelkExit(name, false, SIGKILL);
            }
        }
    }
}
