#pragma once
// A fake broker per test and a recording STOMP client pointed at it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FakeBrokerFixture.h"
#include "tests/support/RecordingStompClient.h"
#include "tests/support/DeadPort.h"
#include "tests/support/ErrorText.h"
#include "tests/support/WaitUntil.h"

namespace ostrel::testing {

using THeaders = std::vector<std::pair<std::string, std::string>>;

class ClientFixture : public ostrel::testing::FakeStompBrokerTest {
protected:
    void TearDown() override {
        client.reset();
        FakeStompBrokerTest::TearDown();
    }

    // "{url}" becomes the broker's URL, "{host}" its host:port.
    std::string Expand(std::string text) const {
        auto replace = [&](const std::string& key, const std::string& value) {
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
                text.replace(at, key.size(), value);
        };
        replace("{url}", Broker.GetUrl());
        replace("{host}", fmt::format("127.0.0.1:{}", Broker.GetPort()));
        return text;
    }

    // A new client for the broker's URL followed by suffix, or for a whole URL.
    void Make(const std::string& urlOrSuffix, const std::string& login = "guest",
              const std::string& passcode = "secret") {
        client.reset();
        const bool whole = urlOrSuffix.find("://") != std::string::npos;
        client = TRecordingStompClient::Create(whole ? urlOrSuffix : Broker.GetUrl() + urlOrSuffix, login, passcode);
    }
    void Connect(const std::string& suffix) {
        Make(suffix);
        client->Connect();
    }

    // A loopback port that refuses connections for the rest of the test.
    uint16_t DeadPort() {
        if (!dead_) dead_.emplace();
        return dead_->Port();
    }

    std::shared_ptr<TRecordingStompClient> client;

private:
    std::optional<testing::TDeadPort> dead_;
};

}  // namespace ostrel::testing
