#pragma once
// TKQConnection: the connection the factory makes. Its sessions are
// TKQSession, and durable subscribers need no client id. Thread rules and
// ownership: see TKQAbstractConnection.
#include <memory>

#include "client/api/KQAbstractConnection.h"

namespace ostrel {

class TKQConnection final : public TKQAbstractConnection {
public:
    // The connection owns the transport from now on.
    static std::shared_ptr<TKQConnection> Create(std::shared_ptr<TKQAbstractTransport> transport);

    ISessionPtr DoCreateSession(bool transacted, TAcknowledgementMode mode) override;
    void CheckDurableSubscription() override {}

private:
    using TKQAbstractConnection::TKQAbstractConnection;
};

}  // namespace ostrel
