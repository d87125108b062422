// Restarting the instances that run a replaced program file, one at a time.
#include <qarn/QarnLogger.h>
#include <signal.h>

#include <algorithm>

#include "process/VelkManager.h"

// Queues every instance that has a process, is not stopping, runs a replaced program file and is
// not already queued, adding the new names after any still waiting. It starts the round only when
// no restart is awaited, and returns the whole queue, earlier names included.
std::vector<std::string> VelkManager::restartOlderOneByOne() {
    std::vector<std::string> older;
    for (const auto& item : _processes) {
        const ProcessEntry& entry = *item.second;
        if (entry.hasProcess() && entry.state != ProcessState::Stopping && _os->programReplaced(entry.pid) &&
            std::find(_olderRound.begin(), _olderRound.end(), entry.name) == _olderRound.end()) {
            older.push_back(entry.name);
        }
    }
    // Sorting makes each batch's order fixed: finding "b" then "a" queues "a", "b" after the names
    // already waiting.
    std::sort(older.begin(), older.end());
    _olderRound.insert(_olderRound.end(), older.begin(), older.end());
    if (!_olderRoundAsked) {
        advanceOlderRound();
    }
    return std::vector<std::string>(_olderRound.begin(), _olderRound.end());
}

// Keeps at most one restart in flight. While one is asked, the head is only checked and popped
// once running again; otherwise the head is skipped if gone, or asked to exit with SIGUSR1 as a
// restart, and the loop returns.
void VelkManager::advanceOlderRound() {
    while (!_olderRound.empty()) {
        const std::string name = _olderRound.front();
        auto it = _processes.find(name);
        ProcessEntry* entry = it == _processes.end() ? nullptr : it->second.get();
        if (_olderRoundAsked) {
            if (entry && (entry->state == ProcessState::Starting || entry->state == ProcessState::Stopping)) {
                return;  // not back on air yet
            }
            // A head that is removed, or that settled in any state but running, abandons the whole
            // queue, so no further instance is restarted.
            if (!entry || entry->state != ProcessState::Running) {
                QARN_WRN("Restart of instances running an older program stopped: \"%s\" is not back on air",
                         name.c_str());
                _olderRound.clear();
                _olderRoundAsked = false;
                return;
            }
            QARN_INF("Velk \"%s\" is back on air with the new program (pid=%d)", name.c_str(), entry->pid);
            _olderRound.pop_front();
            _olderRoundAsked = false;
            continue;
        }
        if (!entry || !entry->hasProcess() || _shuttingDown) {
            _olderRound.pop_front();  // removed or ended meanwhile: nothing to restart
            continue;
        }
        QARN_INF("Restart of \"%s\" to run the new program (pid=%d)", name.c_str(), entry->pid);
        entry->restartRequested = true;
        _olderRoundAsked = true;
        Event request{Event::ExitRequest};
        request.signal = SIGUSR1;
        // When the exit request cannot be applied, both flags are undone and the round moves on to
        // the next name.
        if (transition(*entry, request) < 0) {
            entry->restartRequested = false;
            _olderRoundAsked = false;
            _olderRound.pop_front();
            continue;
        }
        return;
    }
}
