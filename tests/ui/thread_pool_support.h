// Test help around Qt's global thread pool, for code that paints on its workers: running a
// function on one worker, and keeping every worker busy so that nothing else can start there.
#pragma once

#include <functional>

#include <QSemaphore>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

// Runs f on a worker of the global pool and waits until it has run. ThreadSanitizer is told of
// the order that Qt's (uninstrumented) queue and semaphore give.
inline void RunOnPoolWorker(const std::function<void()>& f)
{
    QSemaphore done;
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&done);
#endif
    QThreadPool::globalInstance()->start([&] {
#if defined(__SANITIZE_THREAD__)
        __tsan_acquire(&done);
#endif
        f();
#if defined(__SANITIZE_THREAD__)
        __tsan_release(&done);
#endif
        done.release();
    });
    done.acquire();
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&done);
#endif
}

// Every worker of the global pool waits until this object is destroyed or holdMs have passed
// (-1: no time limit). A limited hold lets work that itself queues on the pool, such as the
// raster engine's pieces of a fill, go on once the hold is over.
class BusyThreadPool {
public:
    explicit BusyThreadPool(int holdMs = -1)
        : pool_(QThreadPool::globalInstance()), workers_(pool_->maxThreadCount())
    {
        for (int i = 0; i < workers_; ++i) {
            pool_->start([this, holdMs] {
                busy_.release();
                free_.tryAcquire(1, holdMs);
            });
        }
        busy_.acquire(workers_);
    }
    ~BusyThreadPool()
    {
        free_.release(workers_);
        pool_->waitForDone();
    }
    BusyThreadPool(const BusyThreadPool&) = delete;
    BusyThreadPool& operator=(const BusyThreadPool&) = delete;

private:
    QThreadPool* pool_;
    const int workers_;
    QSemaphore busy_;
    QSemaphore free_;
};
