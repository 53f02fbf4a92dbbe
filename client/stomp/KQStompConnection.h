#pragma once
// TKQStompConnection: what every STOMP session with one broker has, whatever
// its protocol details: the communication adapter it talks through, the
// broker URI (kept by the adapter), the credentials and the client id sent in
// CONNECT, and the connected flag. TKQStompClient builds on it.
//
// Owns its adapter, and must be its only owner: the adapter's handlers point
// back into this object, and destroying this object must end the adapter's
// receive thread.
//
// Threads: the application thread configures, connects and writes. The
// connected flag is also written by whichever thread handles the broker's
// frames, so it is atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel/stomp/KQConnectWithFailoverSupport.h>
#include <ostrel/wire/KQStompInterfaces.h>
#include <ostrel/wire/KQURI.h>
#include <ostrel/transport/KQCommInterfaces.h>

namespace ostrel {

// The port a broker URI without one gets.
inline constexpr int32_t DefaultStompPort = 61613;

class TKQStompConnection : public virtual IFailoverClient {
public:
    TKQStompConnection() = default;
    ~TKQStompConnection() override;
    TKQStompConnection(const TKQStompConnection&) = delete;
    TKQStompConnection& operator=(const TKQStompConnection&) = delete;

    // The adapter's URI; then the URI's user and password, when not empty,
    // replace the login and the passcode.
    void SetURI(const std::shared_ptr<IURI>& uri) override;
    void Connect() override = 0;
    virtual void Disconnect() = 0;

    // Installing another adapter while the current one is connected raises;
    // clearing (nullptr) is always allowed.
    void SetCommAdapter(std::shared_ptr<IStompCommAdapter> adapter);
    const std::shared_ptr<IStompCommAdapter>& GetCommAdapter() const { return commAdapter_; }

    int32_t GetDefaultPort() const override { return DefaultStompPort; }
    // Whether the adapter can connect to a URI of this scheme.
    bool SupportsScheme(const std::string& scheme) const override;
    // The adapter's connected flag (false without an adapter).
    bool IsConnected() override;
    std::shared_ptr<IURI> GetURI() const;
    // A query parameter of the broker URI, name compared without regard to case.
    std::string GetParameter(const std::string& name) const;

    const std::string& GetLogin() const { return login_; }
    void SetLogin(const std::string& login) { login_ = login; }
    // Secret: never logged and never part of an error text.
    const std::string& GetPasscode() const { return passcode_; }
    void SetPasscode(const std::string& passcode) { passcode_ = passcode; }
    const std::string& GetClientID() const { return clientID_; }
    void SetClientID(const std::string& clientID) { clientID_ = clientID; }
    // Set when CONNECTED arrives, cleared once DISCONNECT was sent.
    bool GetConnected() const { return connected_.load(std::memory_order_acquire); }

protected:
    void SetConnected(bool value) { connected_.store(value, std::memory_order_release); }
    // The adapter, which must be installed; raises EMQException otherwise.
    IStompCommAdapter& Adapter() const;
    // The callback guard's End for this object: drops the adapter, whose
    // destructor ends its receive thread, before the object that handles its
    // frames is torn down. A subclass whose frame handling reaches its own
    // members calls it first in its destructor.
    void EndCallbacks() noexcept;

private:
    std::shared_ptr<IStompCommAdapter> commAdapter_;
    // The adapter as the frame handlers and the commands reach it. Unlike
    // commAdapter_, it stays set while the adapter is being destroyed, so
    // frames handed over while its receive thread ends still find it, and
    // reading it from the delivering thread is never a data race.
    std::atomic<IStompCommAdapter*> adapter_{nullptr};
    std::string login_;
    std::string passcode_;
    std::string clientID_;
    std::atomic<bool> connected_{false};
};

}  // namespace ostrel
