#pragma once
// Runs a fake STOMP broker for the life of each test: started in SetUp on
// 127.0.0.1 with an ephemeral port, stopped and joined in TearDown.
#include <gtest/gtest.h>

#include "tests/support/FakeStompBroker.h"

namespace ostrel::testing {

class FakeStompBrokerTest : public ::testing::Test {
protected:
    void SetUp() override { Broker.Start(Mode()); }
    void TearDown() override { Broker.Stop(); }
    // Override for a raw-mode broker.
    virtual TFakeStompBroker::TMode Mode() const { return TFakeStompBroker::TMode::Stomp; }

    TFakeStompBroker Broker;
};

}  // namespace ostrel::testing
