#pragma once
// Runs one body on several threads that begin at the same moment, so that
// their first calls meet; collects what they raised.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

// Calls body(0) .. body(count - 1), each on a thread of its own, and waits
// for them; the texts of the exceptions they raised, in no order.
inline std::vector<std::string> RunTogether(size_t count, const std::function<void(size_t)>& body) {
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < count) std::this_thread::yield();
            try {
                body(i);
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex);
                errors.push_back(e.what());
            }
        });
    for (std::thread& thread : threads) thread.join();
    return errors;
}

}  // namespace ostrel::testing
