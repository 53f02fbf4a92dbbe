#pragma once
// The private ActiveMQ broker of the tests labelled activemq (scripts/activemq).
//
// OSTREL_TEST_ACTIVEMQ_PORT names its STOMP port on 127.0.0.1; without it the
// tests are skipped, unless OSTREL_REQUIRE_ACTIVEMQ=1 makes that a failure.
// The user is guest, the password the library's default password setting
// (the broker's only login, see scripts/activemq).
#include <gtest/gtest.h>

#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Settings.h>
#include "tests/support/Broker.h"

namespace ostrel::testing {

class ActiveMQTest : public ::testing::Test, public TBrokerEndpoint {
protected:
    void SetUp() override {
        ReadBrokerPort("OSTREL_TEST_ACTIVEMQ_PORT", "OSTREL_REQUIRE_ACTIVEMQ", "ActiveMQ", port_);
        password_ = DefaultPassword();
    }
    void TearDown() override { WaitForDeferredReleases(); }
};

}  // namespace ostrel::testing
