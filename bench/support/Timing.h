#pragma once
// Clocks and figures of the benchmark programs: durations as numbers, the
// process's CPU time, the median of repeats, the count of deliveries a
// receive thread makes while the measuring thread waits for the last one,
// and round-trip times.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU time of the whole process (every thread) so far, in seconds.
inline double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A timed job: its seconds and the process's CPU seconds over the same span.
struct TJobTime {
    double Seconds = 0;
    double CpuSeconds = 0;
};

// Starts timing a job; Stop (or Until, for an end stamped elsewhere) ends it.
class TJobTimer {
public:
    TJobTimer() : start_(Clock::now()), cpuStart_(ProcessCpuSeconds()) {}
    TJobTime Stop() const { return Until(Clock::now(), ProcessCpuSeconds()); }
    TJobTime Until(Clock::time_point end, double cpuEnd) const {
        return {std::chrono::duration<double>(end - start_).count(), cpuEnd - cpuStart_};
    }

private:
    Clock::time_point start_;
    double cpuStart_;
};

inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Counts arrivals on one thread while another waits for the expected number:
// one atomic increment an arrival, the lock only for the last one or a failure.
class TArrivals {
public:
    explicit TArrivals(int64_t expected) : expected_(expected) {}

    // The count with this arrival; the expected-th stamps the time and wakes Wait.
    int64_t Arrive() {
        const int64_t count = ++count_;
        if (count == expected_) Finish({});
        return count;
    }
    // Ends the wait: Wait raises why.
    void Fail(const std::string& why) { Finish(why); }

    // True once all arrived, false when the deadline came first.
    bool Wait(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return finished_.load(); })) return false;
        if (!failure_.empty()) throw std::runtime_error(failure_);
        return true;
    }
    bool Finished() const { return finished_.load(); }
    int64_t Count() const { return count_.load(); }
    // When the last one arrived (or the failure came).
    Clock::time_point Done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // The process's CPU seconds at that moment.
    double DoneCpu() const {
        std::lock_guard lock(mutex_);
        return doneCpu_;
    }

private:
    void Finish(const std::string& failure) {
        {
            std::lock_guard lock(mutex_);
            done_ = Clock::now();
            doneCpu_ = ProcessCpuSeconds();
            failure_ = failure;
            finished_ = true;
        }
        changed_.notify_all();
    }

    const int64_t expected_;
    std::atomic<int64_t> count_{0};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Clock::time_point done_;
    double doneCpu_ = 0;
    std::string failure_;
};

// The round trips of a latency run, one sample each; figures in microseconds.
class TLatencies {
public:
    explicit TLatencies(int64_t expected) { samples_.reserve(static_cast<size_t>(std::max<int64_t>(expected, 0))); }

    void Add(Clock::duration d) {
        samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
        sorted_ = false;
    }
    size_t Count() const { return samples_.size(); }

    // The nearest-rank percentile (q from 0 to 1) of the samples; 0 when none.
    double Percentile(double q) {
        if (samples_.empty()) return 0;
        Sort();
        const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples_.size())));
        return samples_[std::clamp<size_t>(rank, 1, samples_.size()) - 1];
    }
    double Mean() const {
        double sum = 0;
        for (const double v : samples_) sum += v;
        return samples_.empty() ? 0 : sum / static_cast<double>(samples_.size());
    }

private:
    void Sort() {
        if (!sorted_) std::sort(samples_.begin(), samples_.end());
        sorted_ = true;
    }

    std::vector<double> samples_;
    bool sorted_ = false;
};

}  // namespace ostrel::bench
