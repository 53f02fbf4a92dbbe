// Receipt waits wherever they are made (inside listeners in either dispatch
// mode, on the main thread while frames are handed to it), stopping the
// receive thread while a frame is still arriving, and the end of a session:
// nothing written is lost, DISCONNECT is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnection.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/MainThread.h>
#include "tests/fault/FaultFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;
using namespace std::string_literals;

namespace {

enum class TDispatch { ReceiveThread, MainThread };

std::string DispatchName(const ::testing::TestParamInfo<TDispatch>& info) {
    return info.param == TDispatch::ReceiveThread ? "ReceiveThread" : "MainThread";
}

class ReceiptWaitTest : public ApiFakeTest {
protected:
    void TearDown() override {
        const std::weak_ptr<TKQConnection> weak = connection;
        session.reset();
        if (connection) {
            try {
                connection->Close();
            } catch (...) {
            }
        }
        connection.reset();
        EXPECT_TRUE(WaitUntil([&] {
            if (IsMainThread()) CheckSynchronize();
            return weak.expired();
        }));
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }

    // A connection whose frames go to the receive thread or to this (the main) thread.
    void Open(TDispatch dispatch, const std::string& query = "") {
        ASSERT_TRUE(IsMainThread());
        connection = NewConnection(query);
        connection->GetCommAdapter().SetDispatchOnReceiveThread(dispatch == TDispatch::ReceiveThread);
        connection->Start();
        session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    }
    // A consumer of a new queue and its subscription id as the broker saw it.
    std::pair<IMessageConsumerPtr, std::string> Subscribe(const std::string& queue) {
        const size_t count = Broker.FramesOf("SUBSCRIBE").size() + 1;
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queue));
        return {consumer, SubscriptionOf(WaitFrames("SUBSCRIBE", count).back())};
    }
    // Waits for the condition, serving hand-overs to this thread meanwhile.
    template <typename F>
    static bool Serve(F&& condition) {
        return WaitUntil([&] {
            CheckSynchronize();
            return condition();
        });
    }
    static TFakeFrame Message(const std::string& subscription, const std::string& body, const std::string& queue) {
        return TFakeFrame("MESSAGE",
                          {{"subscription", subscription},
                           {"message-id", "m-" + body},
                           {"destination", "/queue/" + queue},
                           {"content-type", "text/plain"}},
                          body);
    }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
};

class ListenerReceiptTest : public ReceiptWaitTest, public ::testing::WithParamInterface<TDispatch> {};

// Request/reply with a persistent reply sent from the listener. The broker
// sends the next request before each RECEIPT, so every wait meets a message
// that must wait for the listener to return.
TEST_P(ListenerReceiptTest, EveryPersistentReplyIsConfirmedAndListenersSeeOneMessageAtATime) {
    constexpr int kRequests = 5;
    Open(GetParam());
    const auto [consumer, id] = Subscribe("requests");
    const std::string subscription = id;
    std::atomic<int> sent{1};
    Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "SEND") return false;
        if (sent < kRequests) target.Send(Message(subscription, "r" + std::to_string(sent++), "requests"));
        target.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
        return true;
    });
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("replies"));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    consumer->SetMessageListener(std::make_shared<TRecordingListener>([&](const IMessagePtr& message) {
        mostInside = std::max(mostInside.load(), ++inside);
        try {
            producer->Send(session->CreateTextMessage("re " + TextOf(message)));
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e.what());
        }
        {
            std::lock_guard lock(mutex);
            seen.push_back(TextOf(message));
        }
        --inside;
    }));
    connection->Start();
    Broker.Connection(0)->Send(Message(subscription, "r0", "requests"));
    ASSERT_TRUE(Serve([&] {
        std::lock_guard lock(mutex);
        return seen.size() == kRequests;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::vector<std::string>{}, errors);
    EXPECT_EQ((std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}), seen);
    EXPECT_EQ(1, mostInside.load());
    const std::vector<TFakeFrame> replies = Broker.FramesOf("SEND");
    ASSERT_EQ(static_cast<size_t>(kRequests), replies.size());
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ("re r" + std::to_string(i), replies[static_cast<size_t>(i)].Body);
        EXPECT_FALSE(replies[static_cast<size_t>(i)].Header("receipt").empty());
    }
}

// The other receipt waits a listener may make: closing a stream consumer
// (its UNSUBSCRIBE always waits) and closing the connection with
// disconnect.receipt. Both complete at once.
TEST_P(ListenerReceiptTest, UnsubscribeAndDisconnectReceiptsInsideAListener) {
    Open(GetParam(), "?disconnect.receipt=true");
    const auto [consumer, id] = Subscribe("q");
    const IMessageConsumerPtr stream = session->CreateConsumer(session->CreateQueue("s?x-queue-type=stream"));
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<bool> done{false};
    const std::weak_ptr<TKQConnection> weak = connection;
    consumer->SetMessageListener(std::make_shared<TRecordingListener>([&, weak](const IMessagePtr&) {
        try {
            stream->Close();
            if (const auto self = weak.lock()) self->Close();
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e.what());
        }
        done = true;
    }));
    Broker.Connection(0)->Send(Message(id, "close", "q"));
    ASSERT_TRUE(Serve([&] { return done.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::vector<std::string>{}, errors);
    const std::vector<std::string> commands = CommandsAfter(6);
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ("DISCONNECT", commands.back());
    EXPECT_EQ(2, std::count(commands.begin(), commands.end(), "UNSUBSCRIBE"));
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
}

// Stop returns once the step under way has ended (here: a frame still
// arriving), and no listener runs after it until Start, not even for a
// message that this thread reads itself while it waits for the receipt of a
// persistent send. Nothing is torn or lost, and the order holds.
TEST_P(ListenerReceiptTest, StopThenReadOnThisThread) {
    Open(GetParam());
    const auto [consumer, id] = Subscribe("q");
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    const std::shared_ptr<TFakeConnection> wire = Broker.Connection(0);
    wire->Send(Message(id, "one", "q"));
    ASSERT_TRUE(Serve([&] { return listener->Count() == 1; }));

    wire->SendRaw("MESSAGE\nsubscription:" + id + "\nmessage-id:m-two\ndestination:/queue/q\n");
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wire->SendRaw("content-type:text/plain\ncontent-length:3\n\ntwo\0\n"s);
    });
    // Most often the receive thread is inside that frame by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connection->Stop();
    const size_t atStop = listener->Count();
    EXPECT_FALSE(connection->GetCommAdapter().IsReceiveThreadRunning());
    rest.join();

    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("out"));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    wire->Send(Message(id, "three", "q"));
    EXPECT_NO_THROW(producer->Send(session->CreateTextMessage("while stopped")));
    for (int i = 0; i < 30; ++i) {
        CheckSynchronize();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(atStop, listener->Count()) << "a listener ran while the connection was stopped";

    connection->Start();
    ASSERT_TRUE(Serve([&] { return listener->Count() == 3; }));
    EXPECT_EQ("two", TextOf(listener->Message(1)));
    EXPECT_EQ("three", TextOf(listener->Message(2)));
    EXPECT_TRUE(Broker.Errors().empty());
}

// A consumer that waits for its UNSUBSCRIBE receipt while messages keep
// coming: Close neither stalls nor skips DISCONNECT.
TEST_P(ListenerReceiptTest, CloseWithUnsubscribeReceiptsSendsDisconnect) {
    Open(GetParam(), "?unsubscribe.receipt=true&unsubscribe.receipt.timeout=60000");
    const auto [consumer, id] = Subscribe("q");
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    connection->Start();
    for (int i = 0; i < 20; ++i) Broker.Connection(0)->Send(Message(id, "m" + std::to_string(i), "q"));
    ASSERT_TRUE(Serve([&] { return listener->Count() >= 1; }));
    connection->Close();
    EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE", "UNSUBSCRIBE", "DISCONNECT"}), CommandsAfter(4));
}

INSTANTIATE_TEST_SUITE_P(Dispatch, ListenerReceiptTest,
                         ::testing::Values(TDispatch::ReceiveThread, TDispatch::MainThread), DispatchName);

// A window that publishes persistent messages on the main thread while its
// views' listeners run on the main thread too: the receipt wait serves their
// hand-overs, whether the publishing connection is read by this thread or by
// a receive thread of its own; here the broker answers only once a view has
// seen its message.
TEST_F(ReceiptWaitTest, AMainThreadReceiptWaitServesHandOvers) {
    Open(TDispatch::MainThread);
    const auto [consumer, id] = Subscribe("view");
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    const std::string subscription = id;
    for (const bool publisherThread : {false, true}) {
        SCOPED_TRACE(publisherThread ? "the publisher's receive thread reads" : "this thread reads");
        const size_t before = listener->Count();
        auto publisher = NewConnection();
        publisher->GetCommAdapter().SetDispatchOnReceiveThread(true);
        publisher->Start();
        const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        if (publisherThread)
            publishing->CreateConsumer(publishing->CreateQueue("other"))
                ->SetMessageListener(std::make_shared<TRecordingListener>());
        const IMessageProducerPtr producer = publishing->CreateProducer(publishing->CreateQueue("events"));
        producer->SetDeliveryMode(TDeliveryMode::Persistent);
        const size_t wire = Broker.ConnectionCount() - 1;
        Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command != "SEND" || frame.Connection != static_cast<int>(wire)) return false;
            Broker.Connection(0)->Send(Message(subscription, frame.Body, "view"));
            WaitUntil([&] { return listener->Count() == before + 1; });
            target.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
            return true;
        });
        EXPECT_EQ(publisherThread, publisher->GetCommAdapter().IsReceiveThreadRunning());
        EXPECT_NO_THROW(producer->Send(publishing->CreateTextMessage("event")));
        EXPECT_EQ(before + 1, listener->Count());
        Broker.OnFrame(nullptr);
        publisher->Close();
    }
}

// The main thread waits for a receipt on a connection it reads itself and
// meanwhile runs a view's listener that sends on that same connection: the
// inner wait meets the outer wait's RECEIPT first, which is no wrong receipt.
TEST_F(ReceiptWaitTest, NestedReceiptWaitsOnOneConnectionTakeEachOthersReceipts) {
    Open(TDispatch::MainThread);
    const auto [consumer, id] = Subscribe("view");
    const std::string subscription = id;
    auto publisher = StartedConnection();
    const ISessionPtr publishing = publisher->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageProducerPtr producer = publishing->CreateProducer(publishing->CreateQueue("events"));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    std::vector<std::string> errors;
    const auto listener = std::make_shared<TRecordingListener>([&](const IMessagePtr&) {
        try {
            producer->Send(publishing->CreateTextMessage("from the view"));
        } catch (const std::exception& e) {
            errors.push_back(e.what());
        }
    });
    consumer->SetMessageListener(listener);
    const int wire = static_cast<int>(Broker.ConnectionCount()) - 1;
    std::string firstReceipt;
    Broker.OnFrame([&](TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "SEND" || frame.Connection != wire) return false;
        if (firstReceipt.empty()) {
            firstReceipt = frame.Header("receipt");
            Broker.Connection(0)->Send(Message(subscription, "event", "view"));
            return true;
        }
        target.Send(TFakeFrame("RECEIPT", {{"receipt-id", firstReceipt}}));
        target.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
        return true;
    });
    EXPECT_NO_THROW(producer->Send(publishing->CreateTextMessage("from the window")));
    EXPECT_EQ(1u, listener->Count());
    EXPECT_EQ(std::vector<std::string>{}, errors);
    Broker.OnFrame(nullptr);
    publisher->Close();
}

// Closing with unread input (messages the broker pushed) must not reset the
// connection: a broker that reads slowly still gets everything written.
TEST_F(ReceiptWaitTest, ASlowBrokerGetsEverySendAndTheDisconnect) {
    constexpr int kSends = 200;
    Broker.OnFrame([](TFakeConnection&, const TFakeFrame& frame) {
        if (frame.Command == "SEND") std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return false;
    });
    Open(TDispatch::ReceiveThread);
    for (int i = 0; i < 20; ++i) Broker.Connection(0)->Send(Message("nobody", "unread " + std::to_string(i), "x"));
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue("out"));
    producer->SetDeliveryMode(TDeliveryMode::NonPersistent);
    for (int i = 0; i < kSends; ++i) producer->Send(session->CreateTextMessage("s" + std::to_string(i)));
    connection->Close();
    ASSERT_TRUE(Broker.WaitForFrame("DISCONNECT"));
    EXPECT_EQ(static_cast<size_t>(kSends), Broker.FramesOf("SEND").size());
}

}  // namespace
