#pragma once
// Helpers the tests against a real broker share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <ostrel/core/Convert.h>
#include <ostrel/core/Guid.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include "tests/support/MessageText.h"

namespace ostrel::testing {

// A name no other test uses: prefix, "-", a new GUID's hexadecimal digits.
inline std::string UniqueBrokerName(const std::string& prefix) {
    std::string name = prefix + "-";
    for (char c : LowerCase(NewGuidText()))
        if (c != '{' && c != '}' && c != '-') name += c;
    return name;
}

// The port in the environment variable portVariable goes to port. When it
// is not set the test is skipped, or fails when requireVariable is "1".
inline void ReadBrokerPort(const char* portVariable, const char* requireVariable, const char* broker,
                           int32_t& port) {
    const char* setting = std::getenv(portVariable);
    if (setting == nullptr || *setting == '\0') {
        const char* require = std::getenv(requireVariable);
        if (require != nullptr && std::string(require) == "1")
            FAIL() << requireVariable << "=1 but " << portVariable << " is not set";
        GTEST_SKIP() << portVariable << " is not set: no " << broker << " broker to test against";
    }
    port = StrToIntDef(setting, 0);
    ASSERT_TRUE(port > 0 && port < 65536) << portVariable << " is not a port: " << setting;
}

// Takes every message of the queue on a started connection, which it closes;
// the texts in arrival order.
inline std::vector<std::string> DrainQueueTexts(const IConnectionPtr& connection, const std::string& queueName) {
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queueName));
    std::vector<std::string> texts;
    while (const IMessagePtr message = consumer->Receive(500)) texts.push_back(TextOf(message));
    connection->Close();
    return texts;
}

}  // namespace ostrel::testing
