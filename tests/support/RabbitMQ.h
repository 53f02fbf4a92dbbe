#pragma once
// The private RabbitMQ node of the tests labelled rabbitmq.
//
// OSTREL_TEST_STOMP_PORT names its STOMP port on 127.0.0.1; without it the
// tests are skipped, unless OSTREL_REQUIRE_RABBITMQ=1 makes that a failure.
// The user is guest, the password the library's default password setting
// (the node's own default, see scripts/rabbitmq).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Settings.h>
#include "tests/support/BrokerNames.h"

namespace ostrel::testing {

class RabbitMQTest : public ::testing::Test {
protected:
    void SetUp() override { UseNode("OSTREL_TEST_STOMP_PORT"); }

    // Takes the node's STOMP port from the environment variable portVariable.
    void UseNode(const char* portVariable) {
        std::string port;
        ReadBrokerSetting(portVariable, port);
        if (port.empty()) return;
        const int32_t number = StrToIntDef(port, 0);
        ASSERT_TRUE(number > 0 && number < 65536) << portVariable << " is not a port: " << port;
        UsePort(number);
    }

    // The value of the environment variable name in value; when it is not set,
    // value stays empty and the test is skipped, or fails under OSTREL_REQUIRE_RABBITMQ=1.
    void ReadBrokerSetting(const char* name, std::string& value) {
        const char* setting = std::getenv(name);
        const char* require = std::getenv("OSTREL_REQUIRE_RABBITMQ");
        if (setting == nullptr || *setting == '\0') {
            if (require != nullptr && std::string(require) == "1")
                FAIL() << "OSTREL_REQUIRE_RABBITMQ=1 but " << name << " is not set";
            GTEST_SKIP() << name << " is not set: no RabbitMQ node to test against";
        }
        value = setting;
    }

    // The node that Url() and Port() name.
    void UsePort(int32_t port) {
        port_ = port;
        password_ = DefaultPassword();
    }

    // stomp://127.0.0.1:PORT followed by suffix (a query, say).
    std::string Url(const std::string& suffix = "") const {
        return "stomp://127.0.0.1:" + std::to_string(port_) + suffix;
    }
    int32_t Port() const { return port_; }
    static std::string User() { return "guest"; }
    const std::string& Password() const { return password_; }
    // A user that scripts/rabbitmq start adds, whose name and password hold
    // backslashes, a colon and escape-like pairs.
    static std::string BackslashUser() { return "ostrel\\test"; }
    std::string BackslashPassword() const { return password_ + "\\n:\\c\\"; }

    // A name no other test uses: prefix, "-", a new GUID's hexadecimal digits.
    static std::string UniqueName(const std::string& prefix) { return UniqueBrokerName(prefix); }

private:
    int32_t port_ = 0;
    std::string password_;
};

}  // namespace ostrel::testing
