#pragma once
// The private ActiveMQ broker of the tests labelled activemq (scripts/activemq).
//
// OSTREL_TEST_ACTIVEMQ_PORT names its STOMP port on 127.0.0.1; without it the
// tests are skipped, unless OSTREL_REQUIRE_ACTIVEMQ=1 makes that a failure.
// The user is guest, the password the library's default password setting
// (the broker's only login, see scripts/activemq).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Convert.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Settings.h>
#include "tests/support/BrokerNames.h"

namespace ostrel::testing {

class ActiveMQTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* setting = std::getenv("OSTREL_TEST_ACTIVEMQ_PORT");
        if (setting == nullptr || *setting == '\0') {
            const char* require = std::getenv("OSTREL_REQUIRE_ACTIVEMQ");
            if (require != nullptr && std::string(require) == "1")
                FAIL() << "OSTREL_REQUIRE_ACTIVEMQ=1 but OSTREL_TEST_ACTIVEMQ_PORT is not set";
            GTEST_SKIP() << "OSTREL_TEST_ACTIVEMQ_PORT is not set: no ActiveMQ broker to test against";
        }
        port_ = StrToIntDef(setting, 0);
        ASSERT_TRUE(port_ > 0 && port_ < 65536) << "OSTREL_TEST_ACTIVEMQ_PORT is not a port: " << setting;
        password_ = DefaultPassword();
    }
    void TearDown() override { WaitForDeferredReleases(); }

    // stomp://127.0.0.1:PORT followed by suffix (a query, say).
    std::string Url(const std::string& suffix = "") const {
        return "stomp://127.0.0.1:" + std::to_string(port_) + suffix;
    }
    int32_t Port() const { return port_; }
    static std::string User() { return "guest"; }
    const std::string& Password() const { return password_; }
    std::shared_ptr<TKQConnectionFactory> Factory(const std::string& suffix = "") const {
        return std::make_shared<TKQConnectionFactory>(User(), Password(), Url(suffix));
    }

    // A name no other test uses: prefix, "-", a new GUID's hexadecimal digits.
    static std::string UniqueName(const std::string& prefix) { return UniqueBrokerName(prefix); }

private:
    int32_t port_ = 0;
    std::string password_;
};

}  // namespace ostrel::testing
