#pragma once
// Tests of the messaging API against the private RabbitMQ node, each making
// its own started connections.
#include <string>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/support/RabbitMQ.h"

namespace ostrel::testing {

class RabbitConnectionTest : public RabbitMQTest {
protected:
    void TearDown() override { WaitForDeferredReleases(); }

    // A started connection to url (the node's own with its query, say).
    IConnectionPtr Started(const std::string& url) {
        TKQConnectionFactory factory(User(), Password(), url);
        IConnectionPtr connection = factory.CreateConnection();
        connection->Start();
        return connection;
    }
};

}  // namespace ostrel::testing
