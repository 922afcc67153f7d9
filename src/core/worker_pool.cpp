// The process-wide worker pool.
//
// One pool per process, created on the first parallel call. Work is handed
// out as one job at a time per caller: the caller and every free worker
// claim chunks of the job's indices (each its own share first, see Job)
// until none are left, so a call made from inside a worker never waits for a worker that is
// waiting for it. After fork() the child forgets the parent's pool (its
// threads do not exist in the child) and builds a new one on first use.
#include "worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quillstem {

namespace {

// A job's indices are cut into shares, one for each thread of the pool to
// start with. Each thread works its own share front to back and then takes
// chunks from the back of the others'. So a thread meets the same items in
// one call as in the last (what it keeps per thread, the word tables above
// all, stays useful), and the shares meet wherever the threads' speeds put
// the boundary.
struct alignas(64) Share {
    std::size_t begin = 0;
    // The part not yet claimed, relative to begin: front in the low 32 bits,
    // back in the high 32 bits, so that both ends move by one exchange.
    std::atomic<std::uint64_t> span{0};
};

// One share for each thread, more only for a count too large for a span.
std::size_t shares_for(std::size_t n, std::size_t threads) {
    constexpr std::size_t kMaxShareLength = std::size_t{1} << 31;
    return std::max(threads, n / kMaxShareLength + 1);
}

struct Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;  // the largest claim
    std::size_t shares = 1;
    std::unique_ptr<Share[]> share;
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    int active_workers = 0;  // guarded by the pool mutex

    Job(const std::function<void(std::size_t)>& f, std::size_t count, std::size_t threads) : body(&f), n(count) {
        // Small chunks keep the load balanced across uneven texts.
        chunk = std::max<std::size_t>(1, n / (threads * 16));
        shares = shares_for(n, threads);
        share.reset(new Share[shares]);
        for (std::size_t s = 0; s < shares; ++s) {
            share[s].begin = share_begin(n, s, shares);
            std::uint64_t length = (s + 1 < shares ? share_begin(n, s + 1, shares) : n) - share[s].begin;
            share[s].span.store(length << 32, std::memory_order_relaxed);
        }
    }

    bool exhausted() const {
        for (std::size_t s = 0; s < shares; ++s) {
            std::uint64_t v = share[s].span.load(std::memory_order_relaxed);
            if (static_cast<std::uint32_t>(v) < (v >> 32)) return false;
        }
        return true;
    }
};

// Claims up to a quarter of what is left of a share, at most `chunk`
// indices, from its front (its owner) or its back (any other thread).
// Claims shrink as the share empties, down to single items, so that the
// threads finish close together. False once the share is empty.
bool claim(Share& s, std::size_t chunk, bool from_front, std::size_t& begin, std::size_t& end) {
    std::uint64_t v = s.span.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t front = static_cast<std::uint32_t>(v), back = v >> 32;
        if (front >= back) return false;
        std::uint64_t take = std::clamp<std::uint64_t>((back - front) / 4, 1, chunk);
        std::uint64_t next = from_front ? (back << 32) | (front + take) : ((back - take) << 32) | front;
        if (s.span.compare_exchange_weak(v, next, std::memory_order_relaxed)) {
            begin = s.begin + (from_front ? front : back - take);
            end = begin + take;
            return true;
        }
    }
}

// Runs chunks of the job until it has none left: first those of the share
// `home`, then the other shares' from their backs.
void work_on(Job& job, std::size_t home) {
    for (std::size_t k = 0; k < job.shares; ++k) {
        Share& share = job.share[(home + k) % job.shares];
        std::size_t begin, end;
        while (claim(share, job.chunk, k == 0, begin, end)) {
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
}

class Pool {
public:
    explicit Pool(std::size_t threads) {
        // A process out of threads gets a smaller pool (at worst the caller
        // alone), never a pool whose workers outlive a failed constructor.
        for (; threads_ < threads; ++threads_) {
            try {
                std::thread([this, home = threads_ + 1] { run(home); }).detach();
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
        work_on(job, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), &job);
        if (it != jobs_.end()) jobs_.erase(it);
        // Every index is claimed now; wait for the workers still running one.
        done_.wait(lock, [&] { return job.active_workers == 0; });
    }

private:
    // `home`: the share this worker starts on in every job (the caller's is 0).
    void run(std::size_t home) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            if (job->exhausted()) {
                jobs_.pop_front();  // exhausted: its caller finishes it
                continue;
            }
            ++job->active_workers;
            lock.unlock();
            work_on(*job, home);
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

std::size_t share_count(std::size_t n) { return shares_for(n, pool_size()); }

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    Pool& p = pool();
    Job job(body, n, p.threads() + 1);
    if (p.threads() == 0 || n == 1) {
        work_on(job, 0);
    } else {
        p.run_job(job);
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quillstem
