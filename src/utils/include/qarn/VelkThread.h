// Base class of the long-running worker threads. run() is the body; it loops
// while isRunning() and sleeps with sleepMs() between passes. stopThread()
// clears the flag and joins. startThread() and joinThread() serialise on the
// object's own mutex. A derived class must stop its thread in its own
// destructor: the base destructor can only join after the derived part is gone.
#pragma once

#include <atomic>

#include <qarn/pthread_helper.h>

class VelkThread;

class OnThreadCompletedListener {
public:
    virtual ~OnThreadCompletedListener() {}
    // Called on the worker thread after run() returned.
    virtual void onThreadCompleted(VelkThread* thread) = 0;
};

class VelkThread {
public:
    VelkThread();
    virtual ~VelkThread();

    virtual void run() = 0;
    virtual void stopThread();
    virtual void joinThread();

    // Starts run() on a new thread; logs "Thread %p already running" and does
    // nothing else when the thread is running.
    void startThread(OnThreadCompletedListener* listener = nullptr);
    void setRunning(bool running) { _running = running; }
    bool isRunning() const { return _running; }
    static void sleepMs(unsigned ms);

private:
    void threadEntry();

    pthread_helper::thread<VelkThread>* _thread;  // guarded by _mutex
    std::atomic<bool> _running;                   // the stop request, read by run() without lock
    pthread_helper::mutex _mutex;
    std::atomic<OnThreadCompletedListener*> _listener;  // set under _mutex, read by the thread
};
