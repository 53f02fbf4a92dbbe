// Asynchronous sends with completion listeners against the fake broker: the
// broker withholds RECEIPTs until a test plays them back, so the tests decide
// what is confirmed, failed or lost, and when.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <ostrel/api/KQSession.h>
#include "tests/support/ApiFakeFixture.h"
#include "tests/support/RecordingExceptionListener.h"

using namespace ostrel;
using namespace ostrel::apitest;

namespace {

// Records every completion: the message's text, the error ("" for a
// confirmation), the message object and the thread.
class TRecordingCompletion : public ICompletionListener {
public:
    struct TEntry {
        std::string Text;
        std::string Error;
        bool ServerError = false;
        IMessagePtr Message;
        std::thread::id Thread;
    };
    void OnCompletion(const IMessagePtr& message) override { Record(message, "", false); }
    void OnException(const IMessagePtr& message, const EMQException& error) override {
        Record(message, error.what(), dynamic_cast<const EKQStompServerErrorMessage*>(&error) != nullptr);
    }
    size_t Count() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    std::vector<TEntry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    bool WaitCount(size_t count) const {
        return WaitUntil([&] { return Count() >= count; });
    }
    // The texts in completion order, each "text" or "text!" for a failure.
    std::vector<std::string> Outcomes() const {
        std::vector<std::string> outcomes;
        for (const TEntry& entry : Entries()) outcomes.push_back(entry.Text + (entry.Error.empty() ? "" : "!"));
        return outcomes;
    }

private:
    void Record(const IMessagePtr& message, const std::string& error, bool serverError) {
        std::lock_guard lock(mutex_);
        entries_.push_back({TextOf(message), error, serverError, message, std::this_thread::get_id()});
    }

    mutable std::mutex mutex_;
    std::vector<TEntry> entries_;
};

class AsyncSendTest : public ApiFakeTest {
protected:
    void SetUp() override {
        ApiFakeTest::SetUp();
        // The broker confirms nothing on its own but the frames marked "sync".
        Broker.OnFrame([](ostrel::testing::TFakeConnection& connection, const TFakeFrame& frame) {
            if (frame.Command != "SEND") return false;
            if (frame.Body == "sync") connection.Send(TFakeFrame("RECEIPT", {{"receipt-id", frame.Header("receipt")}}));
            return true;
        });
    }
    void TearDown() override {
        session.reset();
        connection.reset();
        ApiFakeTest::TearDown();
    }
    void Open(const std::string& query = "") {
        connection = StartedConnection(query);
        connection->SetExceptionListener(exceptions);
        session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        producer = session->CreateProducer(session->CreateQueue("q"));
    }
    IMessagePtr Text(const std::string& text) { return session->CreateTextMessage(text); }
    // Sends "m0" .. "m<count-1>" asynchronously; returns the messages.
    std::vector<IMessagePtr> SendMany(size_t count) {
        std::vector<IMessagePtr> messages;
        for (size_t i = 0; i < count; ++i) {
            messages.push_back(Text("m" + std::to_string(i)));
            producer->Send(messages.back(), completions);
        }
        return messages;
    }
    // The receipt ids of the first count SENDs that are no "sync" ones.
    std::vector<std::string> Receipts(size_t count) {
        std::vector<std::string> ids;
        EXPECT_TRUE(WaitUntil([&] {
            ids.clear();
            for (const TFakeFrame& send : Broker.FramesOf("SEND"))
                if (send.Body != "sync") ids.push_back(send.Header("receipt"));
            return ids.size() >= count;
        }));
        return ids;
    }
    // Sends text asynchronously on a thread of its own, which sets sent once the call returns.
    std::thread SendOnAnotherThread(const std::string& text, std::atomic<bool>& sent) {
        return std::thread([this, text, &sent] {
            producer->Send(Text(text), completions);
            sent = true;
        });
    }
    void Confirm(const std::string& receiptId) {
        Broker.Connection(0)->Send(TFakeFrame("RECEIPT", {{"receipt-id", receiptId}}));
    }

    std::shared_ptr<TKQConnection> connection;
    ISessionPtr session;
    IMessageProducerPtr producer;
    std::shared_ptr<TRecordingCompletion> completions = std::make_shared<TRecordingCompletion>();
    std::shared_ptr<ostrel::testing::TRecordingExceptionListener> exceptions =
        std::make_shared<ostrel::testing::TRecordingExceptionListener>();
};

TEST_F(AsyncSendTest, CompletionsRunInSendOrderOffTheSendingThreadAndSynchronousSendsKeepTheirReceipts) {
    Open();
    const std::vector<IMessagePtr> messages = SendMany(4);
    // Every form asks for a receipt, whatever the delivery mode; none waits.
    const std::vector<std::string> ids = Receipts(4);
    for (const std::string& id : ids) EXPECT_FALSE(id.empty());
    // Distinct, and short: the broker reads every header octet of every SEND.
    EXPECT_EQ(ids.size(), std::set<std::string>(ids.begin(), ids.end()).size());
    for (const std::string& id : ids) EXPECT_LE(id.size(), 8u) << id;
    EXPECT_EQ(0u, completions->Count());
    // A synchronous persistent send among them waits for its own receipt only.
    producer->Send(Text("sync"), TDeliveryMode::Persistent, 0, 0);
    EXPECT_EQ(0u, completions->Count());
    // Receipts that come out of order are reported in send order.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) Confirm(*it);
    ASSERT_TRUE(completions->WaitCount(4));
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "m3"}), completions->Outcomes());
    const auto entries = completions->Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(messages[i], entries[i].Message) << "the application's own object";
        EXPECT_NE(std::this_thread::get_id(), entries[i].Thread);
    }
    // Synchronous sends go on as before, and the connection is still up.
    producer->Send(Text("sync"), TDeliveryMode::Persistent, 0, 0);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(0u, exceptions->Count());
}

TEST_F(AsyncSendTest, EveryFormTakesItsDestinationAndSettingsAndRefusesNoListener) {
    Open();
    const auto other = session->CreateQueue("other");
    producer->Send(Text("a"), completions);
    producer->Send(other, Text("b"), completions);
    producer->Send(Text("c"), TDeliveryMode::Persistent, 7, 0, completions);
    producer->Send(other, Text("d"), TDeliveryMode::NonPersistent, 3, 0, completions);
    const auto sends = WaitFrames("SEND", 4);
    EXPECT_EQ("/queue/q", sends[0].Header("destination"));
    EXPECT_EQ("/queue/other", sends[1].Header("destination"));
    EXPECT_EQ("/queue/q", sends[2].Header("destination"));
    EXPECT_EQ("7", sends[2].Header("priority"));
    EXPECT_EQ("true", sends[2].Header("persistent"));
    EXPECT_EQ("/queue/other", sends[3].Header("destination"));
    EXPECT_EQ("3", sends[3].Header("priority"));
    const std::vector<std::function<void()>> nulls = {
        [&] { producer->Send(Text("x"), nullptr); },
        [&] { producer->Send(other, Text("x"), nullptr); },
        [&] { producer->Send(Text("x"), TDeliveryMode::Persistent, 0, 0, nullptr); },
        [&] { producer->Send(other, Text("x"), TDeliveryMode::Persistent, 0, 0, nullptr); },
    };
    for (const auto& send : nulls)
        EXPECT_EQ("An asynchronous send needs a completion listener", ErrorText<EIllegalArgumentException>(send));
    for (const auto& id : Receipts(4)) Confirm(id);
    ASSERT_TRUE(completions->WaitCount(4));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), completions->Outcomes());
}

TEST_F(AsyncSendTest, AnErrorForOneReceiptFailsThatSendAndEndsTheConnection) {
    Open();
    SendMany(5);
    const std::vector<std::string> ids = Receipts(5);
    const auto broker = Broker.Connection(0);
    // The broker confirms all but the middle one, which it refuses.
    for (size_t i : {0, 1, 3, 4}) Confirm(ids[i]);
    broker->Send(TFakeFrame("ERROR", {{"message", "refused"}, {"receipt-id", ids[2]}}, "no room"));
    broker->Close();
    ASSERT_TRUE(completions->WaitCount(5));
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2!", "m3", "m4"}), completions->Outcomes());
    const auto failed = completions->Entries()[2];
    EXPECT_TRUE(failed.ServerError);
    EXPECT_NE(std::string::npos, failed.Error.find("refused"));
    // As any ERROR: the session is over and the exception listener is told.
    ASSERT_TRUE(WaitUntil([&] { return exceptions->Count() == 1; }));
    EXPECT_TRUE(exceptions->IsServerError(0));
    EXPECT_FALSE(connection->IsConnected());
    connection->Close();
    EXPECT_EQ(5u, completions->Count());
}

// One error, the broker's, for the refused send and for every call after it:
// none of them meets the socket that the ERROR's reader is closing.
TEST_F(AsyncSendTest, EverySendAfterARefusedOneRaisesTheBrokersError) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        completions = std::make_shared<TRecordingCompletion>();
        exceptions = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
        const size_t index = Broker.ConnectionCount();
        const size_t sendsBefore = Broker.FramesOf("SEND").size();
        Open();
        producer->Send(Text("refused"), completions);
        const std::vector<TFakeFrame> sends = WaitFrames("SEND", sendsBefore + 1);
        const auto broker = Broker.Connection(index);
        broker->Send(TFakeFrame("ERROR", {{"message", "not_found"}, {"receipt-id", sends.back().Header("receipt")}},
                                "NOT_FOUND - no exchange 'nosuch' in vhost '/'"));
        broker->Close();
        ASSERT_TRUE(completions->WaitCount(1));
        const std::string refusal = completions->Entries()[0].Error;
        EXPECT_TRUE(completions->Entries()[0].ServerError);
        EXPECT_NE(std::string::npos, refusal.find("not_found NOT_FOUND - no exchange 'nosuch'"));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(refusal, ErrorText<EKQStompServerErrorMessage>([&] { producer->Send(Text("a"), completions); }));
            EXPECT_EQ(refusal, ErrorText<EKQStompServerErrorMessage>([&] { producer->Send(Text("b")); }));
        }
        ASSERT_TRUE(WaitUntil([&] { return exceptions->Count() == 1; }));
        EXPECT_EQ(refusal, exceptions->Text(0));
        connection->Close();
        EXPECT_EQ(1u, completions->Count());
        EXPECT_EQ(sendsBefore + 1, Broker.FramesOf("SEND").size());
    }
}

TEST_F(AsyncSendTest, ALostConnectionFailsEachOutstandingSendOnce) {
    Open();
    SendMany(5);
    const std::vector<std::string> ids = Receipts(5);
    Confirm(ids[0]);
    Confirm(ids[1]);
    ASSERT_TRUE(completions->WaitCount(2));
    Broker.Connection(0)->Close();
    ASSERT_TRUE(completions->WaitCount(5));
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2!", "m3!", "m4!"}), completions->Outcomes());
    ASSERT_TRUE(WaitUntil([&] { return exceptions->Count() == 1; }));
    // Neither closing nor sending again reports any of them a second time.
    EXPECT_THROW(producer->Send(Text("late"), completions), EMQException);
    connection->Close();
    EXPECT_EQ(5u, completions->Count());
}

TEST_F(AsyncSendTest, AFullWindowBlocksTheSendUntilACompletionFreesASlot) {
    Open("?send.window=2");
    SendMany(2);
    const std::vector<std::string> ids = Receipts(2);
    std::atomic<bool> sent{false};
    std::thread third = SendOnAnotherThread("m2", sent);
    // Nothing goes out while the window is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(2u, Broker.FramesOf("SEND").size());
    Confirm(ids[0]);
    EXPECT_TRUE(WaitUntil([&] { return sent.load(); }));
    third.join();
    const std::vector<std::string> all = Receipts(3);
    Confirm(all[1]);
    Confirm(all[2]);
    ASSERT_TRUE(completions->WaitCount(3));
    EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2"}), completions->Outcomes());
}

// A larger window, once full, opens again when a quarter of it is free: the
// sender then writes a run of frames instead of one per receipt.
TEST_F(AsyncSendTest, AFullWindowOpensAgainWhenAQuarterOfItIsFree) {
    Open("?send.window=8");
    SendMany(8);
    const std::vector<std::string> ids = Receipts(8);
    std::atomic<bool> sent{false};
    std::thread ninth = SendOnAnotherThread("m8", sent);
    // It finds the window full and waits (a send that comes once a slot is
    // free does not wait at all).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(sent.load());
    Confirm(ids[0]);
    ASSERT_TRUE(completions->WaitCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(sent.load()) << "one free slot of eight";
    Confirm(ids[1]);
    EXPECT_TRUE(WaitUntil([&] { return sent.load(); }));
    ninth.join();
    const std::vector<std::string> all = Receipts(9);
    for (size_t i = 2; i < all.size(); ++i) Confirm(all[i]);
    ASSERT_TRUE(completions->WaitCount(9));
    EXPECT_EQ(9u, completions->Outcomes().size());
}

TEST_F(AsyncSendTest, ASendNotConfirmedWithinTheSendTimeOutFails) {
    Open("?send.receipt.timeout=300");
    SendMany(2);
    const std::vector<std::string> ids = Receipts(2);
    Confirm(ids[0]);
    ASSERT_TRUE(completions->WaitCount(2));
    EXPECT_EQ((std::vector<std::string>{"m0", "m1!"}), completions->Outcomes());
    EXPECT_NE(std::string::npos, completions->Entries()[1].Error.find("No RECEIPT received"));
    // A late receipt changes nothing, and the connection goes on.
    Confirm(ids[1]);
    producer->Send(Text("sync"), TDeliveryMode::Persistent, 0, 0);
    EXPECT_EQ(2u, completions->Count());
}

TEST_F(AsyncSendTest, ClosingWaitsForOutstandingCompletions) {
    struct TCloser {
        const char* Name;
        std::function<void(AsyncSendTest&)> Close;
    };
    const std::vector<TCloser> closers = {
        {"producer", [this](AsyncSendTest&) { producer->Close(); }},
        {"session", [this](AsyncSendTest&) { session->Close(); }},
        {"connection", [this](AsyncSendTest&) { connection->Close(); }},
    };
    size_t brokerConnection = 0;
    for (const TCloser& closer : closers) {
        SCOPED_TRACE(closer.Name);
        completions = std::make_shared<TRecordingCompletion>();
        Open();
        ASSERT_TRUE(Broker.WaitForConnections(brokerConnection + 1));
        SendMany(3);
        std::vector<std::string> ids;
        ASSERT_TRUE(WaitUntil([&] {
            ids.clear();
            for (const TFakeFrame& send : Broker.FramesOf("SEND"))
                if (send.Connection == static_cast<int>(brokerConnection)) ids.push_back(send.Header("receipt"));
            return ids.size() >= 3;
        }));
        std::atomic<bool> closed{false};
        std::thread closing([&] {
            closer.Close(*this);
            closed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(closed.load());
        for (const std::string& id : ids)
            Broker.Connection(brokerConnection)->Send(TFakeFrame("RECEIPT", {{"receipt-id", id}}));
        closing.join();
        // Every completion ran before Close returned.
        EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2"}), completions->Outcomes());
        connection->Close();
        ++brokerConnection;
    }
}

TEST_F(AsyncSendTest, ASynchronousReceiveAfterAsynchronousSendsWaitsForTheirCompletionsThenReads) {
    Open();
    const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue("in"));
    const std::string subscription = SubscriptionOf(WaitFrames("SUBSCRIBE", 1)[0]);
    SendMany(2);
    const std::vector<std::string> ids = Receipts(2);
    // The receive thread runs for the receipts; the receive takes over once they are in.
    std::thread confirming([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Confirm(ids[0]);
        Confirm(ids[1]);
        SendMessage(subscription, "incoming", "/queue/in");
    });
    const IMessagePtr received = consumer->Receive(10000);
    confirming.join();
    EXPECT_EQ((std::vector<std::string>{"m0", "m1"}), completions->Outcomes());
    ASSERT_NE(nullptr, received);
    EXPECT_EQ("incoming", TextOf(received));
}

TEST_F(AsyncSendTest, TheContextProducerSendsAsynchronouslyWithAListener) {
    const IMQContextPtr context = Factory()->CreateContext();
    const std::shared_ptr<IMQProducer> contextProducer = context->CreateProducer();
    EXPECT_EQ(nullptr, contextProducer->GetAsync());
    EXPECT_EQ(contextProducer, contextProducer->SetAsync(completions));
    EXPECT_EQ(completions, contextProducer->GetAsync());
    const auto queue = context->CreateQueue("q");
    contextProducer->Send(queue, "first");
    const std::string id = WaitFrames("SEND", 1)[0].Header("receipt");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(0u, completions->Count());
    Confirm(id);
    ASSERT_TRUE(completions->WaitCount(1));
    EXPECT_EQ((std::vector<std::string>{"first"}), completions->Outcomes());
    // Without a listener sends are synchronous again.
    contextProducer->SetAsync(nullptr);
    contextProducer->Send(queue, "sync");
    EXPECT_EQ(2u, WaitFrames("SEND", 2).size());
    context->Close();
}

// A send frames what the message held when it was sent and leaves the message
// whole: a change afterwards reaches neither that frame nor its confirmation,
// and the same message sent again carries the change.
TEST_F(AsyncSendTest, AMessageChangedAfterItsSendKeepsWhatThatSendWrote) {
    Open();
    const auto text = session->CreateTextMessage("first text");
    const auto bytes = session->CreateBytesMessage();
    bytes->SetBytes(TBytes("first\0bytes", 11));
    const auto bodyOf = [](const IMessagePtr& message) {
        if (const auto asText = std::dynamic_pointer_cast<ITextMessage>(message)) return asText->GetText();
        return std::dynamic_pointer_cast<IBytesMessage>(message)->GetBytes();
    };
    const std::vector<IMessagePtr> messages = {text, bytes};
    for (const IMessagePtr& message : messages) producer->Send(message, completions);
    for (const IMessagePtr& message : messages) producer->Send(message, TDeliveryMode::NonPersistent, 0, 0);
    EXPECT_EQ("first text", text->GetText());
    EXPECT_EQ(TBytes("first\0bytes", 11), bytes->GetBytes());
    text->SetText("second text");
    bytes->SetBytes("second bytes");
    for (const IMessagePtr& message : messages) producer->Send(message, TDeliveryMode::NonPersistent, 0, 0);
    const auto sends = WaitFrames("SEND", 6);
    const std::vector<TBytes> expected = {"first text", TBytes("first\0bytes", 11), "first text",
                                          TBytes("first\0bytes", 11), "second text", "second bytes"};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], sends[i].Body) << i;
    const std::vector<std::string> ids = Receipts(2);
    Confirm(ids[0]);
    Confirm(ids[1]);
    ASSERT_TRUE(completions->WaitCount(2));
    const auto entries = completions->Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_TRUE(entries[i].Error.empty()) << entries[i].Error;
        EXPECT_EQ(messages[i], entries[i].Message);
    }
    EXPECT_EQ("second text", bodyOf(entries[0].Message));
    EXPECT_EQ(0u, exceptions->Count());
}

}  // namespace
