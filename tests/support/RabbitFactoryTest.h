#pragma once
// A RabbitMQ test with a connection factory for the private node.
#include <memory>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/support/RabbitMQ.h"

namespace ostrel::testing {

class RabbitFactoryTest : public RabbitMQTest {
protected:
    void SetUp() override {
        RabbitMQTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        factory = std::make_shared<TKQConnectionFactory>(User(), Password(), Url());
    }
    void TearDown() override {
        factory.reset();
        WaitForDeferredReleases();
    }

    std::shared_ptr<TKQConnectionFactory> factory;
};

}  // namespace ostrel::testing
