#pragma once
// The adapter registry: the communication adapter classes a transport can be
// given, in order of registration; the first one registered is the default.
// Classes are registered at start-up and never removed. Thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostrel/transport/KQAbstractCommAdapter.h>

namespace ostrel {

// Constructs a new adapter of one class.
using TCommAdapterFactory = std::function<std::shared_ptr<TKQAbstractCommAdapter>()>;

class TKQAdapterRegistry {
public:
    // Classes are told apart by name; a name registered twice is refused.
    void RegisterAdapterClass(const std::string& className, TCommAdapterFactory factory);
    int32_t AdapterClassCount() const;
    std::shared_ptr<TKQAbstractCommAdapter> CreateAdapter(int32_t index) const;
    std::shared_ptr<IStompCommAdapter> CreateDefaultAdapter() const;

private:
    struct TEntry {
        std::string ClassName;
        TCommAdapterFactory Factory;
    };
    mutable std::mutex mutex_;
    std::vector<TEntry> classes_;
    int32_t defaultIndex_ = -1;
};

// The process-wide registry the free functions below work on.
TKQAdapterRegistry& AdapterRegistry();

void RegisterAdapterClass(const std::string& className, TCommAdapterFactory factory);
int32_t AdapterClassCount();
std::shared_ptr<TKQAbstractCommAdapter> CreateAdapter(int32_t index);
std::shared_ptr<IStompCommAdapter> CreateDefaultAdapter();

template <typename TAdapter>
void RegisterAdapterClass(const std::string& className) {
    RegisterAdapterClass(className, [] { return std::make_shared<TAdapter>(); });
}

}  // namespace ostrel
