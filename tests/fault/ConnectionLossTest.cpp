// A connection that ends without being closed: the broker refuses a
// subscription with an ERROR and closes the socket (RabbitMQ does so for a
// stream that does not exist yet), or the socket just closes. Whoever uses the
// connection learns of it: the exception listener, the next receive, every
// later command, and IsConnected.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <ostrel/api/KQConnection.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/MainThread.h>
#include "tests/fault/FaultFixture.h"
#include "tests/support/RecordingStompClient.h"

using namespace ostrel;
using namespace ostrel::apitest;
using namespace ostrel::faulttest;

namespace {

const char* const kStreamNotFound = "Processing error stream_not_found";

class ConnectionLossTest : public ApiFakeTest {
protected:
    void TearDown() override {
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }

    // Every SUBSCRIBE is answered by an ERROR, and the broker closes the socket.
    void RefuseSubscriptions() {
        Broker.OnFrame([](TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command != "SUBSCRIBE") return false;
            target.Send(TFakeFrame("ERROR", {{"message", "Processing error"}, {"content-type", "text/plain"}},
                                   "stream_not_found"));
            target.Close();
            return true;
        });
    }

    IMQContextPtr Context(const std::string& query = "") {
        return Factory(query)->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
    }

    static IExceptionListenerSupport& Listeners(const IMQContextPtr& context) {
        return dynamic_cast<IExceptionListenerSupport&>(*context);
    }
    static TKQAbstractConnection& ConnectionOf(const IMQContextPtr& context) {
        return dynamic_cast<TKQAbstractConnection&>(*dynamic_cast<TKQMQContext&>(*context).GetConnection());
    }
    static bool Connected(const IMQContextPtr& context) {
        return dynamic_cast<IConnectionInfo&>(*context).IsConnected();
    }
};

TEST_F(ConnectionLossTest, ARefusedSubscriptionReachesTheExceptionListenerOfAListeningConsumer) {
    RefuseSubscriptions();
    const IMQContextPtr context = Context("?subscribe.receipt=false");
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    Listeners(context).SetExceptionListener(errors);
    EXPECT_EQ(errors, Listeners(context).GetExceptionListener());
    // Without subscription receipts CreateConsumer does not wait for the
    // broker: the ERROR comes later, to the receive thread the listener starts.
    const auto consumer = context->CreateConsumer(context->CreateQueue("missing"));
    const auto messages = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(messages);

    ASSERT_TRUE(WaitUntil([&] { return errors->Count() == 1; }));
    EXPECT_EQ(kStreamNotFound, errors->Text(0));
    EXPECT_TRUE(errors->IsServerError(0));
    EXPECT_NE(std::this_thread::get_id(), errors->Thread(0));
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
    EXPECT_FALSE(Connected(context));
    EXPECT_TRUE(WaitUntil([&] { return !ConnectionOf(context).GetCommAdapter().IsReceiveThreadRunning(); }));

    // Every later use raises the broker's ERROR that ended the connection.
    EXPECT_EQ(kStreamNotFound, ErrorText<EKQStompServerErrorMessage>([&] { consumer->Receive(100); }));
    const auto producer = context->CreateProducer();
    EXPECT_EQ(kStreamNotFound,
              ErrorText<EKQStompServerErrorMessage>([&] { producer->Send(context->CreateQueue("q"), "x"); }));
    EXPECT_EQ(kStreamNotFound, ErrorText<EKQStompServerErrorMessage>([&] { consumer->Close(); }));
    context->Close();
    EXPECT_EQ(1u, errors->Count());
    EXPECT_EQ(0u, messages->Count());
}

// CreateConsumer waits for the broker's answer: a refusal is raised by it.
// A stream subscription waits even with subscribe.receipt=false.
TEST_F(ConnectionLossTest, ARefusedSubscriptionFailsItsCreateConsumerAndTellsTheListener) {
    const struct {
        const char* Query;
        const char* Queue;
    } cases[] = {
        {"", "missing"},
        {"?subscribe.receipt=false", "account-42?x-queue-type=stream&x-stream-offset=first&prefetch-count=10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Queue);
        RefuseSubscriptions();
        const IMQContextPtr context = Context(c.Query);
        const auto errors = std::make_shared<TRecordingExceptionListener>();
        Listeners(context).SetExceptionListener(errors);
        const auto queue = context->CreateQueue(c.Queue);
        EXPECT_EQ(kStreamNotFound, ErrorText<EKQStompServerErrorMessage>([&] { context->CreateConsumer(queue); }));
        ASSERT_EQ(1u, errors->Count());
        EXPECT_EQ(kStreamNotFound, errors->Text(0));
        EXPECT_FALSE(Connected(context));
        EXPECT_EQ(kStreamNotFound, ErrorText<EKQStompServerErrorMessage>([&] { context->CreateConsumer(queue); }));
        context->Close();
        EXPECT_EQ(1u, errors->Count());
    }
}

TEST_F(ConnectionLossTest, ARefusedSubscriptionFailsTheSynchronousReceiveAndThenEveryReceive) {
    RefuseSubscriptions();
    const IMQContextPtr context = Context("?subscribe.receipt=false");
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    Listeners(context).SetExceptionListener(errors);
    const auto consumer = context->CreateConsumer(context->CreateQueue("missing"));
    EXPECT_EQ(kStreamNotFound, ErrorText<EKQStompServerErrorMessage>([&] { consumer->Receive(5000); }));
    // The listener hears of it too, on the thread that read the ERROR.
    ASSERT_EQ(1u, errors->Count());
    EXPECT_EQ(std::this_thread::get_id(), errors->Thread(0));
    EXPECT_FALSE(Connected(context));
    for (const std::function<void()>& receive : std::initializer_list<std::function<void()>>{
             [&] { consumer->Receive(100); }, [&] { consumer->Receive(); }, [&] { consumer->ReceiveNoWait(); }})
        EXPECT_EQ(kStreamNotFound, ErrorText<EKQStompServerErrorMessage>(receive));
}

// Nobody reads the connection (no listener, no receipt): the ERROR waits
// unread until the next call, which raises it instead of writing after it.
TEST_F(ConnectionLossTest, ARefusedSendIsRaisedByTheNextCallAndNothingIsWrittenAfterIt) {
    Broker.OnFrame([](TFakeConnection& target, const TFakeFrame& frame) {
        if (frame.Command != "SEND" || frame.Header("destination") != "/exchange/nosuch") return false;
        target.Send(TFakeFrame("ERROR", {{"message", "not_found"}}, "NOT_FOUND - no exchange 'nosuch' in vhost '/'"));
        target.Close();
        return true;
    });
    const std::string refusal = "not_found NOT_FOUND - no exchange 'nosuch' in vhost '/'";
    for (const bool withListener : {false, true}) {
        SCOPED_TRACE(withListener ? "exception listener" : "no exception listener");
        const size_t index = Broker.ConnectionCount();
        const size_t sendsBefore = Broker.FramesOf("SEND").size();
        const IMQContextPtr context = Factory()->CreateContext(TAcknowledgementMode::AutoAcknowledge);
        const auto errors = std::make_shared<TRecordingExceptionListener>();
        if (withListener) Listeners(context).SetExceptionListener(errors);
        const auto producer = context->CreateProducer();
        producer->SetDeliveryMode(TDeliveryMode::NonPersistent);
        const auto queue = context->CreateQueue("q");
        producer->Send(context->CreateTopic("/exchange/nosuch"), "refused");
        ASSERT_TRUE(Broker.WaitForConnections(index + 1));
        ASSERT_TRUE(Broker.Connection(index)->WaitClosed());
        // The broker's reason, for this send and every command after it.
        EXPECT_EQ(refusal, ErrorText<EKQStompServerErrorMessage>([&] { producer->Send(queue, "lost"); }));
        EXPECT_EQ(refusal, ErrorText<EKQStompServerErrorMessage>([&] { producer->Send(queue, "lost too"); }));
        EXPECT_EQ(refusal, ErrorText<EKQStompServerErrorMessage>([&] { context->CreateConsumer(queue); }));
        EXPECT_EQ(sendsBefore + 1, Broker.FramesOf("SEND").size());
        EXPECT_FALSE(Connected(context));
        if (withListener) {
            ASSERT_EQ(1u, errors->Count());
            EXPECT_EQ(refusal, errors->Text(0));
            EXPECT_TRUE(errors->IsServerError(0));
            EXPECT_EQ(std::this_thread::get_id(), errors->Thread(0));
        }
        context->Close();
        EXPECT_EQ(withListener ? 1u : 0u, errors->Count());
    }
}

// A broken socket is one of the library's errors: a handler for EMQException
// catches it, and the listener finds the socket's error as the nested cause.
TEST_F(ConnectionLossTest, ASocketFailureIsAnEMQExceptionWithTheTcpErrorFindable) {
    const IMQContextPtr context = Context();
    std::string nested;
    struct TNested : IExceptionListener {
        std::string* Cause;
        void OnException(const EMQException& error) override {
            try {
                std::rethrow_if_nested(error);
            } catch (const ETcpError& e) {
                *Cause = e.what();
            }
        }
    };
    const auto finder = std::make_shared<TNested>();
    finder->Cause = &nested;
    Listeners(context).SetExceptionListener(finder);
    const auto producer = context->CreateProducer();
    const auto queue = context->CreateQueue("q");
    Broker.Connection(0)->Close();
    ASSERT_TRUE(Broker.Connection(0)->WaitClosed());
    std::string caught;
    try {
        producer->Send(queue, "x");
    } catch (const EMQException& e) {
        caught = e.what();
        EXPECT_NE(nullptr, dynamic_cast<const ETcpError*>(&e));
    }
    EXPECT_EQ("Connection closed gracefully.", caught);
    EXPECT_EQ("Connection closed gracefully.", nested);
    EXPECT_EQ(0u, Broker.FramesOf("SEND").size());
    context->Close();
}

TEST_F(ConnectionLossTest, TheListenerRunsOnTheMainThreadWhenFramesAreHandedThere) {
    const auto connection = StartedConnection();
    connection->GetCommAdapter().SetDispatchOnReceiveThread(false);
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto consumer = session->CreateConsumer(session->CreateQueue("q"));
    consumer->SetMessageListener(std::make_shared<TRecordingListener>());
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE"));
    Broker.Connection(0)->Close();
    ASSERT_TRUE(IsMainThread());
    ASSERT_TRUE(WaitUntil([&] {
        CheckSynchronize();
        return errors->Count() == 1;
    }));
    EXPECT_EQ(std::this_thread::get_id(), errors->Thread(0));
    EXPECT_EQ("The connection to the broker was lost: Connection closed gracefully.", errors->Text(0));
    EXPECT_FALSE(errors->IsServerError(0));
    EXPECT_FALSE(connection->IsConnected());
}

TEST_F(ConnectionLossTest, ClosingTheConnectionIsNoLoss) {
    const auto connection = StartedConnection("?disconnect.receipt=true&disconnect.receipt.timeout=300");
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    session->CreateConsumer(session->CreateQueue("q"))->SetMessageListener(std::make_shared<TRecordingListener>());
    // Not even when the broker lets the DISCONNECT receipt wait run out.
    Broker.SetAnswerReceipts(false);
    connection->Close();
    EXPECT_TRUE(Broker.Connection(0)->WaitClosed());
    SleepMs(300);
    EXPECT_EQ(0u, errors->Count());
}

// The broker closes the connection right after the RECEIPT of a DISCONNECT;
// the receive thread may find that close before the waiter sees the receipt.
TEST_F(ConnectionLossTest, TheCloseAfterADisconnectReceiptIsNoFailure) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto client = ostrel::testing::TRecordingStompClient::Create(Broker.GetUrl() + "?disconnect.receipt=true");
        client->Connect();
        client->GetCommAdapter()->SetDispatchOnReceiveThread(true);
        client->GetCommAdapter()->StartReceiveThread();
        EXPECT_EQ("<no exception>", ErrorText<Exception>([&] { client->Disconnect(); }));
        EXPECT_FALSE(client->GetConnected());
        EXPECT_EQ(nullptr, client->GetConnectionFailure());
    }
}

TEST_F(ConnectionLossTest, TheExceptionListenerMayCloseOrDropItsConnection) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "close");
        auto holder = std::make_shared<IConnectionPtr>(NewConnection());
        (*holder)->Start();
        const size_t index = Broker.ConnectionCount() - 1;
        const std::weak_ptr<IConnection> weak = *holder;
        struct TClosing : IExceptionListener {
            std::function<void()> Step;
            void OnException(const EMQException&) override { Step(); }
        };
        const auto closing = std::make_shared<TClosing>();
        const auto stepped = std::make_shared<std::atomic<bool>>(false);
        closing->Step = [holder, drop, stepped] {
            if (drop)
                holder->reset();
            else if (*holder)
                (*holder)->Close();
            stepped->store(true);
        };
        dynamic_cast<IExceptionListenerSupport&>(**holder).SetExceptionListener(closing);
        const ISessionPtr session = (*holder)->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        session->CreateConsumer(session->CreateQueue("q"))->SetMessageListener(std::make_shared<TRecordingListener>());
        Broker.Connection(index)->Close();
        if (drop) {
            ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
        } else {
            const auto connection = std::dynamic_pointer_cast<TKQAbstractConnection>(*holder);
            ASSERT_TRUE(WaitUntil([&] { return connection->GetClosed(); }));
        }
        // The listener has returned; emptying the holder ends the cycle
        // connection -> listener -> holder.
        ASSERT_TRUE(WaitUntil([&] { return stepped->load(); }));
        holder->reset();
        WaitForDeferredReleases();
        // The reporting thread lets go of the connection once the call is over.
        EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
    }
}

// The socket closes while the listener is busy; the receive thread's check
// after the delivery is what finds it.
TEST_F(ConnectionLossTest, ASocketClosedWhileTheListenerRunsIsReported) {
    const auto connection = StartedConnection();
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto consumer = session->CreateConsumer(session->CreateQueue("q"));
    const std::string id = WaitFrames("SUBSCRIBE", 1)[0].Header("id");
    std::atomic<bool> closed{false};
    consumer->SetMessageListener(std::make_shared<TRecordingListener>(
        [&](const IMessagePtr&) { EXPECT_TRUE(WaitUntil([&] { return closed.load(); })); }));
    SendMessage(id, "last");
    Broker.Connection(0)->Close();
    ASSERT_TRUE(Broker.Connection(0)->WaitClosed());
    closed = true;
    ASSERT_TRUE(WaitUntil([&] { return errors->Count() == 1; }));
    EXPECT_EQ("The connection to the broker was lost: Connection closed gracefully.", errors->Text(0));
    EXPECT_FALSE(connection->IsConnected());
    connection->Close();
}

// Nobody reads: the producer's own write is what finds the connection gone.
TEST_F(ConnectionLossTest, AFailedSendEndsTheSessionAndIsReported) {
    const IMQContextPtr context = Context();
    const auto errors = std::make_shared<TRecordingExceptionListener>();
    Listeners(context).SetExceptionListener(errors);
    const auto producer = context->CreateProducer();
    const auto queue = context->CreateQueue("q");
    Broker.Connection(0)->Close();
    ASSERT_TRUE(Broker.Connection(0)->WaitClosed());
    // The first write after the peer closed may still be taken by the system.
    std::string failure;
    for (int i = 0; i < 200 && failure.empty(); ++i) {
        try {
            producer->Send(queue, "x");
        } catch (const ETcpError& e) {
            failure = e.what();
        }
        SleepMs(10);
    }
    ASSERT_FALSE(failure.empty());
    ASSERT_EQ(1u, errors->Count());
    EXPECT_EQ("The connection to the broker was lost: " + failure, errors->Text(0));
    EXPECT_EQ(std::this_thread::get_id(), errors->Thread(0));
    EXPECT_FALSE(Connected(context));
    EXPECT_EQ("Not connected! Command: SEND",
              ErrorText<EKQStompClientNotConnectedError>([&] { producer->Send(queue, "x"); }));
    context->Close();
    EXPECT_EQ(1u, errors->Count());
}

TEST_F(ConnectionLossTest, ALostSocketFailsTheCommandsThatFollow) {
    const IMQContextPtr context = Context();
    const auto producer = context->CreateProducer();
    const auto consumer = context->CreateConsumer(context->CreateQueue("q"));
    ASSERT_TRUE(Broker.WaitForFrame("SUBSCRIBE"));
    Broker.Connection(0)->Close();
    // A synchronous receive finds the end of the stream, which ends the session.
    EXPECT_EQ("Connection closed gracefully.", ErrorText<ETcpConnClosedGracefully>([&] { consumer->Receive(2000); }));
    EXPECT_FALSE(Connected(context));
    EXPECT_EQ("Not connected! Command: SEND",
              ErrorText<EKQStompClientNotConnectedError>([&] { producer->Send(context->CreateQueue("q"), "x"); }));
    EXPECT_EQ("The connection to the broker was lost: Connection closed gracefully.",
              ErrorText<EKQStompClientNotConnectedError>([&] { consumer->ReceiveNoWait(); }));
}

}  // namespace
