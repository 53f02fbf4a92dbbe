#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Exceptions.h>
#include <ostrel/core/MainThread.h>
#include <ostrel/messaging/KQMQTransportRabbitMQ.h>
#include "tests/support/MessageText.h"
#include "tests/support/RabbitFactoryTest.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/StreamTraffic.h"

using namespace ostrel;
using ostrel::testing::TextOf;
using SteadyClock = std::chrono::steady_clock;

namespace {

using ostrel::testing::TRecordingListener;

// A listener whose step runs first, so that what the step records is visible
// once Count grows.
std::shared_ptr<TRecordingListener> Collecting(TRecordingListener::TStep step = nullptr) {
    return std::make_shared<TRecordingListener>(std::move(step), TRecordingListener::TStepRuns::BeforeRecording);
}

// Polls the condition for up to limit; on the main thread, calls handed over
// by receive threads are served meanwhile.
template <typename Condition>
bool WaitServing(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = SteadyClock::now() + limit;
    while (!condition()) {
        if (SteadyClock::now() > deadline) return false;
        if (IsMainThread()) CheckSynchronize();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RabbitApiTest : public ostrel::testing::RabbitFactoryTest {
protected:
    static std::string Unique(const std::string& prefix) { return UniqueName(prefix); }
    IConnectionPtr Started(TAcknowledgementMode mode, ISessionPtr& session) {
        IConnectionPtr connection = factory->CreateConnection();
        connection->Start();
        session = connection->CreateSession(mode);
        return connection;
    }
};

TEST_F(RabbitApiTest, ListenerRunsOnTheReceiveThread) {
    const IMQContextPtr context = factory->CreateContext();
    const auto queue = context->CreateQueue(Unique("listener"));
    const auto listener = Collecting();
    const auto consumer = context->CreateConsumer(queue);
    consumer->SetMessageListener(listener);
    const auto producer = context->CreateProducer();
    producer->Send(queue, "one")->Send(queue, "two");
    ASSERT_TRUE(WaitServing([&] { return listener->Count() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), listener->Texts());
    for (const auto& thread : listener->Threads()) EXPECT_NE(std::this_thread::get_id(), thread);
    context->Close();
}

// A login the broker refuses fails the start as the README's exception table
// says: EMQException, the broker's "Bad CONNECT" quoted, the password not; and
// a password with backslashes logs in through the API too.
TEST_F(RabbitApiTest, LoginsRefusedAndAcceptedAsDocumented) {
    TKQConnectionFactory refused(User(), "not-the-password", Url());
    const IConnectionPtr connection = refused.CreateConnection();
    try {
        connection->Start();
        ADD_FAILURE() << "started with a wrong password";
    } catch (const EKQStompServerErrorMessage& e) {
        ADD_FAILURE() << "a refused login raised EKQStompServerErrorMessage: " << e.what();
    } catch (const EMQException& e) {
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith("The connection has failed due to a transport problem: Bad CONNECT"));
        EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("not-the-password")));
    }
    TKQConnectionFactory backslashes(BackslashUser(), BackslashPassword(), Url());
    const IMQContextPtr context = backslashes.CreateContext();
    const auto queue = context->CreateQueue(Unique("backslash-login"));
    context->CreateProducer()->Send(queue, "in");
    EXPECT_EQ("in", std::dynamic_pointer_cast<ITextMessage>(context->CreateConsumer(queue)->Receive(5000))->GetText());
    context->Close();
}

// RabbitMQ answers a SEND to an exchange that does not exist with an ERROR and
// closes the connection. With nobody reading, the next call finds it and
// raises it, and so does every call after it; nothing goes out after it.
TEST_F(RabbitApiTest, ARefusedNonPersistentSendIsReportedWithTheBrokersReason) {
    for (const bool withListener : {false, true}) {
        SCOPED_TRACE(withListener ? "exception listener" : "no exception listener");
        const IMQContextPtr context = factory->CreateContext();
        const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
        if (withListener) dynamic_cast<IExceptionListenerSupport&>(*context).SetExceptionListener(errors);
        const auto queue = context->CreateQueue(Unique("after-refusal"));
        const auto producer = context->CreateProducer()->SetDeliveryMode(TDeliveryMode::NonPersistent);
        producer->Send(context->CreateTopic("/exchange/" + Unique("nosuch")), "refused");
        // The ERROR arrives meanwhile; nothing reads it.
        SleepMs(300);
        std::vector<std::string> refusals;
        for (int i = 0; i < 3; ++i) {
            try {
                producer->Send(queue, "after " + std::to_string(i));
                refusals.push_back("<sent>");
            } catch (const EKQStompServerErrorMessage& e) {
                refusals.push_back(e.what());
            } catch (const std::exception& e) {
                refusals.push_back(std::string("<other: ") + e.what() + ">");
            }
        }
        ASSERT_EQ(3u, refusals.size());
        EXPECT_THAT(refusals[0], ::testing::StartsWith("not_found NOT_FOUND - no exchange"));
        EXPECT_EQ((std::vector<std::string>{refusals[0], refusals[0], refusals[0]}), refusals);
        if (withListener) {
            ASSERT_EQ(1u, errors->Count());
            EXPECT_EQ(refusals[0], errors->Text(0));
            EXPECT_TRUE(errors->IsServerError(0));
        }
        context->Close();
        // None of those sends reached the queue.
        const IMQContextPtr reader = factory->CreateContext();
        EXPECT_EQ(nullptr, reader->CreateConsumer(queue)->Receive(500));
        reader->Close();
    }
}

// A message with a "transformation" the connection does not know never
// reaches the listener and is not dropped without a word: the exception
// listener hears of it each time, and RabbitMQ takes it back, requeued once
// and then dropped (the queue has no dead-letter exchange).
TEST_F(RabbitApiTest, AnUndeliverableMessageIsToldRequeuedOnceAndThenDropped) {
    ISessionPtr session;
    const IConnectionPtr connection = Started(TAcknowledgementMode::ClientIndividualAcknowledge, session);
    const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    dynamic_cast<IExceptionListenerSupport&>(*connection).SetExceptionListener(errors);
    const std::string name = Unique("undeliverable");
    const auto queue = session->CreateQueue(name);
    const auto consumer = session->CreateConsumer(queue);
    const auto listener = Collecting([](const IMessagePtr& message) { message->Acknowledge(); });
    consumer->SetMessageListener(listener);
    auto sender = std::make_shared<TKQMQTransportRabbitMQ>();
    sender->SetLogin(User());
    sender->SetPasscode(Password());
    sender->SetURI(CreateURI(Url(), DefaultStompPort));
    sender->Connect();
    sender->Send("/queue/" + name, "?", {{"content-type", "text/plain"}, {"transformation", "x"}}, false, true, -1);
    session->CreateProducer(queue)->Send(session->CreateTextMessage("fine"));
    ASSERT_TRUE(WaitServing([&] { return listener->Count() == 1 && errors->Count() == 2; }));
    EXPECT_EQ((std::vector<std::string>{"fine"}), listener->Texts());
    for (size_t i = 0; i < 2; ++i)
        EXPECT_THAT(errors->Text(i), ::testing::EndsWith("could not be handed to its listener: Transformation error: "
                                                         "unknown transformation x"));
    SleepMs(500);
    EXPECT_EQ(2u, errors->Count());
    connection->Close();
    sender->Disconnect();
    const IMQContextPtr reader = factory->CreateContext();
    EXPECT_EQ(nullptr, reader->CreateConsumer(queue)->Receive(500));
    reader->Close();
}

// With a wake-up hook installed the process counts as a GUI program: the
// receive thread hands every frame to the main thread.
// Two sessions on one connection, a thousand messages each, interleaved: every
// message reaches its own session's listener once, in order. The second
// listener is set only after its messages were read and kept for it.
void ExpectEachOfTwoSessionsGetsItsOwn(TKQConnectionFactory& factory, const std::string& nameA,
                                       const std::string& nameB) {
    const IConnectionPtr connection = factory.CreateConnection();
    connection->Start();
    const ISessionPtr first = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const ISessionPtr second = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto queueA = first->CreateQueue(nameA);
    const auto queueB = second->CreateQueue(nameB);
    const auto listenerA = Collecting();
    const auto listenerB = Collecting();
    first->CreateConsumer(queueA)->SetMessageListener(listenerA);
    const IMessageConsumerPtr consumerB = second->CreateConsumer(queueB);

    constexpr int kEach = 1000;
    const IMQContextPtr sender = factory.CreateContext();
    const auto producer = sender->CreateProducer();
    std::vector<std::string> expectedA;
    std::vector<std::string> expectedB;
    for (int i = 0; i < kEach; ++i) {
        expectedA.push_back("a" + std::to_string(i));
        expectedB.push_back("b" + std::to_string(i));
        producer->Send(queueA, expectedA.back())->Send(queueB, expectedB.back());
    }
    ASSERT_TRUE(WaitServing([&] { return listenerA->Count() >= kEach; }, std::chrono::seconds(60)));
    consumerB->SetMessageListener(listenerB);
    ASSERT_TRUE(WaitServing([&] { return listenerB->Count() >= kEach; }, std::chrono::seconds(60)))
        << listenerB->Count();
    WaitServing([] { return false; }, std::chrono::milliseconds(300));  // nothing more comes
    EXPECT_EQ(expectedA, listenerA->Texts());
    EXPECT_EQ(expectedB, listenerB->Texts());
    const auto here = std::this_thread::get_id();
    for (const auto& thread : listenerB->Threads()) EXPECT_EQ(IsGuiProgram(), thread == here);
    sender->Close();
    connection->Close();
}

TEST_F(RabbitApiTest, TwoSessionsOnOneConnectionEachGetEveryMessageOfTheirOwnOnce) {
    ExpectEachOfTwoSessionsGetsItsOwn(*factory, Unique("sessions-a"), Unique("sessions-b"));
}

class MainThreadHandOverTest : public RabbitApiTest {
protected:
    void SetUp() override {
        SetWakeMainThreadHook([] {});
        RabbitApiTest::SetUp();
    }
    void TearDown() override {
        RabbitApiTest::TearDown();
        // Calls still queued are served before the hook goes.
        WaitServing([] { return !CheckSynchronize(); });
        SetWakeMainThreadHook(nullptr);
    }
};

TEST_F(MainThreadHandOverTest, ListenerRunsOnTheMainThread) {
    ASSERT_TRUE(IsMainThread());
    const IMQContextPtr context = factory->CreateContext();
    const auto queue = context->CreateQueue(Unique("main-thread"));
    const auto listener = Collecting();
    context->CreateConsumer(queue)->SetMessageListener(listener);
    context->CreateProducer()->Send(queue, "a")->Send(queue, "b");
    ASSERT_TRUE(WaitServing([&] { return listener->Count() == 2; }));
    for (const auto& thread : listener->Threads()) EXPECT_EQ(std::this_thread::get_id(), thread);
    context->Close();
}

TEST_F(MainThreadHandOverTest, TwoSessionsOnOneConnectionEachGetEveryMessageOfTheirOwnOnce) {
    ExpectEachOfTwoSessionsGetsItsOwn(*factory, Unique("handed-a"), Unique("handed-b"));
}

TEST_F(MainThreadHandOverTest, ListenerOnTheMainThreadMayCloseItsConnection) {
    const IMQContextPtr context = factory->CreateContext();
    const auto queue = context->CreateQueue(Unique("closing"));
    std::weak_ptr<IMQContext> weak = context;
    const auto listener = Collecting([weak](const IMessagePtr&) {
        if (const auto self = weak.lock()) self->Close();
    });
    context->CreateConsumer(queue)->SetMessageListener(listener);
    const IMQContextPtr other = factory->CreateContext();
    other->CreateProducer()->Send(queue, "close now")->Send(queue, "never seen");
    ASSERT_TRUE(WaitServing([&] { return listener->Count() == 1; }));
    const auto info = std::dynamic_pointer_cast<IConnectionInfo>(context);
    EXPECT_TRUE(WaitServing([&] { return !info->IsConnected(); }));
    WaitServing([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(1u, listener->Count());
    other->Close();
}

// Publishes the texts and then "end" to a new stream queue.
void PublishThenEnd(TKQConnectionFactory& factory, const std::string& stream, std::vector<std::string> texts) {
    texts.push_back("end");
    ostrel::testing::PublishToStream(factory, stream, texts);
}

// A service whose listener answers every request with a persistent reply:
// each reply waits for its receipt inside the listener, on the receive thread
// or on the main thread the frames are handed to. Every reply is confirmed,
// none times out, and the replies come in the order of the requests.
void ExpectEveryPersistentReplyConfirmed(TKQConnectionFactory& factory, const std::string& name) {
    constexpr int kRequests = 50;
    const IConnectionPtr service = factory.CreateConnection();
    service->Start();
    const ISessionPtr serviceSession = service->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto requests = serviceSession->CreateQueue(name + "-requests");
    const auto replies = serviceSession->CreateQueue(name + "-replies");
    const IMessageProducerPtr replier = serviceSession->CreateProducer(replies);
    replier->SetDeliveryMode(TDeliveryMode::Persistent);
    std::mutex mutex;
    std::vector<std::string> errors;
    const auto answering = Collecting([&](const IMessagePtr& request) {
        try {
            replier->Send(serviceSession->CreateTextMessage("re: " + TextOf(request)));
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e.what());
        }
    });
    serviceSession->CreateConsumer(requests)->SetMessageListener(answering);

    const IMQContextPtr client = factory.CreateContext();
    const auto received = Collecting();
    client->CreateConsumer(replies)->SetMessageListener(received);
    const auto producer = client->CreateProducer();
    std::vector<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        producer->Send(requests, "q" + std::to_string(i));
        expected.push_back("re: q" + std::to_string(i));
    }
    EXPECT_TRUE(WaitServing([&] { return received->Count() == kRequests; }, std::chrono::seconds(60)));
    EXPECT_EQ(expected, received->Texts());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::vector<std::string>{}, errors);
    }
    client->Close();
    service->Close();
}

TEST_F(RabbitApiTest, PersistentRepliesFromAListenerOnTheReceiveThreadAreAllConfirmed) {
    ExpectEveryPersistentReplyConfirmed(*factory, Unique("persistent-replies"));
}

TEST_F(MainThreadHandOverTest, PersistentRepliesFromAListenerOnTheMainThreadAreAllConfirmed) {
    ExpectEveryPersistentReplyConfirmed(*factory, Unique("persistent-replies"));
}

// Closing while a listener reads: every consumer waits for its UNSUBSCRIBE
// receipt (a stream subscription always, a queue with unsubscribe.receipt),
// and the close still ends with a DISCONNECT the broker confirms.
TEST_F(RabbitApiTest, ClosingConsumersThatWaitForUnsubscribeReceiptsSendsDisconnect) {
    const std::string stream = Unique("close-stream");
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) texts.push_back("s" + std::to_string(i));
    PublishThenEnd(*factory, stream, texts);
    TKQConnectionFactory confirming(User(), Password(), Url("?unsubscribe.receipt=true&disconnect.receipt=true"));
    const std::pair<const char*, std::string> cases[] = {
        {"stream", stream + "?x-queue-type=stream&x-stream-offset=first&prefetch-count=10"},
        {"queue", Unique("close-queue")},
    };
    for (const auto& [name, destination] : cases) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 5; ++round) {
            if (std::string(name) == "queue") {
                const IMQContextPtr filler = factory->CreateContext();
                const auto producer = filler->CreateProducer();
                for (const std::string& text : texts) producer->Send(filler->CreateQueue(destination), text);
                filler->Close();
            }
            const IMQContextPtr context = confirming.CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
            const auto listener = Collecting([](const IMessagePtr& message) { message->Acknowledge(); });
            context->CreateConsumer(context->CreateQueue(destination))->SetMessageListener(listener);
            ASSERT_TRUE(WaitServing([&] { return listener->Count() >= 1; }));
            EXPECT_NO_THROW(context->Close()) << "round " << round;
        }
    }
}

// Confirms every asynchronous send it is told of, counting failures by text.
class TCountingCompletion : public ICompletionListener {
public:
    void OnCompletion(const IMessagePtr&) override { ++confirmed; }
    void OnException(const IMessagePtr&, const EMQException& error) override {
        std::lock_guard lock(mutex);
        errors.push_back(error.what());
    }
    size_t Settled() {
        std::lock_guard lock(mutex);
        return confirmed.load() + errors.size();
    }
    std::atomic<size_t> confirmed{0};
    std::mutex mutex;
    std::vector<std::string> errors;
};

TEST_F(RabbitApiTest, AHundredThousandAsynchronousPersistentSendsToAStreamAreEachConfirmedAndStoredOnce) {
    constexpr size_t kCount = 100000;
    const std::string stream = Unique("async-stream");
    // Declares the stream (and stores "end" first).
    PublishThenEnd(*factory, stream, {});
    ISessionPtr session;
    const IConnectionPtr connection = Started(TAcknowledgementMode::AutoAcknowledge, session);
    const IMessageProducerPtr producer = session->CreateProducer(session->CreateQueue(stream));
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    const auto completions = std::make_shared<TCountingCompletion>();
    for (size_t i = 0; i < kCount; ++i) {
        const auto message = session->CreateTextMessage("a" + std::to_string(i));
        message->SetStringProperty("x-queue-type", "stream");
        producer->Send(message, completions);
    }
    ASSERT_TRUE(WaitServing([&] { return completions->Settled() == kCount; }, std::chrono::seconds(120)));
    EXPECT_EQ(kCount, completions->confirmed.load());
    {
        std::lock_guard lock(completions->mutex);
        EXPECT_EQ(std::vector<std::string>{}, completions->errors);
    }
    connection->Close();
    EXPECT_EQ(kCount, completions->Settled()) << "no completion twice";

    // Read back from the start: each message exactly once.
    const IMQContextPtr reader = factory->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
    std::vector<uint8_t> seen(kCount, 0);
    std::atomic<size_t> received{0};
    std::atomic<size_t> strays{0};
    // Counts without keeping the messages.
    struct TTally : IMessageListener {
        std::function<void(const IMessagePtr&)> Step;
        void OnMessage(const IMessagePtr& message) override { Step(message); }
    };
    const auto listener = std::make_shared<TTally>();
    listener->Step = [&](const IMessagePtr& message) {
        const std::string text = TextOf(message);
        message->Acknowledge();
        if (text == "end") return;
        const size_t index = text.size() > 1 && text[0] == 'a' ? std::stoul(text.substr(1)) : kCount;
        if (index >= kCount || seen[index]++ != 0) ++strays;
        ++received;
    };
    reader
        ->CreateConsumer(reader->CreateQueue(stream + "?x-queue-type=stream&x-stream-offset=first&prefetch-count=1000"))
        ->SetMessageListener(listener);
    EXPECT_TRUE(WaitServing([&] { return received.load() >= kCount; }, std::chrono::seconds(120)));
    reader->Close();
    EXPECT_EQ(kCount, received.load());
    EXPECT_EQ(0u, strays.load());
    EXPECT_EQ(kCount, static_cast<size_t>(std::count(seen.begin(), seen.end(), 1)));
}

TEST_F(RabbitApiTest, ContextReadsAStreamFromFirstAndFromAnOffset) {
    const std::string stream = Unique("stream");
    PublishThenEnd(*factory, stream, {"s0", "s1", "s2", "s3", "s4"});
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"first", {"s0", "s1", "s2", "s3", "s4", "end"}},
        {"offset=3", {"s3", "s4", "end"}},
    };
    for (const auto& [start, expected] : cases) {
        SCOPED_TRACE(start);
        const IMQContextPtr context = factory->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
        const auto queue =
            context->CreateQueue(stream + "?x-queue-type=stream&x-stream-offset=" + start + "&prefetch-count=2");
        std::vector<std::string> texts;
        std::vector<int32_t> offsets;
        const auto listener = Collecting([&](const IMessagePtr& message) {
            offsets.push_back(message->GetIntProperty("x-stream-offset"));
            message->Acknowledge();
        });
        context->CreateConsumer(queue)->SetMessageListener(listener);
        // More than the prefetch: delivery goes on only as messages are acknowledged.
        ASSERT_TRUE(WaitServing([&] { return listener->Count() == expected.size(); }));
        context->Close();
        EXPECT_EQ(expected, listener->Texts());
        ASSERT_EQ(expected.size(), offsets.size());
        EXPECT_EQ(std::string(start) == "first" ? 0 : 3, offsets[0]);
        for (size_t i = 1; i < offsets.size(); ++i) EXPECT_EQ(offsets[i - 1] + 1, offsets[i]);
    }
}

}  // namespace
