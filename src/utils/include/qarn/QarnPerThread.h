// One object per thread for helpers that are costly to set up (JSON readers and writers), made on
// first use. A helper may still be called after its thread's objects were destroyed (from a static
// object's destructor at exit, for instance): it then gets an object made for that call alone.
#pragma once

template <typename T>
class QarnPerThread {
public:
    // f(T&) with this thread's object, or with a fresh one once this thread's object is gone.
    template <typename F>
    static auto with(F&& f) {
        if (_gone) {
            T fresh;
            return f(fresh);
        }
        thread_local Holder holder;
        return f(holder.object);
    }

private:
    struct Holder {
        T object;
        ~Holder() { _gone = true; }
    };
    static thread_local bool _gone;  // trivially destructible: readable until the thread ends
};

template <typename T>
thread_local bool QarnPerThread<T>::_gone = false;
