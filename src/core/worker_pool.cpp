// The process-wide worker pool.
//
// One pool per process, created on the first parallel call. Work is handed
// out as one job at a time per caller: the caller and every free worker
// claim chunks of indices from the job's atomic counter until none are left,
// so a call made from inside a worker never waits for a worker that is
// waiting for it. After fork() the child forgets the parent's pool (its
// threads do not exist in the child) and builds a new one on first use.
#include "worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quillstem {

namespace {

struct Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;  // the largest claim
    std::size_t share = 1;  // a claim takes at most 1/share of what is left
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    int active_workers = 0;  // guarded by the pool mutex
};

// Claims and runs chunks until the job has none left. Claims shrink as the
// job nears its end, down to single items, so that the threads finish
// close together.
void work_on(Job& job) {
    for (;;) {
        std::size_t begin = job.next.load(std::memory_order_relaxed);
        std::size_t take;
        do {
            if (begin >= job.n) return;
            take = std::clamp<std::size_t>((job.n - begin) / job.share, 1, job.chunk);
        } while (!job.next.compare_exchange_weak(begin, begin + take, std::memory_order_relaxed));
        std::size_t end = begin + take;
        for (std::size_t i = begin; i < end; ++i) {
            if (job.failed.load(std::memory_order_relaxed)) return;
            try {
                (*job.body)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(job.error_mutex);
                if (!job.error) job.error = std::current_exception();
                job.failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    }
}

class Pool {
public:
    explicit Pool(std::size_t threads) {
        // A process out of threads gets a smaller pool (at worst the caller
        // alone), never a pool whose workers outlive a failed constructor.
        for (; threads_ < threads; ++threads_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    std::size_t threads() const noexcept { return threads_; }

    void run_job(Job& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        work_on(job);
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it != jobs_.end()) jobs_.erase(it);
        // Every index is claimed now; wait for the workers still running one.
        done_.wait(lock, [&] { return job.active_workers == 0; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            if (job->next.load(std::memory_order_relaxed) >= job->n) {
                jobs_.pop_front();  // exhausted: its caller finishes it
                continue;
            }
            ++job->active_workers;
            lock.unlock();
            work_on(*job);
            lock.lock();
            if (--job->active_workers == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    std::size_t threads_ = 0;
};

// The cgroup directories of this process, innermost first, for the unified
// (v2) hierarchy and for the v1 cpu controller: a quota set on any ancestor
// (a systemd slice, say) binds as well. Paths missing from this mount
// namespace (a container without its own cgroup namespace) simply read
// nothing, and the mount root is always tried.
std::vector<std::string> cgroup_dirs(const std::string& root, std::string path) {
    std::vector<std::string> dirs;
    while (!path.empty() && path != "/") {
        dirs.push_back(root + path);
        path.erase(path.rfind('/'));
    }
    dirs.push_back(root);
    return dirs;
}

// Processors this process may use: affinity mask, capped by cgroup quotas.
std::size_t available_processors() {
    std::size_t n = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
    auto cap = [&](double quota, double period) {
        if (quota > 0 && period > 0) {
            auto q = static_cast<std::size_t>((quota + period - 1) / period);
            n = std::max<std::size_t>(1, std::min(n, q));
        }
    };
    std::string v2_path = "/", v1_path = "/";
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
        // hierarchy-id:controller,list:path
        auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        if (line.compare(0, a, "0") == 0 && controllers == ",,") v2_path = line.substr(b + 1);
        else if (controllers.find(",cpu,") != std::string::npos) v1_path = line.substr(b + 1);
    }
    for (const std::string& dir : cgroup_dirs("/sys/fs/cgroup", v2_path)) {
        std::ifstream f(dir + "/cpu.max");
        std::string quota;
        double period = 0;
        if (f >> quota >> period && quota != "max") cap(std::atof(quota.c_str()), period);
    }
    for (const std::string& dir : cgroup_dirs("/sys/fs/cgroup/cpu", v1_path)) {
        std::ifstream q1(dir + "/cpu.cfs_quota_us"), p1(dir + "/cpu.cfs_period_us");
        double q = 0, p = 0;
        if (q1 >> q && p1 >> p) cap(q, p);
    }
    return n;
}

std::size_t configured_size() {
    if (const char* env = std::getenv("QUILLSTEM_NUM_THREADS")) {
        char* end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v > 0) return static_cast<std::size_t>(std::min(v, 1024L));
    }
    return available_processors();
}

std::mutex g_create_mutex;
std::atomic<Pool*> g_pool{nullptr};

void atfork_prepare() { g_create_mutex.lock(); }
void atfork_parent() { g_create_mutex.unlock(); }
void atfork_child() {
    // The parent's workers do not exist here; abandon its pool (never freed:
    // its mutexes may have been held by threads that are gone).
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_create_mutex.unlock();
}

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    static std::once_flag atfork_once;
    std::call_once(atfork_once, [] { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); });
    std::lock_guard<std::mutex> lock(g_create_mutex);
    p = g_pool.load(std::memory_order_relaxed);
    if (p == nullptr) {
        // Lives until the process ends; its threads are detached.
        p = new Pool(configured_size() - 1);
        g_pool.store(p, std::memory_order_release);
    }
    return *p;
}

}  // namespace

std::size_t pool_size() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    return p ? p->threads() + 1 : configured_size();
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    Pool& p = pool();
    Job job;
    job.body = &body;
    job.n = n;
    // Small chunks keep the load balanced across uneven texts.
    job.chunk = std::max<std::size_t>(1, n / ((p.threads() + 1) * 16));
    job.share = (p.threads() + 1) * 2;
    if (p.threads() == 0 || n == 1) {
        work_on(job);
    } else {
        p.run_job(job);
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quillstem
