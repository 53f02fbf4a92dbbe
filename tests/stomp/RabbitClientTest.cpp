// The STOMP client against the private RabbitMQ node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include "tests/support/DeadPort.h"
#include "tests/support/RabbitMQ.h"
#include "tests/support/RecordingStompClient.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using namespace ostrel::testing;
using ostrel::testing::WaitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class RabbitClient : public RabbitMQTest {
protected:
    void TearDown() override {
        for (auto& client : clients_) {
            try {
                if (client->GetConnected()) client->Disconnect();
            } catch (...) {
            }
        }
        clients_.clear();
    }

    // A client for the node (query appended), connected unless told otherwise.
    std::shared_ptr<TRecordingStompClient> Client(const std::string& query = "", bool connect = true) {
        auto client = TRecordingStompClient::Create(Url(query), User(), Password());
        if (connect) client->Connect();
        clients_.push_back(client);
        return client;
    }

    // Reads frames on this thread until count messages were delivered.
    static bool ReadMessages(TRecordingStompClient& client, size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (client.MessageCount() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            client.GetCommAdapter()->ReadOneMessage(100, false);
        }
        return true;
    }

    // Reads for a while and returns how many messages came.
    static size_t MessagesWithin(TRecordingStompClient& client, std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < deadline) client.GetCommAdapter()->ReadOneMessage(50, false);
        return client.MessageCount();
    }

    static std::vector<std::string> Bodies(const TRecordingStompClient& client) {
        std::vector<std::string> bodies;
        for (const auto& d : client.Deliveries()) bodies.push_back(d.Frame->GetBodyAsString());
        return bodies;
    }

    static void SendText(TKQStompClient& client, const std::string& destination, const std::string& text,
                         const TStompHeaderList& headers = {}) {
        client.Send(destination, text, headers, false, false, -1);
    }

    uint16_t DeadPort() {
        if (!dead_) dead_.emplace();
        return dead_->Port();
    }

private:
    std::vector<std::shared_ptr<TRecordingStompClient>> clients_;
    std::optional<ostrel::testing::TDeadPort> dead_;
};

}  // namespace

TEST_F(RabbitClient, ConnectNegotiatesTheNewestLevel) {
    auto client = Client();
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(STOMP_VERSION_1_2, client->GetCommAdapter()->GetStompVersion());
    EXPECT_EQ("RabbitMQ/3.10.8", client->GetServerName());
    EXPECT_FALSE(client->GetSessionID().empty());
    client->Disconnect();
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ("", client->GetSessionID());
}

TEST_F(RabbitClient, AcceptVersionOptionChoosesTheLevel) {
    auto client = Client("?connect.accept-version=1.1");
    EXPECT_EQ(STOMP_VERSION_1_1, client->GetCommAdapter()->GetStompVersion());
}

TEST_F(RabbitClient, WrongPasswordIsRefusedByTheBroker) {
    auto client = TRecordingStompClient::Create(Url(), User(), "not-the-password");
    try {
        client->Connect();
        ADD_FAILURE() << "connected with a wrong password";
    } catch (const EKQStompServerErrorMessage& e) {
        EXPECT_THAT(e.what(), Not(HasSubstr("not-the-password")));
        EXPECT_THAT(e.what(), HasSubstr("Bad CONNECT"));
    }
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->GetConnected());
}

// CONNECT doubles every backslash, as RabbitMQ unescapes CONNECT at any level:
// "\n" and "\c" stay two characters and a trailing backslash stays one.
TEST_F(RabbitClient, CredentialsWithBackslashesLogIn) {
    for (const char* query : {"", "?connect.accept-version=1.0", "?connect.accept-version=1.1"}) {
        SCOPED_TRACE(query);
        auto client = TRecordingStompClient::Create(Url(query), BackslashUser(), BackslashPassword());
        client->Connect();
        EXPECT_TRUE(client->IsConnected());
        EXPECT_EQ("RabbitMQ/3.10.8", client->GetServerName());
        client->Disconnect();
    }
    // The same password without its last backslash is a wrong one.
    const std::string wrong = BackslashPassword().substr(0, BackslashPassword().size() - 1);
    auto refused = TRecordingStompClient::Create(Url(), BackslashUser(), wrong);
    EXPECT_THROW(refused->Connect(), EKQStompServerErrorMessage);
}

// RabbitMQ sends its own ack, subscription, message-id and destination first
// and a publisher's copies after them; the first ones count, so the ACK names
// the real message and the broker keeps the connection.
TEST_F(RabbitClient, RepeatedHeadersCountWithTheirFirstOccurrence) {
    const std::string queue = "/queue/" + UniqueName("dup");
    auto producer = Client();
    SendText(*producer, queue, "forged", {{"ack", "forged"}, {"subscription", "forged"}, {"x-dup", "first"}});
    auto consumer = Client("?send.receipt=true");
    consumer->Subscribe(queue, 2, "s1", "", false);
    ASSERT_TRUE(ReadMessages(*consumer, 1));
    const auto frame = consumer->Deliveries()[0].Frame;
    EXPECT_EQ("s1", frame->GetHeader("subscription"));
    EXPECT_EQ(queue, frame->GetHeader("destination"));
    EXPECT_NE("forged", frame->GetHeader("ack"));
    // The publisher's copies did arrive, after RabbitMQ's own.
    const auto& headers = frame->GetHeaders();
    EXPECT_EQ(2, std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.Name == "ack"; }));
    consumer->Ack(frame->GetHeader("ack"), "s1", "");
    // A send that waits for its receipt shows the connection still up.
    SendText(*consumer, "/queue/" + UniqueName("after-ack"), "still here");
    EXPECT_TRUE(consumer->IsConnected());
    consumer->Disconnect();
    // Acknowledged: a new subscriber finds the queue empty.
    auto later = Client();
    later->Subscribe(queue, 0, "s2", "", false);
    EXPECT_EQ(0u, MessagesWithin(*later, std::chrono::milliseconds(300)));
}

// RabbitMQ writes CR as "\r" at 1.1 as well.
TEST_F(RabbitClient, CarriageReturnEscapeIsReadAtStomp11) {
    const std::string queue = "/queue/" + UniqueName("cr");
    auto consumer = Client("?connect.accept-version=1.1&subscribe.receipt=true");
    consumer->Subscribe(queue, 0, "s1", "", false);
    auto producer = Client();
    SendText(*producer, queue, "cr", {{"x-cr", "a\rb\r"}});
    ASSERT_TRUE(ReadMessages(*consumer, 1));
    EXPECT_EQ("a\rb\r", consumer->Deliveries()[0].Frame->GetHeader("x-cr"));
    EXPECT_TRUE(consumer->IsConnected());
}

TEST_F(RabbitClient, QueueDeliversInOrderToItsSubscriber) {
    const std::string queue = "/queue/" + UniqueName("q");
    auto producer = Client();
    auto consumer = Client();
    consumer->Subscribe(queue, 0, "s1", "", false);
    for (const char* text : {"one", "two", "three"}) SendText(*producer, queue, text);
    ASSERT_TRUE(ReadMessages(*consumer, 3));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), Bodies(*consumer));
    const auto frame = consumer->Deliveries()[0].Frame;
    EXPECT_EQ("s1", frame->GetHeader("subscription"));
    EXPECT_EQ(queue, frame->GetHeader("destination"));
}

TEST_F(RabbitClient, TopicDeliversToEverySubscriber) {
    const std::string topic = "/topic/" + UniqueName("t");
    auto producer = Client();
    // Receipts make sure both subscriptions exist before the message goes out.
    auto first = Client("?subscribe.receipt=true");
    auto second = Client("?subscribe.receipt=true");
    first->Subscribe(topic, 0, "a", "", false);
    second->Subscribe(topic, 0, "b", "", false);
    SendText(*producer, topic, "news");
    ASSERT_TRUE(ReadMessages(*first, 1));
    ASSERT_TRUE(ReadMessages(*second, 1));
    EXPECT_EQ("news", first->Deliveries()[0].Frame->GetBody());
    EXPECT_EQ("news", second->Deliveries()[0].Frame->GetBody());
}

TEST_F(RabbitClient, ReceiptsForEveryCommandThatAsks) {
    const std::string queue = "/queue/" + UniqueName("r");
    auto client = Client("?subscribe.receipt=true&unsubscribe.receipt=true&send.receipt=true&disconnect.receipt=true");
    client->Subscribe(queue, 0, "s1", "", false);
    EXPECT_THAT(client->GetReceivedReceiptID(), ::testing::StartsWith("subscribe.receipt.id."));
    SendText(*client, queue, "with receipt");
    EXPECT_THAT(client->GetReceivedReceiptID(), ::testing::StartsWith("send.receipt.id."));
    // The message may come before or after the receipt; either way it is delivered.
    ASSERT_TRUE(ReadMessages(*client, 1));
    client->Unsubscribe("s1");
    EXPECT_THAT(client->GetReceivedReceiptID(), ::testing::StartsWith("unsubscribe.receipt.id."));
    client->Disconnect();
    EXPECT_FALSE(client->IsConnected());
}

TEST_F(RabbitClient, NackedMessageIsRedelivered) {
    const std::string queue = "/queue/" + UniqueName("n");
    auto producer = Client();
    SendText(*producer, queue, "keep");
    SendText(*producer, queue, "again");
    auto consumer = Client();
    consumer->Subscribe(queue, 2, "s1", "", false);
    ASSERT_TRUE(ReadMessages(*consumer, 2));
    auto first = consumer->Deliveries()[0].Frame;
    auto second = consumer->Deliveries()[1].Frame;
    EXPECT_EQ("again", second->GetBody());
    consumer->Ack(first->GetHeader("ack"), "s1", "");
    consumer->Nack(second->GetHeader("ack"), "s1", "");
    ASSERT_TRUE(ReadMessages(*consumer, 3));
    auto redelivered = consumer->Deliveries()[2].Frame;
    EXPECT_EQ("again", redelivered->GetBody());
    EXPECT_EQ("true", redelivered->GetHeader("redelivered"));
    consumer->Ack(redelivered->GetHeader("ack"), "s1", "");
    EXPECT_EQ(3u, MessagesWithin(*consumer, std::chrono::milliseconds(300)));
    // Acknowledged messages are gone for a new subscriber too.
    consumer->Disconnect();
    auto later = Client();
    later->Subscribe(queue, 0, "s2", "", false);
    EXPECT_EQ(0u, MessagesWithin(*later, std::chrono::milliseconds(300)));
}

TEST_F(RabbitClient, TransactionHoldsSendsUntilCommitAndDropsThemOnAbort) {
    const std::string queue = "/queue/" + UniqueName("tx");
    auto producer = Client();
    auto consumer = Client();
    consumer->Subscribe(queue, 0, "s1", "", false);

    producer->BeginTransaction("tx-1");
    SendText(*producer, queue, "committed", {{"transaction", "tx-1"}});
    EXPECT_EQ(0u, MessagesWithin(*consumer, std::chrono::milliseconds(300)));
    producer->CommitTransaction("tx-1");
    ASSERT_TRUE(ReadMessages(*consumer, 1));

    producer->BeginTransaction("tx-2");
    SendText(*producer, queue, "aborted", {{"transaction", "tx-2"}});
    producer->AbortTransaction("tx-2");
    SendText(*producer, queue, "after");
    ASSERT_TRUE(ReadMessages(*consumer, 2));
    EXPECT_EQ(2u, MessagesWithin(*consumer, std::chrono::milliseconds(300)));
    EXPECT_EQ((std::vector<std::string>{"committed", "after"}), Bodies(*consumer));
}

TEST_F(RabbitClient, HeartbeatsNegotiatedByOption) {
    auto client = Client("?connect.heart-beat=500,500");
    IStompCommAdapter& adapter = *client->GetCommAdapter();
    EXPECT_GT(adapter.GetOutgoingHeartbeat(), 0);
    EXPECT_GT(adapter.GetIncomingHeartbeat(), 0);
    EXPECT_TRUE(client->WaitForHeartbeat(5000));
    client->CheckHeartbeat();
    client->SendHeartbeat();
    // The broker keeps a connection whose client sends its beats.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        client->SendHeartbeat();
    }
    EXPECT_TRUE(client->WaitForHeartbeat(5000));
    EXPECT_TRUE(client->IsConnected());
}

TEST_F(RabbitClient, FailoverSkipsADeadPort) {
    const std::string url = "failover:(stomp://127.0.0.1:" + std::to_string(DeadPort()) +
                            ",stomp://127.0.0.1:" + std::to_string(Port()) +
                            ")?randomize=false&initialReconnectDelay=10";
    auto client = TRecordingStompClient::Create(url, User(), Password());
    client->SetEnableFailoverProtocol(true);
    client->Connect();
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(std::to_string(Port()), client->GetURI()->GetPort());
    EXPECT_EQ("RabbitMQ/3.10.8", client->GetServerName());
    client->Disconnect();
}

TEST_F(RabbitClient, DisconnectReceiptWithAndWithoutTheReceiveThread) {
    for (const bool thread : {false, true}) {
        SCOPED_TRACE(thread ? "receive thread" : "no receive thread");
        auto client = Client("?disconnect.receipt=true");
        if (thread) {
            client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
            client->GetCommAdapter()->StartReceiveThread();
        }
        client->Disconnect();
        EXPECT_FALSE(client->IsConnected());
        EXPECT_FALSE(client->GetConnected());
        EXPECT_THAT(client->GetReceivedReceiptID(), ::testing::StartsWith("disconnect.receipt.id."));
    }
}

TEST_F(RabbitClient, ReceiveThreadHandsMessagesToTheMainThread) {
    ASSERT_TRUE(IsMainThread());
    const std::string queue = "/queue/" + UniqueName("main");
    constexpr size_t kCount = 50;
    auto consumer = Client("?subscribe.receipt=true");
    consumer->GetCommAdapter()->SetDispatchOnReceiveThread(false);
    consumer->GetCommAdapter()->StartReceiveThread();
    // The receipt comes through the receive thread while this thread waits.
    consumer->Subscribe(queue, 2, "s1", "", false);
    consumer->OnMessage([&](const IStompFrame& frame) { consumer->Ack(frame.GetHeader("ack"), "s1", ""); });
    auto producer = Client();
    for (size_t i = 0; i < kCount; ++i) SendText(*producer, queue, "m" + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return consumer->MessageCount() == kCount;
    }));
    const auto deliveries = consumer->Deliveries();
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ("m" + std::to_string(i), deliveries[i].Frame->GetBody());
        EXPECT_EQ(std::this_thread::get_id(), deliveries[i].Thread);
    }
    consumer->OnMessage(nullptr);
    consumer->Disconnect();
    // Every message was acknowledged: none is left for a new subscriber.
    auto later = Client();
    later->Subscribe(queue, 0, "s2", "", false);
    EXPECT_EQ(0u, MessagesWithin(*later, std::chrono::milliseconds(300)));
}
