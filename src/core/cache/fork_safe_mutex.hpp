// A mutex that fork() never catches held by another thread.
//
// A child process has only the thread that called fork(); a mutex that some
// other thread held at that moment stays locked in the child forever, and
// the data it guards may be half-updated. The segmentation caches are locked
// by worker threads all the time, so a child forked while a batch runs would
// hang on its first cache lookup. Every live ForkSafeMutex is therefore
// registered; just before fork() the forking thread takes all of them (each
// is held only for one map operation, so this waits at most that long), and
// right after fork() parent and child both release them. The child starts
// with every guarded structure consistent and every lock free.
//
// It is a std::mutex (with a short spin before it blocks) with two
// list links; registration costs one short global lock per construction and
// destruction.
#pragma once

#include <pthread.h>

#include <mutex>

namespace quillstem {

class ForkSafeMutex : public std::mutex {
public:
    ForkSafeMutex() {
        register_fork_handlers();
        std::lock_guard<std::mutex> lock(registry_mutex());
        next_ = head();
        if (next_ != nullptr) next_->prev_ = this;
        head() = this;
    }
    ~ForkSafeMutex() {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (prev_ != nullptr) prev_->next_ = next_;
        else head() = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
    }
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

    // Held for one map operation at a time, so a thread that finds it taken
    // spins briefly before it sleeps: the worker threads of a batch meet here
    // on every word the per-thread tables miss, and a sleep and wake-up costs
    // far more than the wait. (Lock it through std::lock_guard<ForkSafeMutex>
    // to get this; the base class's lock() does not spin.)
    void lock() {
        for (int spin = 0; spin < 64; ++spin) {
            if (try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::mutex::lock();
    }

private:
    // Function-local statics: one registry per loaded library.
    static std::mutex& registry_mutex() {
        static std::mutex m;
        return m;
    }
    static ForkSafeMutex*& head() {
        static ForkSafeMutex* h = nullptr;
        return h;
    }
    // Once per loaded library, by a function-local static and not by
    // std::call_once: the call_once trampoline for a lambda is an exported
    // template instance, so where two copies of this code share a process (a
    // program with the core linked in that also loads libquillstem.so, or
    // both libraries loaded with RTLD_GLOBAL) the second copy's call_once
    // would run the first copy's lambda. One registry's handlers would be
    // registered twice, and before_fork would then wait on the registry lock
    // it already holds: fork() would never return.
    static void register_fork_handlers() {
        static const int registered = pthread_atfork(&before_fork, &after_fork, &after_fork);
        (void)registered;
    }
    // The registry lock first, then every mutex in list order; no thread
    // takes the registry lock while holding one of them, so this cannot
    // deadlock.
    static void before_fork() {
        registry_mutex().lock();
        for (ForkSafeMutex* m = head(); m != nullptr; m = m->next_) m->lock();
    }
    static void after_fork() {
        for (ForkSafeMutex* m = head(); m != nullptr; m = m->next_) m->unlock();
        registry_mutex().unlock();
    }

    ForkSafeMutex* prev_ = nullptr;
    ForkSafeMutex* next_ = nullptr;
};

}  // namespace quillstem
