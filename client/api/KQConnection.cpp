#include <ostrel/api/KQConnection.h>

#include <ostrel/api/KQSession.h>

namespace ostrel {

std::shared_ptr<TKQConnection> TKQConnection::Create(std::shared_ptr<TKQAbstractTransport> transport) {
    return Adopt(new TKQConnection(std::move(transport)));
}

ISessionPtr TKQConnection::DoCreateSession(bool transacted, TAcknowledgementMode mode) {
    return TKQSession::Create(shared_from_this(), transacted, mode);
}

}  // namespace ostrel
