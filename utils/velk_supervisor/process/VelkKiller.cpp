// The memory watchdog of VelkManager: the supervisor, not the kernel, enforces
// the resident-memory ceiling. /proc is read outside the manager's lock (from a
// copy of the watched pids); a kill goes through the record, and only when it
// still holds the process that was read.
#include <qarn/ProcInfo.h>
#include <qarn/QarnLogger.h>
#include <signal.h>

#include <chrono>
#include <limits>

#include "process/VelkManager.h"

void VelkManager::velkKiller(const std::atomic<bool>& stop) {
    struct Watched {
        std::string name;
        pid_t pid;
        uint64_t ceiling;
    };
    while (!stop) {
        {
            std::unique_lock<std::mutex> lock(_killerMutex);
            _killerCv.wait_for(lock, std::chrono::seconds(1), [this] { return _killerWake; });
            _killerWake = false;
        }
        std::vector<Watched> watched;
        {
            QarnLock lock(_mutex);
            for (const auto& item : _processes) {
                const ProcessEntry& entry = *item.second;
                if (entry.maxRssMemory && entry.hasProcess()) {
                    watched.push_back(Watched{item.first, entry.pid, *entry.maxRssMemory});
                }
            }
        }
        for (const Watched& w : watched) {
            ProcStatus status;
            status.vmRss = std::numeric_limits<uint64_t>::max();  // stays when there is no VmRSS line
            ProcInfo::getProcStatus(w.pid, status);
            if (status.vmRss == std::numeric_limits<uint64_t>::max() || w.ceiling >= status.vmRss) {
                continue;
            }
            QarnLock lock(_mutex);
            auto it = _processes.find(w.name);
            if (it == _processes.end() || !it->second->hasProcess() || it->second->pid != w.pid) {
                continue;  // ended or restarted meanwhile: what was read is not its process
            }
            QARN_ERR(
                "Velk killer: (pid=%d) (name_id=%s) reached max vmRSS (limit = %lu bytes, current = %lu "
                "bytes)",
                w.pid, w.name.c_str(), static_cast<unsigned long>(w.ceiling),
                static_cast<unsigned long>(status.vmRss));
            it->second->endReason = "Velk killer: reached max vmRSS (limit = " + std::to_string(w.ceiling) +
                                    " bytes, current = " + std::to_string(status.vmRss) + " bytes)";
            sendVelkExit(w.name, false, SIGKILL);
        }
    }
}
