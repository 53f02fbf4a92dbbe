#pragma once
// A fake broker per test and factories that point at it; helpers to read the
// frames the library wrote and to play MESSAGE frames back.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/messaging/KQMQInterfaces.h>
#include "tests/support/FakeBrokerFixture.h"
#include "tests/support/ErrorText.h"
#include "tests/support/MessageText.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/WaitUntil.h"

namespace ostrel::apitest {

using ostrel::testing::TFakeFrame;

using testing::ErrorText;
using testing::TextOf;
using testing::TRecordingListener;
using testing::WaitUntil;

class ApiFakeTest : public ostrel::testing::FakeStompBrokerTest {
protected:
    std::shared_ptr<TKQConnectionFactory> Factory(const std::string& query = "") {
        return std::make_shared<TKQConnectionFactory>("guest", "not-the-password", Broker.GetUrl() + query);
    }
    std::shared_ptr<TKQConnection> NewConnection(const std::string& query = "") {
        return std::dynamic_pointer_cast<TKQConnection>(Factory(query)->CreateConnection());
    }
    std::shared_ptr<TKQConnection> StartedConnection(const std::string& query = "") {
        auto connection = NewConnection(query);
        connection->Start();
        return connection;
    }

    // The frames of one command, after waiting until count of them arrived.
    std::vector<TFakeFrame> WaitFrames(const std::string& command, size_t count) {
        EXPECT_TRUE(Broker.WaitForFrame(command, count)) << "waiting for " << count << " " << command;
        return Broker.FramesOf(command);
    }
    // Every command the client wrote, in order, after CONNECT.
    std::vector<std::string> Commands() const {
        std::vector<std::string> commands;
        for (const TFakeFrame& frame : Broker.Frames())
            if (frame.Command != "CONNECT") commands.push_back(frame.Command);
        return commands;
    }
    // Waits until the broker has count frames in all, then the commands.
    std::vector<std::string> CommandsAfter(size_t count) {
        EXPECT_TRUE(Broker.WaitForFrames(count));
        return Commands();
    }

    void SendMessage(const std::string& subscription, const std::string& body = "hello",
                     const std::string& destination = "/queue/a", size_t connection = 0) {
        Broker.Connection(connection)
            ->Send(TFakeFrame("MESSAGE",
                              {{"subscription", subscription},
                               {"message-id", "m-" + body},
                               {"ack", "ack-" + body},
                               {"destination", destination},
                               {"content-type", "text/plain"}},
                              body));
    }

    static std::string SubscriptionOf(const TFakeFrame& subscribe) { return subscribe.Header("id"); }
};

// True for a GUID text in registry form.
inline bool IsGuidText(const std::string& text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const char c = text[i];
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace ostrel::apitest
