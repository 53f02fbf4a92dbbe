#pragma once
// A fake broker per test and a recording STOMP client pointed at it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FakeBrokerFixture.h"
#include "tests/support/RecordingStompClient.h"
#include "tests/transport/WaitFor.h"

namespace ostrel::test {

using THeaders = std::vector<std::pair<std::string, std::string>>;

// The message of the exception E that f raises, or "<no exception>".
template <typename E, typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}

class ClientFixture : public fake::FakeStompBrokerTest {
protected:
    void TearDown() override {
        client.reset();
        if (deadFd_ >= 0) ::close(deadFd_);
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

    // A loopback port that refuses connections for the rest of the test:
    // bound, never listening.
    uint16_t DeadPort() {
        if (deadFd_ < 0) {
            deadFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (deadFd_ < 0 || ::bind(deadFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ADD_FAILURE() << "cannot bind a loopback port";
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(deadFd_, reinterpret_cast<sockaddr*>(&bound), &length);
        return ntohs(bound.sin_port);
    }

    std::shared_ptr<TRecordingStompClient> client;

private:
    int deadFd_ = -1;
};

}  // namespace ostrel::test
