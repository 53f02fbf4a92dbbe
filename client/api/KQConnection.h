#pragma once
#include <memory>

#include <ostrel/api/KQAbstractConnection.h>

namespace ostrel {

/// The connection the factory makes. Its sessions are TKQSession, and durable
/// subscribers need no client id. Thread rules and ownership: see
/// TKQAbstractConnection.
class TKQConnection final : public TKQAbstractConnection {
public:
    /// A new connection over the transport, which it owns from now on.
    static std::shared_ptr<TKQConnection> Create(std::shared_ptr<TKQAbstractTransport> transport);

    /// A new TKQSession of this connection.
    ISessionPtr DoCreateSession(bool transacted, TAcknowledgementMode mode) override;
    /// Allows durable subscribers without a client id.
    void CheckDurableSubscription() override {}

private:
    using TKQAbstractConnection::TKQAbstractConnection;
};

}  // namespace ostrel
