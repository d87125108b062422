/*
 * Runs the subclass's run() on its own thread. startThread creates the thread; stopThread and
 * joinThread clear _running and wait for it; the destructor does the same if the thread is still
 * marked running. After run() returns, the listener given to startThread is called on the worker
 * thread.
 */
#include <qarn/QarnLogger.h>
#include <qarn/VelkThread.h>

#include <errno.h>
#include <time.h>

VelkThread::VelkThread() : _thread(nullptr), _running(false), _listener(nullptr) {}

VelkThread::~VelkThread() {
    if (_running) {
        _running = false;
        VelkThread::joinThread();
    }
    delete _thread;
}

void VelkThread::startThread(OnThreadCompletedListener* listener) {
    pthread_helper::scoped_lock lock(_mutex);
    _listener = listener;
    if (_running) {
        QARN_ERR("Thread %p already running", static_cast<void*>(this));
        return;
    }
    _running = true;
    delete _thread;
    _thread = new pthread_helper::thread<VelkThread>(this, &VelkThread::threadEntry);
}

void VelkThread::stopThread() {
    _running = false;
    joinThread();
}

void VelkThread::joinThread() {
    pthread_helper::scoped_lock lock(_mutex);
    _running = false;
    if (_thread != nullptr) {
        _thread->join();
        delete _thread;
        _thread = nullptr;
    }
}

void VelkThread::sleepMs(unsigned ms) {
    // 1500 ms gives 1 s and 500000000 ns.
    timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into left, so a retry after a signal sleeps only the
    // remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        // interrupted by a signal: sleep the rest
    }
}

void VelkThread::threadEntry() {
    run();
    OnThreadCompletedListener* listener = _listener;
    if (listener != nullptr) {
        listener->onThreadCompleted(this);
    }
}
