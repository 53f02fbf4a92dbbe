/*
 * Drives a connection through its life against a fake broker and compares what the broker saw and
 * what the connection raised with exact expectations. NewConnection gives a connection that has
 * not connected yet, on which settings can still change; StartedConnection gives one whose CONNECT
 * has been answered, on which several of them are refused. Frames reach the broker's record
 * asynchronously, so a test first waits for a count or for a later frame and only then reads the
 * record. That record covers the whole test, so counts run on where one test opens several
 * connections. Handlers installed with OnFrame replace single answers of the broker to bring about
 * failures.
 */
#include <atomic>
#include <functional>
#include <mutex>

#include <ostrel/api/KQSession.h>
#include <ostrel/messaging/KQAbstractTransport.h>
#include "tests/support/ApiFakeFixture.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

class ConnectionTest : public ApiFakeTest {};

struct TClientIdCase {
    const char* Name;
    std::string FactoryClientID;
    std::string ConnectionClientID;
    std::string Expected;  // "" = no "client-id" header
};

TEST_F(ConnectionTest, ConnectCarriesTheClientIdOnlyWhenOneWasGiven) {
    const TClientIdCase cases[] = {
        {"none", "", "", ""},
        {"from the factory", "factory-1", "", "factory-1"},
        {"set on the connection", "", "conn-1", "conn-1"},
    };
    size_t connects = 0;
    for (const TClientIdCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto factory = Factory();
        factory->SetClientID(c.FactoryClientID);
        const IConnectionPtr connection = factory->CreateConnection();
        // Not called for an empty id, so that in the first two cases GetClientID shows what the
        // factory alone passed on. An id can be set only once per connection, which is why no case
        // gives both.
        if (!c.ConnectionClientID.empty()) connection->SetClientID(c.ConnectionClientID);
        EXPECT_EQ(c.Expected, connection->GetClientID());
        connection->Start();
        // The broker keeps the frames of the earlier cases, so the count to wait for grows with
        // each one, 1, 2, 3, and the last frame is the CONNECT of this case's connection.
        const TFakeFrame connect = WaitFrames("CONNECT", ++connects).back();
        // Presence is checked apart from the value: without an id the header has to be left out,
        // and comparing values alone would not tell a missing header from an empty one.
        EXPECT_EQ(!c.Expected.empty(), connect.HasHeader("client-id"));
        EXPECT_EQ(c.Expected, connect.Header("client-id"));
        connection->Close();
    }
}

TEST_F(ConnectionTest, ClientIdIsSetOnceAndNotOnceConnected) {
    const IConnectionPtr connection = NewConnection();
    connection->SetClientID("a");
    EXPECT_EQ("The ClientID has already been set",
              ErrorText<EIllegalStateException>([&] { connection->SetClientID("b"); }));
    EXPECT_EQ("a", connection->GetClientID());

    // No SetClientID is called on this connection, so the refusal has to come from its being in
    // use. The different text tells the two reasons apart.
    const IConnectionPtr started = StartedConnection();
    EXPECT_EQ("Setting ClientID on a used Connection is not allowed",
              ErrorText<EIllegalStateException>([&] { started->SetClientID("late"); }));
}

TEST_F(ConnectionTest, StartConnectsOnceAndStopKeepsTheConnection) {
    const IConnectionPtr connection = NewConnection();
    connection->Start();
    connection->Start();
    connection->Stop();
    connection->Start();
    connection->Close();
    // DISCONNECT is the last frame of the connection. Once the broker has it, a second CONNECT
    // sent by one of the later Start calls would be on record too, and the counts below can be
    // trusted not to grow.
    ASSERT_TRUE(Broker.WaitForFrame("DISCONNECT"));
    EXPECT_EQ(1u, Broker.FramesOf("CONNECT").size());
    EXPECT_EQ(1u, Broker.ConnectionCount());
}

TEST_F(ConnectionTest, FailedStartIsReportedUntilAStartSucceeds) {
    // A broker that accepts the socket but does not answer CONNECT.
    Broker.SetAnswerConnect(false);
    auto factory = Factory();
    // The short timeout keeps the test quick, and its value has to come back in the error text as
    // "(ConnectTimeOut: 300 msec)".
    factory->SetConnectTimeout(300);
    const auto connection = std::dynamic_pointer_cast<TKQConnection>(factory->CreateConnection());
    const std::string failure = ErrorText<EMQException>([&] { connection->Start(); });
    EXPECT_EQ(
        "The connection has failed due to a transport problem: ReadOneMessage: received no data. "
        "(ConnectTimeOut: 300 msec)",
        failure);
    EXPECT_FALSE(connection->GetStarted());
    // After a failed Start the connection keeps the failure and answers other calls with the very
    // same text, so a caller that ignored the first exception still learns the cause.
    EXPECT_EQ(failure, ErrorText<EMQException>([&] { connection->SetClientID("x"); }));
    EXPECT_EQ(failure, ErrorText<EMQException>([&] { connection->UnsubscribeDurable("/topic/t", "s"); }));

    // The same connection object is started again. A failed Start is not final: success clears the
    // kept failure, and the server name now comes from the answer to the second attempt.
    Broker.SetAnswerConnect(true);
    connection->Start();
    EXPECT_TRUE(connection->GetStarted());
    EXPECT_EQ("RabbitMQ/3.10.8", connection->GetServer());
}

TEST_F(ConnectionTest, FailedStartWithoutConnectTimeoutHasNoTimeoutSuffix) {
    // Starting a second broker and stopping it again yields a URL whose port was valid a moment
    // ago and now refuses connections. The fixture's own broker stays out of this test.
    ostrel::testing::TFakeStompBroker gone;
    gone.Start();
    const std::string url = gone.GetUrl();
    gone.Stop();  // nothing listens on that port any more
    const std::string password = "pw-7f3a9c";
    const IConnectionPtr connection = TKQConnectionFactory("guest", password, url).CreateConnection();
    const std::string failure = ErrorText<EMQException>([&] { connection->Start(); });
    // Only the fixed beginning is compared as a whole. The rest is searched for two things that
    // must not be there: the timeout suffix, since no connect timeout was set, and the password,
    // which must not leak into an error text that may end up in a log.
    const std::string prefix = "The connection has failed due to a transport problem: ";
    EXPECT_EQ(prefix, failure.substr(0, prefix.size())) << failure;
    EXPECT_EQ(std::string::npos, failure.find("ConnectTimeOut")) << failure;
    EXPECT_EQ(std::string::npos, failure.find(password)) << failure;
}

TEST_F(ConnectionTest, SettingsAreRefusedOnceStarted) {
    const auto connection = StartedConnection();
    // The changes are kept as callables so that one loop can expect the same refusal from each.
    // They capture the connection by reference and run while it is still in scope.
    const std::pair<const char*, std::function<void()>> settings[] = {
        {"max line length", [&] { connection->SetMaxLineLength(100); }},
        {"message transformer", [&] { connection->SetMessageTransformer(nullptr); }},
        {"failover switch", [&] { connection->SetEnableFailoverProtocol(true); }},
    };
    for (const auto& [name, change] : settings) {
        SCOPED_TRACE(name);
        EXPECT_EQ("Connection started already!", ErrorText<EMQException>(change));
    }
    // Stopped but still connected: the transport refuses the failover switch itself.
    connection->Stop();
    // Stop ends the started state, so the "started already" check above no longer applies, but the
    // socket stays open. The other text shows that a second check, tied to being connected, takes
    // over.
    EXPECT_EQ("EnableFailoverProtocol cannot be changed after connecting",
              ErrorText<EMQException>([&] { connection->SetEnableFailoverProtocol(true); }));
}

TEST_F(ConnectionTest, MaxLineLengthReachesTheAdapterOnlyWhenAboveZero) {
    for (const int32_t value : {0, 5000}) {
        SCOPED_TRACE(value);
        const auto connection = NewConnection();
        // The adapter's own limit is read before Start so that it can be compared afterwards. With
        // 0 the connection reports 0 while the adapter keeps this value; with 5000 both report
        // 5000.
        const int32_t own = connection->GetCommAdapter().GetMaxLineLength();
        connection->SetMaxLineLength(value);
        EXPECT_EQ(value, connection->GetMaxLineLength());
        connection->Start();
        EXPECT_EQ(value > 0 ? value : own, connection->GetCommAdapter().GetMaxLineLength());
        connection->Close();
    }
}

TEST_F(ConnectionTest, TransformationIdsOfMapAndObjectMessagesMustDiffer) {
    const auto connection = NewConnection();
    connection->SetMapTransformationID("m");
    connection->SetObjectTransformationID("o");
    const char* const refused = "The transformation IDs for map and object messages must be different";
    // At this point the map id is "m" and the object id is "o". Each setter compares the new value
    // with the other kind's id, so the rule holds whichever of the two is changed last. Equal ids
    // would leave a received "transformation" header ambiguous.
    EXPECT_EQ(refused, ErrorText<EIllegalArgumentException>([&] { connection->SetObjectTransformationID("m"); }));
    EXPECT_EQ(refused, ErrorText<EIllegalArgumentException>([&] { connection->SetMapTransformationID("o"); }));
    connection->SetMapTransformationID("m");  // its own value: nothing happens
    connection->SetMapTransformationID("m2");
    // The object id is still "o": a refused change leaves the former value in place. The map id
    // has moved on to "m2", so the refusals did not block a later valid change.
    EXPECT_EQ("m2", connection->GetTransport().GetMapTransformationID());
    EXPECT_EQ("o", connection->GetTransport().GetObjectTransformationID());
}

// Run under the thread sanitizer this shows the ids guarded against the
// receive thread that reads them for every message.
TEST_F(ConnectionTest, TransformationIdsMayChangeWhileTheReceiveThreadReadsThem) {
    const auto connection = StartedConnection();
    // The messages below carry "m" as their transformation, so the map id has to be in place
    // before the first of them is sent. It stays unchanged while the object id varies.
    connection->SetMapTransformationID("m");
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("q"));
    const std::string id = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    std::atomic<int> maps{0};
    // Counted before the message is recorded, so that all are counted once the count is full.
    const auto listener = std::make_shared<TRecordingListener>(
        [&](const IMessagePtr& message) {
            if (std::dynamic_pointer_cast<IMapMessage>(message)) ++maps;
        },
        TRecordingListener::TStepRuns::BeforeRecording);
    consumer->SetMessageListener(listener);
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i)
        Broker.Connection(0)->Send(TFakeFrame("MESSAGE",
                                              {{"subscription", id},
                                               {"destination", "/queue/q"},
                                               {"content-type", "text/plain"},
                                               {"transformation", "m"}},
                                              "{}"));
    // Changes the object id for as long as messages are still arriving, so that writes and the
    // receive thread's reads overlap. Neither value equals "m", so the rule that the ids differ
    // never refuses one. The upper bound ends the loop even if the messages fail to arrive, and
    // the wait below then reports it.
    for (int i = 0; listener->Count() < kMessages && i < 100000; ++i)
        connection->SetObjectTransformationID(i % 2 == 0 ? "object-a" : "object-b");
    ASSERT_TRUE(WaitUntil([&] { return listener->Count() == kMessages; }));
    EXPECT_EQ(kMessages, maps.load());
    connection->Close();
}

TEST_F(ConnectionTest, CloseClosesEverySessionAndDisconnectsBeforeReportingTheFirstFailure) {
    std::mutex lock;
    std::string failing;  // the subscription whose UNSUBSCRIBE gets a wrong receipt
    // A handler that returns true has answered the frame itself; false leaves it to the broker's
    // usual answer. Only the UNSUBSCRIBE of the chosen subscription gets a foreign receipt id. The
    // mutex is needed because the test sets the id while the handler may be reading it.
    Broker.OnFrame([&](ostrel::testing::TFakeConnection& connection, const TFakeFrame& frame) {
        std::lock_guard guard(lock);
        if (frame.Command != "UNSUBSCRIBE" || frame.Header("id") != failing) return false;
        connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", "not-yours"}}));
        return true;
    });
    // With this option Close waits for a receipt to each UNSUBSCRIBE. Without it the wrong receipt
    // would not turn into a failure of Close.
    const auto connection = StartedConnection("?unsubscribe.receipt=true");
    const ISessionPtr first = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    const ISessionPtr second = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    first->CreateConsumer(first->CreateQueue("a"));
    second->CreateConsumer(second->CreateQueue("b"));
    const std::string secondId = SubscriptionOf(WaitFrames("SUBSCRIBE", 2)[1]);
    {
        std::lock_guard guard(lock);
        failing = secondId;
    }
    // The second session is closed first and fails; the first is closed all the same.
    EXPECT_NE("<no exception>", ErrorText<EKQStompError>([&] { connection->Close(); }));
    // The five commands that follow CONNECT. The failure in one session neither keeps the other
    // from unsubscribing nor suppresses the DISCONNECT; the error is raised only after both, so a
    // caller that catches it holds a connection that is really closed.
    EXPECT_EQ((std::vector<std::string>{"SUBSCRIBE", "SUBSCRIBE", "UNSUBSCRIBE", "UNSUBSCRIBE", "DISCONNECT"}),
              CommandsAfter(6));
    EXPECT_TRUE(connection->GetSessions().empty());
    EXPECT_TRUE(connection->GetClosed());
    EXPECT_EQ("The session is closed", ErrorText<EIllegalStateException>([&] { first->CreateQueue("q"); }));
}

TEST_F(ConnectionTest, CreateSessionSetsTransactedFromTheMode) {
    const auto connection = NewConnection();
    const ISessionPtr transacted = connection->CreateSession(TAcknowledgementMode::SessionTransacted);
    EXPECT_TRUE(transacted->GetTransacted());
    EXPECT_EQ(TAcknowledgementMode::SessionTransacted, transacted->GetAcknowledgeMode());
    const ISessionPtr automatic = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    EXPECT_FALSE(automatic->GetTransacted());
    EXPECT_EQ(TAcknowledgementMode::AutoAcknowledge, automatic->GetAcknowledgeMode());
    // The overload with two arguments takes the flag and the mode as given: true with
    // ClientAcknowledge gives a transacted session that still reports ClientAcknowledge. The
    // overload with one argument derives the flag from the mode.
    const ISessionPtr explicitly = connection->CreateSession(true, TAcknowledgementMode::ClientAcknowledge);
    EXPECT_TRUE(explicitly->GetTransacted());
    EXPECT_EQ(TAcknowledgementMode::ClientAcknowledge, explicitly->GetAcknowledgeMode());
    EXPECT_EQ(3u, connection->GetSessions().size());
}

TEST_F(ConnectionTest, CloseOfANeverStartedConnectionClosesItsSessionsWithoutConnecting) {
    const auto connection = NewConnection();
    const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
    connection->Close();
    // A second Close is allowed and raises nothing, unlike the calls in the table below.
    connection->Close();
    EXPECT_TRUE(connection->GetSessions().empty());
    EXPECT_EQ("The session is closed", ErrorText<EIllegalStateException>([&] { session->CreateQueue("q"); }));
    EXPECT_TRUE(Broker.Frames().empty());
    // Refused as closed-state errors, which callers catching EMQException catch too.
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"Start", [&] { connection->Start(); }},
        {"CreateSession", [&] { connection->CreateSession(TAcknowledgementMode::AutoAcknowledge); }},
        {"CreateSession(transacted)", [&] { connection->CreateSession(true, TAcknowledgementMode::SessionTransacted); }},
        {"SetClientID", [&] { connection->SetClientID("x"); }},
        {"GetSessionID", [&] { connection->GetSessionID(); }},
        {"GetServer", [&] { connection->GetServer(); }},
        {"GetStompVersion", [&] { connection->GetStompVersion(); }},
        {"UnsubscribeDurable", [&] { connection->UnsubscribeDurable("/topic/t", "s"); }},
    };
    for (const auto& [name, call] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ("Connection is closed.", ErrorText<EIllegalStateException>(call));
    }
    // The refused CreateSession calls must not have left a session in the list, nor may the
    // refused Start have opened a socket, which the connection count below shows.
    EXPECT_TRUE(connection->GetSessions().empty());
    EXPECT_EQ(0u, Broker.ConnectionCount());
}

TEST_F(ConnectionTest, ConnectionInfoComesFromTheConnectedFrame) {
    // Has to come before the connection starts, because the name is sent once, in the CONNECTED
    // frame.
    Broker.SetServer("Fake/1");
    const auto connection = StartedConnection();
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ("Fake/1", connection->GetServer());
    EXPECT_EQ(STOMP_VERSION_1_2, connection->GetStompVersion());
    connection->Close();
    EXPECT_FALSE(connection->IsConnected());
}

// CONNECTED is never escaped, at any level and whatever the broker rules
// read in other frames: ActiveMQ's session ids hold colons.
TEST_F(ConnectionTest, ConnectedHeadersAreReadLiterallyAtEveryLevel) {
    const std::string session = "ID:vm-43969-1700000000000-3:28";
    for (const char* version : {"1.0", "1.1", "1.2"}) {
        SCOPED_TRACE(version);
        // Installed anew in each turn to answer with that turn's version. Other frames, such as
        // the DISCONNECT from Close, return false and get the broker's usual answer.
        Broker.OnFrame([&](ostrel::testing::TFakeConnection& target, const TFakeFrame& frame) {
            if (frame.Command != "CONNECT") return false;
            target.Send(TFakeFrame(
                "CONNECTED",
                {{"server", "ActiveMQ/5.17.6"}, {"heart-beat", "0,0"}, {"session", session}, {"version", version}}));
            return true;
        });
        const auto connection = StartedConnection();
        EXPECT_TRUE(connection->IsConnected());
        // Compared as a whole: the value holds two colons, so a reader that split the header line
        // at each colon, or tried to unescape it, could change it.
        EXPECT_EQ(session, connection->GetSessionID());
        EXPECT_EQ("ActiveMQ/5.17.6", connection->GetServer());
        connection->Close();
    }
}

TEST_F(ConnectionTest, HeartbeatOperationsGoToTheAdapter) {
    Broker.SetVersion("1.0");
    Broker.SetHeartBeat("1000,1000");
    const auto connection = StartedConnection("?connect.heart-beat=1000,1000");
    // Both sides ask for heart-beats, yet the connection settled on version 1.0, and the check is
    // refused for the version alone.
    EXPECT_EQ("STOMP 1.1 support is required for this operation.",
              ErrorText<EKQStompError>([&] { connection->CheckHeartbeat(); }));
    connection->SendHeartbeat();
    EXPECT_TRUE(WaitUntil([&] { return Broker.Connection(0)->HeartbeatsReceived() >= 1; }));
    // In STOMP a heart-beat is a bare end of line between frames, so the broker sends just that,
    // and the wait has to end without a frame having arrived.
    Broker.Connection(0)->SendRaw("\n");
    EXPECT_TRUE(connection->WaitForHeartbeat(5000));
}

TEST_F(ConnectionTest, DurableSubscribersOfTheAbstractConnectionNeedAClientId) {
    // TKQConnection allows them without; the base rule is what a stricter
    // connection class inherits.
    const auto connection = NewConnection();
    EXPECT_NO_THROW(connection->CheckDurableSubscription());
    // The qualified name bypasses virtual dispatch, so the base class's rule runs on the same
    // object whose own version has just let the call pass.
    EXPECT_EQ("You cannot create a durable subscriber without specifying a unique clientID on a Connection",
              ErrorText<EMQException>([&] { connection->TKQAbstractConnection::CheckDurableSubscription(); }));
    connection->SetClientID("c");
    EXPECT_NO_THROW(connection->TKQAbstractConnection::CheckDurableSubscription());
}

}  // namespace
