#include <ostrel/transport/KQAdapterRegistry.h>

#include <fmt/printf.h>

#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kAlreadyRegistered = "Adapter class %s is already registered";
const char* const kNoAdapterClasses = "No adapter classes registered";
const char* const kNoDefaultAdapter = "No default adapter class defined";
const char* const kIndexOutOfRange = "Adapter class index %d out of range (count %d)";
}  // namespace

void TKQAdapterRegistry::RegisterAdapterClass(const std::string& className, TCommAdapterFactory factory) {
    Assert(static_cast<bool>(factory));
    std::lock_guard lock(mutex_);
    for (const TEntry& entry : classes_)
        if (entry.ClassName == className) throw EMQException(fmt::sprintf(kAlreadyRegistered, className));
    classes_.push_back(TEntry{className, std::move(factory)});
    if (defaultIndex_ == -1) defaultIndex_ = 0;
}

int32_t TKQAdapterRegistry::AdapterClassCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(classes_.size());
}

std::shared_ptr<TKQAbstractCommAdapter> TKQAdapterRegistry::CreateAdapter(int32_t index) const {
    TCommAdapterFactory factory;
    {
        std::lock_guard lock(mutex_);
        if (classes_.empty()) throw EMQException(kNoAdapterClasses);
        if (index < 0 || static_cast<size_t>(index) >= classes_.size())
            throw EArgumentOutOfRange(fmt::sprintf(kIndexOutOfRange, index, classes_.size()));
        factory = classes_[static_cast<size_t>(index)].Factory;
    }
    // Constructed outside the lock: an adapter's constructor may use the registry.
    return factory();
}

std::shared_ptr<IStompCommAdapter> TKQAdapterRegistry::CreateDefaultAdapter() const {
    int32_t index;
    {
        std::lock_guard lock(mutex_);
        if (classes_.empty()) throw EMQException(kNoAdapterClasses);
        if (defaultIndex_ == -1) throw EMQException(kNoDefaultAdapter);
        index = defaultIndex_;
    }
    return CreateAdapter(index);
}

TKQAdapterRegistry& AdapterRegistry() {
    static TKQAdapterRegistry registry;
    return registry;
}

void RegisterAdapterClass(const std::string& className, TCommAdapterFactory factory) {
    AdapterRegistry().RegisterAdapterClass(className, std::move(factory));
}

int32_t AdapterClassCount() { return AdapterRegistry().AdapterClassCount(); }

std::shared_ptr<TKQAbstractCommAdapter> CreateAdapter(int32_t index) { return AdapterRegistry().CreateAdapter(index); }

std::shared_ptr<IStompCommAdapter> CreateDefaultAdapter() { return AdapterRegistry().CreateDefaultAdapter(); }

}  // namespace ostrel
