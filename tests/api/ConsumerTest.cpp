/*
 * Checks how messages travel from the broker to the consumers of a connection and how they are
 * settled. A connection has one stream of frames, read either by its receive thread, which runs
 * while a started consumer has a listener, or by the thread that calls a synchronous receive.
 * Whoever reads passes a message on by its subscription id and keeps it if its consumer is not
 * ready to take it. The tests send messages through the fake broker, often with a marker last:
 * since frames are read in order, its arrival proves that the earlier ones were handled.
 * Acknowledgements and closes are judged by the order of the frames the broker recorded.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <ostrel/api/KQMessageConsumer.h>
#include <ostrel/api/KQSession.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include "tests/support/ApiFakeFixture.h"
#include "tests/support/RecordingExceptionListener.h"

using namespace ostrel;
using namespace ostrel::apitest;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Gives each test a started connection and a session that acknowledges message by message, so that
// a delivered message is acknowledged when the test or its listener asks for it. Derived fixtures
// change the connection through Query.
class ConsumerTest : public ApiFakeTest {
protected:
    void SetUp() override {
        ApiFakeTest::SetUp();
        // Query is virtual and is called here rather than in a constructor, so the override of a
        // derived fixture already applies.
        connection = StartedConnection(Query());
        session = connection->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    }
    void TearDown() override {
        // A listener still running on the receive thread may hold the
        // connection; its release is handed to the worker once it returns.
        const std::weak_ptr<TKQConnection> weak = connection;
        // Both references of the fixture have to go before the wait below, as the connection
        // cannot expire while one of them is held.
        session.reset();
        connection.reset();
        EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
        // An expired pointer only says that the last reference is gone. The release itself may
        // still be running on the worker and has to finish before the base fixture is torn down.
        WaitForDeferredReleases();
        ApiFakeTest::TearDown();
    }
    virtual std::string Query() const { return ""; }

    // A consumer of a new queue and its subscription id as the broker saw it.
    std::pair<IMessageConsumerPtr, std::string> Subscribe(const std::string& queue) {
        // Taken before the consumer is created: with two SUBSCRIBE frames on record it waits for
        // the third, and the last frame is then the one of the new consumer.
        const size_t count = Broker.FramesOf("SUBSCRIBE").size() + 1;
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queue));
        return {consumer, SubscriptionOf(WaitFrames("SUBSCRIBE", count).back())};
    }
    bool ReceiveThreadRunning() const { return connection->GetCommAdapter().IsReceiveThreadRunning(); }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
};

// A message the library cannot make (here a "transformation" naming neither
// id) is never dropped without a word: a listener's connection tells its
// exception listener, a synchronous receive raises, and in client-individual
// mode it goes back to the broker, requeued once, then not.
TEST_F(ConsumerTest, AnUndeliverableMessageIsToldAndGivenBack) {
    const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    connection->SetExceptionListener(errors);
    const char* const reason = "Transformation error: unknown transformation x";
    // One row for each pairing of mode and way of receiving. The last field says whether the
    // broker must get the message back; with ClientAcknowledge no NACK is expected.
    struct Case {
        TAcknowledgementMode mode;
        bool listening;
        bool nacked;
    };
    // Synchronous first: a listener's receive thread refuses them afterwards.
    const Case cases[] = {
        {TAcknowledgementMode::ClientIndividualAcknowledge, false, true},
        {TAcknowledgementMode::ClientAcknowledge, false, false},
        {TAcknowledgementMode::AutoAcknowledge, false, true},
        {TAcknowledgementMode::ClientIndividualAcknowledge, true, true},
        {TAcknowledgementMode::ClientAcknowledge, true, false},
        {TAcknowledgementMode::AutoAcknowledge, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + (c.listening ? " listener" : " receive"));
        // The broker and the exception listener collect over all rows, so every row measures from
        // the counts it starts with.
        const size_t nacksBefore = Broker.FramesOf("NACK").size();
        const size_t errorsBefore = errors->Count();
        // Replaces the fixture's session because Subscribe creates its consumers there. The
        // session of the row before is released by this.
        session = connection->CreateSession(c.mode);
        const auto [consumer, id] = Subscribe("undeliverable");
        const auto listener = std::make_shared<TRecordingListener>();
        if (c.listening) consumer->SetMessageListener(listener);
        // Two messages that cannot be made, one new and one already redelivered. Their ids carry
        // the flag, "ack-false" and "ack-true", so that each NACK below can be matched with its
        // message.
        for (const char* redelivered : {"false", "true"})
            Broker.Connection(0)->Send(TFakeFrame("MESSAGE",
                                                  {{"subscription", id},
                                                   {"message-id", std::string("m-") + redelivered},
                                                   {"ack", std::string("ack-") + redelivered},
                                                   {"destination", "/queue/undeliverable"},
                                                   {"redelivered", redelivered},
                                                   {"content-type", "text/plain"},
                                                   {"transformation", "x"}},
                                                  "?"));
        // A good message behind the two bad ones shows that delivery goes on after them.
        SendMessage(id, "fine", "/queue/undeliverable");
        if (c.listening) {
            ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 1; }));
            EXPECT_EQ((std::vector<std::string>{"fine"}), listener->Texts());
            // No wait is needed here: the good message came last and has reached the listener, so
            // the two failures before it have already been told.
            ASSERT_EQ(errorsBefore + 2, errors->Count());
            for (const char* redelivered : {"false", "true"})
                EXPECT_EQ("The message m-" + std::string(redelivered) + " of subscription " + id +
                              " could not be handed to its listener: " + reason,
                          errors->Text(errorsBefore + (redelivered[0] == 't' ? 1 : 0)));
        } else {
            // Each receive uses up one bad message and raises for it, so the third call reaches
            // the good one. The exception listener hears nothing, as the caller already has the
            // error.
            EXPECT_EQ(reason, ErrorText<EMQException>([&] { consumer->Receive(5000); }));
            EXPECT_EQ(reason, ErrorText<EMQException>([&] { consumer->Receive(5000); }));
            EXPECT_EQ("fine", TextOf(consumer->Receive(5000)));
            EXPECT_EQ(errorsBefore, errors->Count());
        }
        if (c.nacked) {
            const std::vector<TFakeFrame> nacks = WaitFrames("NACK", nacksBefore + 2);
            ASSERT_EQ(nacksBefore + 2, nacks.size());
            EXPECT_EQ("ack-false", nacks[nacksBefore].Header("id"));
            // Without the header the broker is free to deliver the message once more. The
            // redelivered one is refused with requeue set to false, since otherwise it would come
            // back and fail again without end.
            EXPECT_FALSE(nacks[nacksBefore].HasHeader("requeue"));
            EXPECT_EQ("ack-true", nacks[nacksBefore + 1].Header("id"));
            EXPECT_EQ("false", nacks[nacksBefore + 1].Header("requeue"));
        }
        consumer->Close();
        // Counted again after Close: messages that were already given back must not be given back
        // a second time when the consumer closes.
        EXPECT_EQ(c.nacked ? nacksBefore + 2 : nacksBefore, Broker.FramesOf("NACK").size());
    }
    EXPECT_TRUE(connection->IsConnected());
}

TEST_F(ConsumerTest, ListenerReceivesItsSubscriptionOnTheReceiveThread) {
    const auto [consumer, id] = Subscribe("q");
    const auto provider = std::dynamic_pointer_cast<IConsumerIDProvider>(consumer);
    EXPECT_TRUE(IsGuidText(provider->GetConsumerID().GetID()));
    // The consumer's own id is what it sends as the subscription id. Finding the consumer for a
    // received message depends on the two being equal.
    EXPECT_EQ(provider->GetConsumerID().GetID(), id);
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    EXPECT_EQ(listener, consumer->GetMessageListener());
    EXPECT_TRUE(ReceiveThreadRunning());

    SendMessage(id, "one");
    SendMessage(id, "two");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 2; }));
    EXPECT_EQ("one", TextOf(listener->Message(0)));
    EXPECT_EQ("two", TextOf(listener->Message(1)));
    EXPECT_NE(std::this_thread::get_id(), listener->Thread(0));
    // Delivered messages carry what acknowledging them needs.
    listener->Message(0)->Acknowledge();
    // SendMessage derives the ack id from the body, so the ACK for "one" has to name "ack-one".
    // Other tests read their ACK and NACK frames in the same way.
    EXPECT_EQ("ack-one", WaitFrames("ACK", 1)[0].Header("id"));
}

TEST_F(ConsumerTest, AListenerThatThrowsDoesNotStopDelivery) {
    const auto [consumer, id] = Subscribe("q");
    std::atomic<int> calls{0};
    // The listener records a message before it runs this step, so the one that makes it throw is
    // counted as well: two are recorded, and "arrives" has index 1.
    const auto listener = std::make_shared<TRecordingListener>([&](const IMessagePtr&) {
        if (++calls == 1) throw EMQException("listener failure");
    });
    consumer->SetMessageListener(listener);
    SendMessage(id, "fails");
    SendMessage(id, "arrives");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 2; }));
    EXPECT_EQ("arrives", TextOf(listener->Message(1)));
}

TEST_F(ConsumerTest, SynchronousReceivesReturnNothingWhenNothingCame) {
    const auto [consumer, id] = Subscribe("q");
    const auto start = SteadyClock::now();
    EXPECT_EQ(nullptr, consumer->Receive(0));
    // A timeout of 0 means neither an endless wait nor an immediate return: the call looks at the
    // connection for a short while, at least 19 ms by this check, and then gives up.
    EXPECT_GE(SteadyClock::now() - start, std::chrono::milliseconds(19));
    EXPECT_EQ(nullptr, consumer->ReceiveNoWait());
    // A frame that is no MESSAGE (another session's receipt, say) does not
    // end a receive: it waits on for the message.
    Broker.Connection(0)->Send(TFakeFrame("RECEIPT", {{"receipt-id", "unasked"}}));
    SendMessage(id, "after the receipt");
    EXPECT_EQ("after the receipt", TextOf(consumer->Receive()));
}

TEST_F(ConsumerTest, SynchronousReceiveReturnsItsOwnMessages) {
    const auto [consumer, id] = Subscribe("q");
    SendMessage(id, "waiting");
    EXPECT_TRUE(WaitUntil([&] { return Broker.Connection(0)->Received().size() > 0; }));
    const IMessagePtr first = consumer->Receive(5000);
    EXPECT_EQ("waiting", TextOf(first));
    SendMessage(id, "later");
    EXPECT_EQ("later", TextOf(consumer->Receive()));
}

TEST_F(ConsumerTest, SynchronousReceiveLeavesAnotherSubscriptionsMessageToItsConsumer) {
    const auto [mine, myId] = Subscribe("mine");
    const auto [other, otherId] = Subscribe("other");
    SendMessage(otherId, "not mine");
    SendMessage(myId, "mine");
    // Read past the other consumer's message, which waits for that consumer.
    EXPECT_EQ("mine", TextOf(mine->Receive(5000)));
    // The message was read from the socket during the receive of the first consumer, so this call
    // finds it among the kept ones without having to wait for the broker.
    const IMessagePtr kept = other->ReceiveNoWait();
    EXPECT_EQ("not mine", TextOf(kept));
    EXPECT_EQ(otherId, kept->GetStringProperty("subscription"));
    // Handing over a kept message removes it, so it cannot be delivered twice.
    EXPECT_EQ(nullptr, other->ReceiveNoWait());

    // A message for no consumer at all is refused.
    SendMessage("nobody", "stray");
    // The error goes to the consumer that happens to be reading, and the text names that
    // consumer's id as the expected one.
    EXPECT_EQ(
        "Received a MESSAGE frame with unexpected subscription id. Received \"nobody\" but expected \"" + myId + "\".",
        ErrorText<EIllegalStateException>([&] { mine->Receive(5000); }));
}

// Runs on a connection whose subscription check is switched off by a URL option.
class UncheckedConsumerTest : public ConsumerTest {
protected:
    std::string Query() const override { return "?message.subscription_check=false"; }
};

TEST_F(UncheckedConsumerTest, WithoutTheCheckAStrayMessageIsReturnedAndNothingTwice) {
    const auto [mine, myId] = Subscribe("mine");
    const auto [other, otherId] = Subscribe("other");
    SendMessage(otherId, "not mine");
    SendMessage("nobody", "stray");
    // The message before it belongs to a known consumer and is still kept for that one. Switching
    // the check off affects only ids that no consumer has: such a message goes to whoever reads
    // it.
    EXPECT_EQ("stray", TextOf(mine->Receive(5000)));
    EXPECT_EQ("not mine", TextOf(other->ReceiveNoWait()));
    EXPECT_EQ(nullptr, other->ReceiveNoWait());
    EXPECT_EQ(nullptr, mine->Receive(50));
}

TEST_F(ConsumerTest, ListenerAndSynchronousReceiveExcludeEachOther) {
    const auto [withListener, id] = Subscribe("a");
    const auto [plain, plainId] = Subscribe("b");
    withListener->SetMessageListener(std::make_shared<TRecordingListener>());
    ASSERT_TRUE(ReceiveThreadRunning());
    const char* const refused = "Cannot synchronously receive a message when a MessageListener is set";
    // This consumer has no listener itself. It is refused because the receive thread is reading
    // the connection both consumers share, and a second reader would take frames away from it.
    EXPECT_EQ(refused, ErrorText<EIllegalStateException>([&] { plain->ReceiveNoWait(); }));
    EXPECT_EQ(refused, ErrorText<EIllegalStateException>([&] { withListener->Receive(10); }));

    // The thread runs while a listener is set; stopping delivery ends it too.
    withListener->SetMessageListener(nullptr);
    // Checked without waiting: the thread has ended by the time the listener has been removed, so
    // the receive in the next line may read at once.
    EXPECT_FALSE(ReceiveThreadRunning());
    EXPECT_EQ(nullptr, plain->ReceiveNoWait());
    withListener->SetMessageListener(std::make_shared<TRecordingListener>());
    EXPECT_TRUE(ReceiveThreadRunning());
    connection->Stop();
    EXPECT_FALSE(ReceiveThreadRunning());
    // The listener is still set on the other consumer here. What rules out a synchronous receive
    // is the running thread, not a listener that is merely set.
    EXPECT_EQ(nullptr, plain->ReceiveNoWait());
}

TEST_F(ConsumerTest, ListenerSetWhileStoppedStartsDeliveryOnStart) {
    connection->Stop();
    const auto [consumer, id] = Subscribe("q");
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    // Setting a listener on a stopped connection must not start the thread. The consumer is
    // subscribed already, and Start then finds its listener and begins delivery.
    EXPECT_FALSE(ReceiveThreadRunning());
    connection->Start();
    EXPECT_TRUE(ReceiveThreadRunning());
    SendMessage(id, "after start");
    EXPECT_TRUE(WaitUntil([&] { return listener->Count() == 1; }));
}

TEST_F(ConsumerTest, CloseUnsubscribesEveryTimeExceptForTemporaryQueues) {
    const auto [consumer, id] = Subscribe("q");
    consumer->Close();
    consumer->Close();
    // The second Close sends its own UNSUBSCRIBE with the same id, so two frames are expected for
    // one consumer.
    const auto unsubscribes = WaitFrames("UNSUBSCRIBE", 2);
    EXPECT_EQ(id, unsubscribes[0].Header("id"));
    EXPECT_EQ(id, unsubscribes[1].Header("id"));
    EXPECT_EQ("The consumer is closed", ErrorText<EIllegalStateException>([&] { consumer->ReceiveNoWait(); }));
    EXPECT_EQ("The consumer is closed",
              ErrorText<EIllegalStateException>([&] { consumer->SetMessageListener(nullptr); }));
    // Unlike receiving or setting a listener, reading the selector still works on a closed
    // consumer.
    EXPECT_EQ("", consumer->GetMessageSelector());

    const ISessionPtr automatic = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr temporary = automatic->CreateConsumer(automatic->CreateTemporaryQueue());
    temporary->Close();
    // Serves as a marker: it goes over the same connection after the Close, so an UNSUBSCRIBE for
    // the temporary queue would have to stand before it in the record.
    automatic->CreateProducer(nullptr)->Send(automatic->CreateQueue("marker"), automatic->CreateTextMessage("end"));
    WaitFrames("SEND", 1);
    // The one SUBSCRIBE and both UNSUBSCRIBE frames belong to the first consumer. The consumer of
    // the temporary queue leaves neither kind of frame.
    EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE", "UNSUBSCRIBE", "UNSUBSCRIBE", "SEND"}), Commands());
}

TEST_F(ConsumerTest, CloseFromAnotherThreadLetsTheRunningListenerAcknowledgeFirst) {
    const auto [consumer, id] = Subscribe("q");
    std::atomic<bool> inListener{false};
    const auto listener = std::make_shared<TRecordingListener>([&](const IMessagePtr& message) {
        inListener = true;
        // The application closes the consumer meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        message->Acknowledge();
    });
    consumer->SetMessageListener(listener);
    SendMessage(id, "one");
    ASSERT_TRUE(WaitUntil([&] { return inListener.load(); }));
    // Called while the listener still sleeps. Close has to wait for it to return; otherwise the
    // UNSUBSCRIBE would overtake the ACK, and the acknowledgement would name a subscription that
    // has already ended.
    consumer->Close();
    EXPECT_EQ(1u, listener->Count());
    WaitFrames("UNSUBSCRIBE", 1);
    EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE", "ACK", "UNSUBSCRIBE"}), Commands());
}

// Automatic acknowledgement, frame by frame: a received message is
// acknowledged by the consumer's next call, Acknowledge and Nack on it send
// nothing, and Close acknowledges what was handed over and gives back what
// was kept, both before its UNSUBSCRIBE; what arrives afterwards for the
// closed subscription is dropped and raises on no other consumer.
TEST_F(ConsumerTest, AutomaticAcknowledgementSettlesEverythingBeforeTheUnsubscribe) {
    const ISessionPtr automatic = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr a = automatic->CreateConsumer(automatic->CreateQueue("a"));
    const IMessageConsumerPtr b = automatic->CreateConsumer(automatic->CreateQueue("b"));
    const auto subscribes = WaitFrames("SUBSCRIBE", 2);
    // Automatic mode is carried out by the library: the broker is asked for individual
    // acknowledgements, and the consumer sends them itself.
    EXPECT_EQ("client-individual", subscribes[0].Header("ack"));
    const std::string idA = SubscriptionOf(subscribes[0]);
    SendMessage(idA, "one");
    SendMessage(idA, "two");
    SendMessage(idA, "three");
    // b's receive reads them all and keeps them for a.
    EXPECT_EQ(nullptr, b->Receive(300));
    const IMessagePtr one = a->Receive(5000);
    ASSERT_EQ("one", TextOf(one));
    // In automatic mode the consumer settles its messages, so these two calls must leave no frame.
    // Otherwise "one" would be settled more than once.
    one->Acknowledge();
    one->Nack();
    // Asking for the next message is what acknowledges the one before: only now does "ack-one" go
    // out, after the application has had its chance to work on it.
    ASSERT_EQ("two", TextOf(a->Receive(5000)));
    EXPECT_EQ("ack-one", WaitFrames("ACK", 1)[0].Header("id"));
    // At this point "two" has been handed over but not yet acknowledged, and "three" is still
    // kept. Close acknowledges the former and gives back the latter.
    a->Close();
    SendMessage(idA, "late");
    EXPECT_NO_THROW(EXPECT_EQ(nullptr, b->Receive(300)));
    WaitFrames("UNSUBSCRIBE", 1);
    // The first ACK is for "one", sent by the second receive. The second ACK, for "two", and the
    // NACK, for "three", come from Close and stand before the UNSUBSCRIBE, while the subscription
    // still exists. The late message adds no frame.
    EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE", "SUBSCRIBE", "ACK", "ACK", "NACK", "UNSUBSCRIBE"}), Commands());
    EXPECT_EQ("ack-two", Broker.FramesOf("ACK")[1].Header("id"));
    EXPECT_EQ("ack-three", Broker.FramesOf("NACK")[0].Header("id"));
}

TEST_F(ConsumerTest, MessagesBeforeTheFirstListenerWaitForIt) {
    // Another consumer's listener keeps the receive thread reading.
    const auto [other, otherId] = Subscribe("other");
    other->SetMessageListener(std::make_shared<TRecordingListener>());
    const auto [consumer, id] = Subscribe("q");
    for (const char* text : {"one", "two", "three"}) SendMessage(id, text);
    // Sent last, so once the other listener has it, the receive thread has already read the three
    // messages and kept them.
    SendMessage(otherId, "marker");
    ASSERT_TRUE(WaitUntil(
        [&] { return std::dynamic_pointer_cast<TRecordingListener>(other->GetMessageListener())->Count() == 1; }));
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    // Arrives while kept messages may still be waiting. It must not overtake them, so the listener
    // has to see it as the fourth.
    SendMessage(id, "four");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == 4; }));
    const char* const expected[] = {"one", "two", "three", "four"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(expected[i], TextOf(listener->Message(i)));

    // A consumer that receives synchronously gets what was kept first.
    const auto [synchronous, syncId] = Subscribe("s");
    SendMessage(syncId, "kept");
    SendMessage(otherId, "marker 2");
    ASSERT_TRUE(WaitUntil(
        [&] { return std::dynamic_pointer_cast<TRecordingListener>(other->GetMessageListener())->Count() == 2; }));
    // This does not end the receive thread by itself, since the consumer of "q" still has its
    // listener. That is why the thread is stopped explicitly below before this thread receives.
    other->SetMessageListener(nullptr);
    // Stop returns once the step under way has ended: this thread may read then.
    connection->GetCommAdapter().StopReceiveThread();
    EXPECT_FALSE(ReceiveThreadRunning());
    SendMessage(syncId, "direct");
    // "kept" was read earlier by the receive thread and "direct" still has to come from the
    // socket. The kept one has to be returned first, or the order of the subscription would be
    // lost.
    for (const char* text : {"kept", "direct"}) {
        const IMessagePtr received = synchronous->Receive(5000);
        ASSERT_NE(nullptr, received) << text;
        EXPECT_EQ(text, TextOf(received));
    }
}

TEST_F(ConsumerTest, KeptMessagesReachTheListenerOnTheReceiveThreadOnlyOnceStartedAndNoneIsDropped) {
    const auto otherListener = std::make_shared<TRecordingListener>();
    const auto [other, otherId] = Subscribe("other");
    other->SetMessageListener(otherListener);
    const auto [consumer, id] = Subscribe("q");
    constexpr size_t kKept = 10005;
    for (size_t i = 0; i < kKept; ++i) SendMessage(id, std::to_string(i));
    SendMessage(otherId, "marker");
    // The marker follows all 10005 messages, so they have been read and kept when it arrives.
    // Stopping before that would leave part of them unread and test less.
    ASSERT_TRUE(WaitUntil([&] { return otherListener->Count() == 1; }, std::chrono::seconds(60)));

    connection->Stop();
    const auto listener = std::make_shared<TRecordingListener>();
    consumer->SetMessageListener(listener);
    // Gives a wrong delivery time to show itself. Setting a listener must neither hand over the
    // kept messages on the calling thread nor deliver them on a stopped connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, listener->Count()) << "delivered while the connection was stopped";

    connection->Start();
    SendMessage(id, "after");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == kKept + 1; }, std::chrono::seconds(60)))
        << listener->Count();
    for (size_t i = 0; i < kKept; ++i) {
        // Assertions rather than expectations, so that one lost message ends the test instead of
        // reporting a mismatch for each one after it.
        ASSERT_EQ(std::to_string(i), TextOf(listener->Message(i)));
        ASSERT_NE(std::this_thread::get_id(), listener->Thread(i));
    }
    EXPECT_EQ("after", TextOf(listener->Message(kKept)));
}

// The connection finds a message's consumer by its subscription id; that
// table must follow every change of the sessions' consumers, or a late
// message reaches the wrong consumer or none that is there.
TEST_F(ConsumerTest, EveryMessageReachesTheConsumerItsSubscriptionNamesThroughClosesAndReuse) {
    const auto errors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    const auto own = NewConnection();
    own->SetClientID("routing");
    own->SetExceptionListener(errors);
    own->Start();
    // The fixture has a connection of its own at the broker, so the new one is the last and has
    // index 1. Messages sent without this index would go to the wrong socket.
    const size_t index = Broker.ConnectionCount() - 1;
    const ISessionPtr first = own->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    const ISessionPtr second = own->CreateSession(TAcknowledgementMode::ClientIndividualAcknowledge);
    // Ties a consumer to its subscription id and to a listener of its own, created by the member's
    // initializer, so that a message sent to the wrong consumer shows up in another record.
    struct TRouted {
        IMessageConsumerPtr Consumer;
        std::string ID;
        std::shared_ptr<TRecordingListener> Listener = std::make_shared<TRecordingListener>();
    };
    const auto listen = [&](IMessageConsumerPtr consumer) {
        const size_t count = Broker.FramesOf("SUBSCRIBE").size();
        TRouted routed{std::move(consumer), WaitFrames("SUBSCRIBE", count).back().Header("id")};
        routed.Consumer->SetMessageListener(routed.Listener);
        return routed;
    };
    const auto send = [&](const TRouted& to, const std::string& body) { SendMessage(to.ID, body, "/queue/x", index); };
    const TRouted a = listen(first->CreateConsumer(first->CreateQueue("a")));
    const TRouted b = listen(second->CreateConsumer(second->CreateQueue("b")));
    const TRouted durable = listen(second->CreateDurableSubscriber(second->CreateTopic("t"), "dur-1"));
    const TRouted c = listen(first->CreateConsumer(first->CreateQueue("c")));
    const TRouted e = listen(second->CreateConsumer(second->CreateQueue("e")));
    // The consumer "e" gets its message last, so the wait for it covers the other four, although
    // they belong to two sessions.
    for (const TRouted* to : {&a, &b, &durable, &c, &e}) send(*to, "before-" + to->ID);
    ASSERT_TRUE(WaitUntil([&] { return e.Listener->Count() == 1; }));

    // Closed: what still comes for them reaches nobody, and nothing raises.
    b.Consumer->Close();
    durable.Consumer->Close();
    send(b, "late-b");
    send(durable, "late-durable");
    // Goes to a consumer that is still open, behind the two late messages. When it arrives, they
    // have been read and must have been dropped.
    send(a, "mark");
    ASSERT_TRUE(WaitUntil([&] { return a.Listener->Count() == 2; }));
    // The same id again, in the other session.
    const TRouted again = listen(first->CreateDurableSubscriber(first->CreateTopic("t"), "dur-1"));
    // A durable subscription uses its name as id, so the new consumer takes over "dur-1". The
    // message has to reach its listener and not that of the closed subscriber, which had the same
    // id in the other session.
    send(again, "again");
    // A closed session takes its consumers with it.
    second->Close();
    send(e, "late-e");
    send(c, "c-after");
    // Again a marker, now behind the message for the closed session and the one for "c", so the
    // lists below are complete when they are compared.
    send(a, "last");
    ASSERT_TRUE(WaitUntil([&] { return a.Listener->Count() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"before-" + a.ID, "mark", "last"}), a.Listener->Texts());
    EXPECT_EQ((std::vector<std::string>{"before-" + b.ID}), b.Listener->Texts());
    EXPECT_EQ((std::vector<std::string>{"before-dur-1"}), durable.Listener->Texts());
    EXPECT_EQ((std::vector<std::string>{"before-" + c.ID, "c-after"}), c.Listener->Texts());
    EXPECT_EQ((std::vector<std::string>{"before-" + e.ID}), e.Listener->Texts());
    EXPECT_EQ((std::vector<std::string>{"again"}), again.Listener->Texts());
    // Late messages of closed subscriptions are an ordinary event after an UNSUBSCRIBE and must
    // not be reported as errors of the connection.
    EXPECT_EQ(0u, errors->Count()) << errors->Text(0);
    own->Close();
}

// The receive thread runs exactly while some started consumer of an open
// session listens, however the consumers come and go.
TEST_F(ConsumerTest, TheReceiveThreadFollowsTheListeningConsumersOfEverySession) {
    const ISessionPtr other = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const auto [plain, plainId] = Subscribe("plain");
    const auto [a, aId] = Subscribe("a");
    const IMessageConsumerPtr b = other->CreateConsumer(other->CreateQueue("b"));
    const IMessageConsumerPtr c = other->CreateConsumer(other->CreateQueue("c"));
    // Three listeners over two sessions, while the consumer "plain" never gets one. From here on
    // listeners are taken away step by step, and the thread may end only with the last of them.
    for (const IMessageConsumerPtr& listening : {a, b, c})
        listening->SetMessageListener(std::make_shared<TRecordingListener>());
    EXPECT_TRUE(ReceiveThreadRunning());
    a->Close();
    EXPECT_TRUE(ReceiveThreadRunning());
    // Now only "c" is left listening, and it belongs to the other session: the count has to cover
    // all sessions of the connection.
    b->SetMessageListener(nullptr);
    EXPECT_TRUE(ReceiveThreadRunning());
    b->SetMessageListener(std::make_shared<TRecordingListener>());
    connection->Stop();
    EXPECT_FALSE(ReceiveThreadRunning());
    connection->Start();
    EXPECT_TRUE(ReceiveThreadRunning());
    // The other session goes with both its listening consumers.
    other->Close();
    EXPECT_FALSE(ReceiveThreadRunning());
    // The receive is allowed again because the thread is gone, although the connection itself is
    // still running.
    EXPECT_EQ(nullptr, plain->ReceiveNoWait());
    // A consumer made while the connection runs counts at once.
    const auto [late, lateId] = Subscribe("late");
    late->SetMessageListener(std::make_shared<TRecordingListener>());
    EXPECT_TRUE(ReceiveThreadRunning());
    late->SetMessageListener(nullptr);
    EXPECT_FALSE(ReceiveThreadRunning());
}

// The broker holds what a consumer has not taken beyond its prefetch bound:
// every subscription has one, the destination's own first, then the URL's,
// then the default; 0 asks for none. ActiveMQ reads it from a header of its own.
TEST_F(ConsumerTest, EverySubscriptionHasAPrefetchBound) {
    // Query goes into the broker URL and Queue into the destination, so a row can set the bound in
    // either place or in both.
    struct TCase {
        std::string Query;
        std::string Queue;
        TAcknowledgementMode Mode;
        std::vector<std::string> Expected;  // the SUBSCRIBE's prefetch headers, name=value
    };
    const TAcknowledgementMode automatic = TAcknowledgementMode::AutoAcknowledge;
    const TAcknowledgementMode client = TAcknowledgementMode::ClientAcknowledge;
    const TAcknowledgementMode transacted = TAcknowledgementMode::SessionTransacted;
    // With 7 in the URL and 3 at the destination, 3 is sent. A 0 in the URL sends no header, while
    // a 0 at the destination is passed on as it stands. For ActiveMQ the destination's
    // prefetch-count also sets activemq.prefetchSize, so 3 appears under both names, unless the
    // destination names that header itself, as in the row with 3 and 5.
    const std::vector<TCase> cases = {
        {"", "q", automatic, {"prefetch-count=100"}},
        {"", "q", client, {"prefetch-count=100"}},
        {"", "q", transacted, {"prefetch-count=100"}},
        {"?subscribe.prefetch-count=7", "q", automatic, {"prefetch-count=7"}},
        {"?subscribe.prefetch-count=7", "q?prefetch-count=3", automatic, {"prefetch-count=3"}},
        {"", "s?x-queue-type=stream&prefetch-count=10&x-stream-offset=first", client, {"prefetch-count=10"}},
        {"?subscribe.prefetch-count=0", "q", automatic, {}},
        {"", "q?prefetch-count=0", automatic, {"prefetch-count=0"}},
        {"?broker=activemq", "q", client, {"activemq.prefetchSize=100"}},
        {"?broker=activemq&subscribe.prefetch-count=7", "q", automatic, {"activemq.prefetchSize=7"}},
        {"?broker=activemq", "q?prefetch-count=3", automatic, {"prefetch-count=3", "activemq.prefetchSize=3"}},
        {"?broker=activemq", "q?activemq.prefetchSize=5", automatic, {"activemq.prefetchSize=5"}},
        {"?broker=activemq", "q?prefetch-count=3&activemq.prefetchSize=5", automatic,
         {"prefetch-count=3", "activemq.prefetchSize=5"}},
        {"?broker=activemq&subscribe.prefetch-count=0", "q", automatic, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Query + " " + c.Queue);
        const auto own = StartedConnection(c.Query);
        const ISessionPtr mode = own->CreateSession(c.Mode);
        const size_t count = Broker.FramesOf("SUBSCRIBE").size() + 1;
        mode->CreateConsumer(mode->CreateQueue(c.Queue));
        const TFakeFrame subscribe = WaitFrames("SUBSCRIBE", count).back();
        std::vector<std::string> prefetch;
        // Collects the headers in the order of the frame, so a row that expects two of them also
        // fixes their order. An empty list means that neither was sent.
        for (const auto& [name, value] : subscribe.Headers)
            if (name == "prefetch-count" || name == "activemq.prefetchSize") prefetch.push_back(name + "=" + value);
        EXPECT_EQ(c.Expected, prefetch);
        own->Close();
    }

    // A bound that is no count subscribes nothing.
    const size_t before = Broker.FramesOf("SUBSCRIBE").size();
    // One value below the range, one above 65535 and one that is no number. The connection starts
    // with each of them, as the option is examined only when a consumer is created.
    for (const std::string value : {"-1", "70000", "ten"}) {
        const auto own = StartedConnection("?subscribe.prefetch-count=" + value);
        const ISessionPtr automaticSession = own->CreateSession(automatic);
        EXPECT_EQ("The URL option subscribe.prefetch-count \"" + value + "\" is not a whole number from 0 to 65535",
                  ErrorText<EConfigurationException>(
                      [&] { automaticSession->CreateConsumer(automaticSession->CreateQueue("q")); }));
        own->Close();
    }
    EXPECT_EQ("The destination option prefetch-count \"many\" is not a whole number from 0 to 65535",
              ErrorText<EConfigurationException>(
                  [&] { session->CreateConsumer(session->CreateQueue("q?prefetch-count=many")); }));
    // The refused consumer must not stay in the list of its session, where it would count as a
    // subscription the broker knows nothing about.
    EXPECT_EQ(0, std::dynamic_pointer_cast<TKQSession>(session)->GetConsumerList()->GetCount());
    EXPECT_EQ(before, Broker.FramesOf("SUBSCRIBE").size());
}

TEST_F(ConsumerTest, ConsumerListLooksUpExactIds) {
    // A list of the test's own, apart from the one the session keeps, so adding and removing here
    // does not change the subscription.
    TKQMessageConsumerList list;
    EXPECT_FALSE(list.HasListener());
    EXPECT_EQ(0, list.GetCount());
    const auto [consumer, id] = Subscribe("q");
    EXPECT_EQ(0, list.Add(consumer));
    EXPECT_TRUE(list.Contains(consumer));
    EXPECT_EQ(consumer, list.FindByConsumerID(id));
    std::string otherCase = id;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can have. The lowered id must find nothing: ids are compared with their case.
    for (char& c : otherCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(nullptr, list.FindByConsumerID(otherCase));
    EXPECT_FALSE(list.HasListener());
    consumer->SetMessageListener(std::make_shared<TRecordingListener>());
    // The consumer got its listener after it was added, so the list has to reflect the consumer's
    // present state and not the one at the time of Add.
    EXPECT_TRUE(list.HasListener());
    EXPECT_EQ(consumer, list.GetItem(0));
    EXPECT_THROW(list.GetItem(1), EArgumentOutOfRange);
    // Remove returns the position the consumer had, and -1 when it is not in the list, so a second
    // call does no harm.
    EXPECT_EQ(0, list.Remove(consumer));
    EXPECT_EQ(-1, list.Remove(consumer));
}

TEST_F(ConsumerTest, ConsumerIdTextIsKeptOrMadeUp) {
    EXPECT_EQ("sub-1", TKQConsumerID("sub-1").GetID());
    // An empty id asks for a new one. The second object made the same way below has to differ, or
    // two consumers would share a subscription.
    const std::string made = TKQConsumerID("").GetID();
    EXPECT_TRUE(IsGuidText(made)) << made;
    EXPECT_NE(made, TKQConsumerID("").GetID());
}

// What a listener closes from inside OnMessage.
struct TClosingCase {
    const char* Name;
    std::function<void(IConnection&, ISession&, IMessageConsumer&)> Close;
    // The command that shows the broker the close has been carried out. It differs by row because
    // only closing the connection ends in a DISCONNECT.
    const char* LastCommand;
};

TEST_F(ConsumerTest, AListenerMayCloseItsConsumerSessionOrConnection) {
    const TClosingCase cases[] = {
        {"consumer", [](IConnection&, ISession&, IMessageConsumer& c) { c.Close(); }, "UNSUBSCRIBE"},
        {"session", [](IConnection&, ISession& s, IMessageConsumer&) { s.Close(); }, "UNSUBSCRIBE"},
        {"connection", [](IConnection& c, ISession&, IMessageConsumer&) { c.Close(); }, "DISCONNECT"},
    };
    for (const TClosingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const IConnectionPtr own = StartedConnection();
        // The broker records the frames of all its connections together, so each row filters them
        // by the index of its own.
        const int index = static_cast<int>(Broker.ConnectionCount() - 1);
        const ISessionPtr ownSession = own->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageConsumerPtr consumer = ownSession->CreateConsumer(ownSession->CreateQueue("q"));
        const auto subscribed = [&] {
            for (const TFakeFrame& frame : Broker.FramesOf("SUBSCRIBE"))
                if (frame.Connection == index) return frame.Header("id");
            return std::string();
        };
        ASSERT_TRUE(WaitUntil([&] { return !subscribed().empty(); }));
        const auto listener = std::make_shared<TRecordingListener>(
            [close = c.Close, weakConnection = std::weak_ptr<IConnection>(own),
             weakSession = std::weak_ptr<ISession>(ownSession),
             weakConsumer = std::weak_ptr<IMessageConsumer>(consumer)](const IMessagePtr&) {
                // The listener holds weak pointers because the consumer owns the listener, and
                // strong ones would keep the objects alive in a circle. Locking them here keeps
                // all three alive until the close has returned, even though it runs inside a call
                // that came from them.
                const auto connectionNow = weakConnection.lock();
                const auto sessionNow = weakSession.lock();
                const auto consumerNow = weakConsumer.lock();
                if (connectionNow && sessionNow && consumerNow) close(*connectionNow, *sessionNow, *consumerNow);
            });
        consumer->SetMessageListener(listener);
        SendMessage(subscribed(), "first", "/queue/q", static_cast<size_t>(index));
        SendMessage(subscribed(), "second", "/queue/q", static_cast<size_t>(index));
        ASSERT_TRUE(WaitUntil([&] {
            for (const TFakeFrame& frame : Broker.FramesOf(c.LastCommand))
                if (frame.Connection == index) return true;
            return false;
        }));
        // Give the second message time to arrive: nothing may deliver it.
        SleepMs(300);
        // The second message was sent before the close and may already have been read. Once the
        // listener has closed its consumer, it must not be called again, not even for such a
        // message.
        EXPECT_EQ(1u, listener->Count());
        own->Close();
    }
}

TEST_F(ConsumerTest, AListenerMayDropTheLastReferenceToItsConnection) {
    // The listener captures this outer pointer by value, so it and the test share one connection
    // pointer. Resetting it inside the listener therefore drops the reference of both.
    auto holder = std::make_shared<IConnectionPtr>(NewConnection());
    (*holder)->Start();
    const ISessionPtr own = (*holder)->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = own->CreateConsumer(own->CreateQueue("q"));
    const size_t index = Broker.ConnectionCount() - 1;
    // The fixture's connection has no subscription in this test, so the single SUBSCRIBE is the
    // one made here.
    ASSERT_TRUE(WaitUntil([&] { return Broker.FramesOf("SUBSCRIBE").size() == 1; }));
    const std::string id = Broker.FramesOf("SUBSCRIBE")[0].Header("id");
    const std::weak_ptr<IConnection> weak = *holder;
    consumer->SetMessageListener(
        std::make_shared<TRecordingListener>([holder](const IMessagePtr&) { holder->reset(); }));
    // From here the listener holds the only reference to the connection.
    SendMessage(id, "last words", "/queue/q", index);
    // The last reference is dropped on the connection's own receive thread, which cannot wait for
    // its own end. The release is handed to the worker, so the test waits for that as well before
    // it looks at the socket.
    ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
    WaitForDeferredReleases();
    EXPECT_TRUE(Broker.Connection(index)->WaitClosed());
    // The connection still says goodbye properly when it is dropped without a Close. The count is
    // 1 because the fixture's connection stays open until TearDown.
    EXPECT_EQ(1u, Broker.FramesOf("DISCONNECT").size());
    // What the application still holds reports its connection gone.
    EXPECT_EQ("The session is closed", ErrorText<EIllegalStateException>([&] { own->CreateTextMessage(); }));
    EXPECT_EQ("The consumer is closed", ErrorText<EIllegalStateException>([&] { consumer->ReceiveNoWait(); }));
}

TEST_F(ConsumerTest, DurableSubscriberReportsItsTopic) {
    const auto subscriber = session->CreateDurableSubscriber(session->CreateTopic("news"), "reader");
    // The topic keeps the name it was created with, without the "/topic/" prefix that destinations
    // carry in frames.
    EXPECT_EQ("news", subscriber->GetTopic()->GetTopicName());
    EXPECT_EQ(TDestinationType::Topic, subscriber->GetTopic()->GetDestinationType());
}

}  // namespace
