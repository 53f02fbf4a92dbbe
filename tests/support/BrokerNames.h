#pragma once
// Helpers the tests against a real broker share.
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
