#include <ostrel/core/Random.h>

#include <chrono>
#include <mutex>
#include <random>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {

struct TGenerator {
    std::mutex lock;
    std::mt19937 engine;

    TGenerator() {
        const auto wall = std::chrono::system_clock::now().time_since_epoch().count();
        const auto mono = std::chrono::steady_clock::now().time_since_epoch().count();
        std::seed_seq seed{static_cast<uint32_t>(wall), static_cast<uint32_t>(wall >> 32), static_cast<uint32_t>(mono),
                           static_cast<uint32_t>(mono >> 32)};
        engine.seed(seed);
    }
};

TGenerator& Generator() {
    static TGenerator generator;
    return generator;
}

}  // namespace

void EnsureRandomSeeded() { (void)Generator(); }

int32_t RandomIndex(int32_t count) {
    Assert(count > 0);
    TGenerator& g = Generator();
    std::uniform_int_distribution<int32_t> pick(0, count - 1);
    std::lock_guard<std::mutex> guard(g.lock);
    return pick(g.engine);
}

}  // namespace ostrel
