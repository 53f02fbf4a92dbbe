#include <ostrel/stomp/KQStompConnection.h>

#include <ostrel/core/CallbackGuard.h>
#include <ostrel/core/Exceptions.h>

namespace ostrel {

namespace {
const char* const kChangingAdapter = "Changing the CommAdapter is not supported when the connection is active";
const char* const kNoAdapter = "No communication adapter installed";
}  // namespace

TKQStompConnection::~TKQStompConnection() { EndCallbacks(); }

void TKQStompConnection::SetURI(const std::shared_ptr<IURI>& uri) {
    Assert(uri != nullptr);
    Adapter().SetURI(uri);
    if (!uri->GetUser().empty()) login_ = uri->GetUser();
    if (!uri->GetPassword().empty()) passcode_ = uri->GetPassword();
}

void TKQStompConnection::SetCommAdapter(std::shared_ptr<IStompCommAdapter> adapter) {
    if (adapter && commAdapter_ && commAdapter_ != adapter && commAdapter_->IsConnected())
        throw EMQException(kChangingAdapter);
    commAdapter_ = std::move(adapter);
    adapter_.store(commAdapter_.get(), std::memory_order_release);
}

bool TKQStompConnection::IsConnected() {
    IStompCommAdapter* adapter = adapter_.load(std::memory_order_acquire);
    return adapter != nullptr && adapter->IsConnected();
}

bool TKQStompConnection::SupportsScheme(const std::string& scheme) const { return Adapter().SupportsScheme(scheme); }

std::shared_ptr<IURI> TKQStompConnection::GetURI() const { return Adapter().GetURI(); }

std::string TKQStompConnection::GetParameter(const std::string& name) const { return Adapter().GetParameter(name); }

IStompCommAdapter& TKQStompConnection::Adapter() const {
    IStompCommAdapter* adapter = adapter_.load(std::memory_order_acquire);
    if (adapter == nullptr) throw EMQException(kNoAdapter);
    return *adapter;
}

void TKQStompConnection::EndCallbacks() noexcept {
    // The adapter's destructor ends its receive thread and waits for it (on
    // the main thread it keeps serving hand-overs meanwhile). adapter_ stays
    // set until then, for frames handed over while the thread ends.
    TKQCallbackGuard::End(commAdapter_);
    adapter_.store(nullptr, std::memory_order_release);
}

}  // namespace ostrel
