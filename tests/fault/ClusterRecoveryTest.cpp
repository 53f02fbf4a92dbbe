// Automatic recovery on the three-node RabbitMQ cluster: a context with
// recovery on, connected through failover:(all three nodes), while nodes die
// by SIGKILL under a replicated stream.
//
// A reader: the node it reads on dies in the middle of the stream while a
// producer on another node keeps publishing; it reconnects to another node
// and every message is applied exactly once, in order, with no help from
// the application. Killing the stream's leader instead, while the reader is
// on another node, costs the reader nothing: no loss, no recovery.
//
// A producer: the node it publishes on dies in the middle of its persistent
// sends; after the recovery every send that reported success is in the
// stream exactly once, and only the send the loss interrupted may have failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/MessageText.h"
#include "tests/support/RabbitMQCluster.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/StreamTraffic.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::NumberedTexts;
using ostrel::testing::PublishToStream;
using ostrel::testing::TextOf;
using ostrel::testing::TStreamReader;
using ostrel::testing::WaitUntil;
using TErrors = ostrel::testing::TRecordingExceptionListener;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Every case kills node 1; where the stream leads and where the clients
// connect make the difference.
constexpr int kVictim = 1;

const std::vector<std::string> kRecovered{"interrupted", "recovered"};
const std::vector<std::string> kUntouched{};

class ClusterRecoveryTest : public ostrel::testing::RabbitMQClusterTest {
protected:
    void SetUp() override {
        ostrel::testing::RabbitMQClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        stream = UniqueName("recovery");
    }

    // Declares the stream on node, which then leads it, and puts m0 .. m<count - 1> in it.
    void DeclareLedBy(int node, int count) {
        PublishToStream(*Factory(node), stream, NumberedTexts(0, count));
        ASSERT_TRUE(WaitForReplicas(stream));
        ASSERT_EQ(node, WaitForLeader(stream).leader) << "a stream leads where it was declared";
    }

    // A context with recovery on through all three nodes, on node first while it runs;
    // a bounded number of reconnect attempts, so that a recovery that cannot succeed ends.
    IMQContextPtr RecoveringContext(int first, TAcknowledgementMode mode,
                                    const std::shared_ptr<TErrors>& errors) const {
        const IMQContextPtr context =
            Factory(FailoverUrl("randomize=false&recovery=true&maxReconnectDelay=500&maxReconnectAttempts=100", first))
                ->CreateContext(mode);
        dynamic_cast<IFailoverOption&>(*context).SetEnableFailoverProtocol(true);
        dynamic_cast<IExceptionListenerSupport&>(*context).SetExceptionListener(errors);
        return context;
    }

    std::string StreamQueue(const std::string& start) const {
        return stream + "?x-queue-type=stream&x-stream-offset=" + start + "&prefetch-count=20";
    }

    // Every text of the stream from its first message on node, until it has
    // been quiet for three seconds (at most a minute).
    std::vector<std::string> ReadWhole(int node) const {
        const IMQContextPtr context = Factory(node)->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
        const auto consumer = context->CreateConsumer(context->CreateQueue(StreamQueue("first")));
        std::vector<std::string> texts;
        const auto start = SteadyClock::now();
        for (int quiet = 0; quiet < 3 && SteadyClock::now() - start < std::chrono::seconds(60);) {
            const IMessagePtr message = consumer->Receive(1000);
            if (!message) {
                ++quiet;
                continue;
            }
            quiet = 0;
            texts.push_back(TextOf(message));
            message->Acknowledge();
        }
        context->Close();
        return texts;
    }

    std::string stream;
};

struct TReaderCase {
    const char* name;
    int leader;
    int reader;
    int producer;
    std::vector<std::string> heard;  // what the reader's exception listener hears
    friend void PrintTo(const TReaderCase& c, std::ostream* out) { *out << c.name; }
};

class ClusterRecoveryReaderTest : public ClusterRecoveryTest, public ::testing::WithParamInterface<TReaderCase> {};

TEST_P(ClusterRecoveryReaderTest, EveryMessageIsAppliedOnceInOrderAcrossTheKill) {
    constexpr int kBefore = 100;  // in the stream before the read begins
    constexpr int kDuring = 500;  // published on the producer's node while the reader reads
    constexpr int kKillAt = 200;  // applied messages when node 1 dies
    const TReaderCase& c = GetParam();
    DeclareLedBy(c.leader, kBefore);
    if (HasFatalFailure()) return;

    TStreamReader reader;
    const auto errors = std::make_shared<TErrors>();
    const IMQContextPtr context =
        RecoveringContext(c.reader, TAcknowledgementMode::ClientIndividualAcknowledge, errors);
    const auto consumer = context->CreateConsumer(context->CreateQueue(StreamQueue("first")));
    consumer->SetMessageListener(std::make_shared<ostrel::testing::TRecordingListener>([&](const IMessagePtr& message) {
        reader.Deliver(message);
        try {
            message->Acknowledge();
        } catch (const EMQException&) {
            // A message of the lost connection: the stream does not need its acknowledgement.
        }
    }));

    // The producer's node survives: its sends need no recovery.
    std::string producerFailure;
    std::jthread producer([&] {
        try {
            const IMQContextPtr writer = Factory(c.producer)->CreateContext();
            const auto send = writer->CreateProducer();
            send->SetStringProperty("x-queue-type", "stream");
            send->SetDeliveryMode(TDeliveryMode::Persistent);
            const auto queue = writer->CreateQueue(stream);
            for (const std::string& text : NumberedTexts(kBefore, kDuring)) {
                send->Send(queue, text);
                SleepMs(5);
            }
            writer->Close();
        } catch (const std::exception& e) {
            producerFailure = e.what();
        }
    });
    const bool midStream = WaitUntil([&] { return reader.Applied() >= kKillAt; }, std::chrono::seconds(60));
    if (midStream) KillNode(kVictim);
    producer.join();
    ASSERT_TRUE(midStream) << "applied " << reader.Applied();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("", producerFailure);

    const size_t total = kBefore + kDuring;
    EXPECT_TRUE(WaitUntil([&] { return reader.Applied() >= total; }, std::chrono::seconds(90)))
        << "applied " << reader.Applied() << " of " << total;
    EXPECT_TRUE(WaitUntil([&] { return errors->Count() >= c.heard.size(); }, std::chrono::seconds(10)));
    context->Close();
    EXPECT_EQ(NumberedTexts(0, total), reader.Texts());
    EXPECT_TRUE(reader.Gaps().empty());
    EXPECT_EQ(0, reader.Skipped()) << "the recovered subscription started before the last applied offset";
    EXPECT_EQ(c.heard, errors->Kinds());
    for (size_t i = 0; i < errors->Count(); ++i) RecordProperty("heard" + std::to_string(i), errors->Text(i));
}

INSTANTIATE_TEST_SUITE_P(Kills, ClusterRecoveryReaderTest,
                         ::testing::Values(TReaderCase{"ReadersNode", 3, kVictim, 2, kRecovered},
                                           TReaderCase{"ReadersNodeThatLeads", kVictim, kVictim, 2, kRecovered},
                                           TReaderCase{"LeaderNotTheReaders", kVictim, 2, 3, kUntouched}),
                         [](const ::testing::TestParamInfo<TReaderCase>& info) { return info.param.name; });

struct TProducerCase {
    const char* name;
    int leader;
    friend void PrintTo(const TProducerCase& c, std::ostream* out) { *out << c.name; }
};

class ClusterRecoveryProducerTest : public ClusterRecoveryTest, public ::testing::WithParamInterface<TProducerCase> {};

TEST_P(ClusterRecoveryProducerTest, EveryPersistentSendThatSucceededIsInTheStreamOnce) {
    constexpr int kSends = 400;   // m1 .. m400, one at a time, each waiting for its receipt
    constexpr int kKillAt = 130;  // confirmed sends when node 1 dies
    constexpr int kReader = 2;
    DeclareLedBy(GetParam().leader, 1);
    if (HasFatalFailure()) return;

    const auto errors = std::make_shared<TErrors>();
    const IMQContextPtr context = RecoveringContext(kVictim, TAcknowledgementMode::AutoAcknowledge, errors);
    const auto producer = context->CreateProducer();
    producer->SetStringProperty("x-queue-type", "stream");
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    const auto queue = context->CreateQueue(stream);

    // The kill comes from another thread, so that it may find a send on its way.
    std::atomic<int> confirmed{0};
    std::atomic<int> killStatus{-1};
    std::jthread killer([&] {
        if (WaitUntil([&] { return confirmed.load() >= kKillAt; }, std::chrono::seconds(60)))
            killStatus = ostrel::testing::RunBrokerScript({"cluster-kill", ClusterDir(), std::to_string(kVictim)});
    });
    std::vector<int> succeeded;
    std::vector<int> failed;
    std::string failure;
    for (int i = 1; i <= kSends; ++i) {
        try {
            producer->Send(queue, "m" + std::to_string(i));
            succeeded.push_back(i);
            ++confirmed;
        } catch (const std::exception& e) {
            failed.push_back(i);
            failure = e.what();
        }
    }
    killer.join();
    ASSERT_EQ(0, killStatus.load()) << "node " << kVictim << " was not killed";
    context->Close();

    // How often each text is in the stream.
    std::map<std::string, int> stored;
    std::vector<int> order;
    for (const std::string& text : ReadWhole(kReader)) {
        ++stored[text];
        order.push_back(std::stoi(text.substr(1)));
    }
    for (int i : succeeded) EXPECT_EQ(1, stored["m" + std::to_string(i)]) << "confirmed send m" << i;
    for (int i : failed) EXPECT_LE(stored["m" + std::to_string(i)], 1) << "failed send m" << i;
    EXPECT_EQ(static_cast<size_t>(kSends), succeeded.size() + failed.size());
    // Only the send that the loss caught on its way may fail; later ones wait for the recovery.
    EXPECT_LE(failed.size(), 1u) << failure;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the stream holds the sends out of order";
    EXPECT_EQ(kRecovered, errors->Kinds());
    RecordProperty("failed_sends", static_cast<int>(failed.size()));
    RecordProperty("failure", failure);
}

INSTANTIATE_TEST_SUITE_P(Kills, ClusterRecoveryProducerTest,
                         ::testing::Values(TProducerCase{"ProducersNode", 3},
                                           TProducerCase{"ProducersNodeThatLeads", kVictim}),
                         [](const ::testing::TestParamInfo<TProducerCase>& info) { return info.param.name; });

}  // namespace
