/*
 * Runs jobs on the one thread that constructed the object. From the owner, run() executes the job
 * at once. From any other thread it queues a stack-allocated Job, writes the eventfd, and blocks
 * until the owner's serve() has run the job or close() has refused it. A process-wide pointer
 * holds the installed instance. The destructor uninstalls and closes, answering every waiting
 * caller, before it closes the eventfd.
 */
#include "process/SpawnThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {

std::atomic<SpawnThread*> installedThread{nullptr};

}  // namespace

SpawnThread::SpawnThread()
    : _owner(std::this_thread::get_id()), _wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (_wakeFd < 0) {
        throw std::runtime_error("eventfd failed");
    }
}

SpawnThread::~SpawnThread() {
    uninstall();
    close();
    ::close(_wakeFd);
}

SpawnThread* SpawnThread::installed() {
    return installedThread.load();
}

void SpawnThread::install() {
    installedThread.store(this);
}

void SpawnThread::uninstall() {
    SpawnThread* self = this;
    // Compare-exchange leaves another installed instance in place; the pointer becomes null only
    // while it still equals this.
    installedThread.compare_exchange_strong(self, nullptr);
}

bool SpawnThread::run(const std::function<void()>& body) {
    if (std::this_thread::get_id() == _owner) {
        {
            QarnLock lock(_mutex);
            if (_closed) {
                return false;
            }
        }
        body();
        return true;
    }
    // The job lives on this caller's stack, so the loop below returns only after done has been set
    // under the lock by runQueued() or close().
    Job job{&body};
    QarnUniqueLock lock(_mutex);
    if (_closed) {
        return false;
    }
    _queue.push_back(&job);
    wake();
    // The owner serves until it closes, and close() answers every queued job.
    while (!job.done) {
        lock.waitFor(_done, std::chrono::seconds(1));
    }
    return !job.refused;
}

void SpawnThread::runQueued() {
    for (;;) {
        Job* job;
        {
            QarnLock lock(_mutex);
            if (_queue.empty()) {
                return;
            }
            job = _queue.front();
            _queue.pop_front();
        }
        (*job->body)();
        {
            QarnLock lock(_mutex);
            job->done = true;
        }
        _done.notify_all();
    }
}

void SpawnThread::serve(Clock::time_point until) {
    runQueued();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    struct pollfd fd = {_wakeFd, POLLIN, 0};
    // The timeout is capped at 60000 ms and raised by one ms so the wait does not end just before
    // `until`: 250.4 ms left truncates to 250 and polls for 251.
    if (left > 0 && ::poll(&fd, 1, left > 60000 ? 60000 : static_cast<int>(left) + 1) > 0) {
        uint64_t count;
        // The eventfd is non-blocking, so this loop empties its counter and stops when read finds
        // nothing left.
        while (read(_wakeFd, &count, sizeof(count)) > 0) {
        }
    }
    runQueued();
}

void SpawnThread::wake() {
    const uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof(one));
}

void SpawnThread::close() {
    {
        QarnLock lock(_mutex);
        _closed = true;
        for (Job* job : _queue) {
            job->refused = true;
            job->done = true;
        }
        _queue.clear();
    }
    _done.notify_all();
}
