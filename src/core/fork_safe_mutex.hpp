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
// It is a std::mutex (std::lock_guard<std::mutex> works unchanged) with two
// list links; registration costs one short global lock per construction and
// destruction.
#pragma once

#include <pthread.h>

#include <mutex>

namespace quillstem {

class ForkSafeMutex : public std::mutex {
public:
    ForkSafeMutex() {
        // A guarded static, not std::call_once: call_once with a lambda
        // instantiates an exported weak helper, and when the core is linked
        // into two images of one process (a program holding the core and
        // libquillstem.so) both resolve to one image's lambda. That image's
        // handlers were then registered twice, its registry lock taken twice
        // at fork() (a self-deadlock), and the other image's never.
        [[maybe_unused]] static const int handlers = pthread_atfork(&before_fork, &after_fork, &after_fork);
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
