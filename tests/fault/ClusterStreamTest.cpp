// A stream on the three-node RabbitMQ cluster, used through the library: a
// stream declared through STOMP on one node has a replica on every node;
// what is published on one node is read, in order, on another; once a node
// that does not lead the stream is killed, the two left still serve reads
// and writes of it; and when the leader dies in the middle of a read, a
// consumer and a producer connected to the other nodes go on unharmed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/RabbitMQCluster.h"
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RecordingListener.h"
#include "tests/support/StreamTraffic.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::NumberedTexts;
using ostrel::testing::PublishToStream;
using ostrel::testing::Sorted;
using ostrel::testing::TStreamPlacement;
using ostrel::testing::TStreamReader;
using ostrel::testing::WaitUntil;
using SteadyClock = std::chrono::steady_clock;

namespace {

class ClusterStreamTest : public ostrel::testing::RabbitMQClusterTest {
protected:
    void SetUp() override {
        ostrel::testing::RabbitMQClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        stream = UniqueName("cluster");
    }

    // A stream subscription on node from offset start, client-individual with a prefetch.
    IMQContextPtr Subscribe(int node, const std::string& start, std::shared_ptr<IMQConsumer>& consumer) const {
        const IMQContextPtr context = Factory(node)->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
        consumer = context->CreateConsumer(
            context->CreateQueue(stream + "?x-queue-type=stream&x-stream-offset=" + start + "&prefetch-count=50"));
        return context;
    }

    // Reads the stream on node from its first message into reader until count
    // are applied (at most a minute), acknowledging each.
    void ReadAll(int node, size_t count, TStreamReader& reader) const {
        std::shared_ptr<IMQConsumer> consumer;
        const IMQContextPtr context = Subscribe(node, "first", consumer);
        const auto start = SteadyClock::now();
        while (reader.Applied() < count && SteadyClock::now() - start < std::chrono::seconds(60)) {
            if (const IMessagePtr message = consumer->Receive(1000)) {
                reader.Deliver(message);
                message->Acknowledge();
            }
        }
        context->Close();
    }

    std::string stream;
};

enum class TDeclaration { Send, Subscribe };

class ClusterStreamDeclarationTest : public ClusterStreamTest, public ::testing::WithParamInterface<TDeclaration> {};

TEST_P(ClusterStreamDeclarationTest, AStreamDeclaredOnOneNodeHasAReplicaOnEveryNode) {
    if (GetParam() == TDeclaration::Send) {
        PublishToStream(*Factory(1), stream, {"declares"});
    } else {
        for (int attempt = 1;; ++attempt) {
            try {
                std::shared_ptr<IMQConsumer> consumer;
                Subscribe(1, "first", consumer)->Close();
                break;
            } catch (const EKQStompServerErrorMessage& e) {
                // As PublishToStream: a fresh cluster may refuse its first streams.
                ASSERT_LT(attempt, 3) << e.what();
                SleepMs(1000);
            }
        }
    }
    const TStreamPlacement placement = WaitForLeader(stream);
    EXPECT_NE(0, placement.leader);
    EXPECT_EQ(AllNodes(), Sorted(placement.members));
    EXPECT_TRUE(WaitForReplicas(stream)) << "online: " << ::testing::PrintToString(StreamPlacement(stream).online);
}

INSTANTIATE_TEST_SUITE_P(Declarations, ClusterStreamDeclarationTest,
                         ::testing::Values(TDeclaration::Send, TDeclaration::Subscribe),
                         [](const ::testing::TestParamInfo<TDeclaration>& info) {
                             return std::string(info.param == TDeclaration::Send ? "BySend" : "BySubscribe");
                         });

TEST_F(ClusterStreamTest, PublishedOnOneNodeReadInOrderOnAnotherAndOnTheSurvivorsOfANonLeaderKill) {
    constexpr int kBefore = 200;  // published on node 2 while all three run
    constexpr int kAfter = 100;   // published on a survivor once a node is gone
    PublishToStream(*Factory(2), stream, NumberedTexts(0, kBefore));
    ASSERT_TRUE(WaitForReplicas(stream));

    TStreamReader reader;
    ReadAll(3, kBefore, reader);
    EXPECT_EQ(NumberedTexts(0, kBefore), reader.Texts());
    EXPECT_TRUE(reader.Gaps().empty());
    EXPECT_EQ(0, reader.Skipped());

    const TStreamPlacement placement = WaitForLeader(stream);
    ASSERT_NE(0, placement.leader);
    ASSERT_EQ(AllNodes(), Sorted(placement.members));
    std::vector<int> survivors;
    int victim = 0;
    for (int node : AllNodes()) {
        if (victim == 0 && node != placement.leader) {
            victim = node;
        } else {
            survivors.push_back(node);
        }
    }
    ASSERT_NE(0, NodePid(victim));
    KillNode(victim);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0, NodePid(victim));
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<int> online = StreamPlacement(stream).online;
            return std::find(online.begin(), online.end(), victim) == online.end();
        },
        std::chrono::seconds(60)))
        << "node " << victim << " still shows the stream online";

    // Two of three replicas: the stream still takes confirmed writes.
    PublishToStream(*Factory(survivors[0]), stream, NumberedTexts(kBefore, kAfter));
    for (int node : survivors) {
        TStreamReader survivorRead;
        ReadAll(node, kBefore + kAfter, survivorRead);
        EXPECT_EQ(NumberedTexts(0, kBefore + kAfter), survivorRead.Texts()) << "read on node " << node;
        EXPECT_TRUE(survivorRead.Gaps().empty()) << "read on node " << node;
        EXPECT_EQ(0, survivorRead.Skipped()) << "read on node " << node;
    }
    EXPECT_EQ(placement.leader, WaitForLeader(stream).leader) << "the leader did not die, so it leads on";
}

// RabbitMQ elects a new leader among the replicas left; the connections to
// them see nothing of it, so no recovery is needed and none may be reported.
TEST_F(ClusterStreamTest, WhenTheLeaderDiesMidStreamClientsOnTheOtherNodesGoOnUnharmed) {
    constexpr int kBefore = 100;  // published on the leader's node, declaring the stream there
    constexpr int kDuring = 300;  // published on another node, the leader killed after a third
    PublishToStream(*Factory(1), stream, NumberedTexts(0, kBefore));
    ASSERT_TRUE(WaitForReplicas(stream));
    const int leader = WaitForLeader(stream).leader;
    ASSERT_NE(0, leader);
    std::vector<int> others;
    for (int node : AllNodes())
        if (node != leader) others.push_back(node);
    const int readerNode = others[0];
    const int writerNode = others[1];

    TStreamReader reader;
    const auto readErrors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    std::shared_ptr<IMQConsumer> consumer;
    const IMQContextPtr readContext = Subscribe(readerNode, "first", consumer);
    dynamic_cast<IExceptionListenerSupport&>(*readContext).SetExceptionListener(readErrors);
    consumer->SetMessageListener(std::make_shared<ostrel::testing::TRecordingListener>([&](const IMessagePtr& message) {
        reader.Deliver(message);
        message->Acknowledge();
    }));

    const IMQContextPtr writeContext = Factory(writerNode)->CreateContext();
    const auto writeErrors = std::make_shared<ostrel::testing::TRecordingExceptionListener>();
    dynamic_cast<IExceptionListenerSupport&>(*writeContext).SetExceptionListener(writeErrors);
    const auto producer = writeContext->CreateProducer();
    producer->SetStringProperty("x-queue-type", "stream");
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    const auto queue = writeContext->CreateQueue(stream);
    const std::vector<std::string> texts = NumberedTexts(kBefore, kDuring);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i == texts.size() / 3) {
            KillNode(leader);
            ASSERT_FALSE(HasFatalFailure());
        }
        // Each returns once its receipt says the stream holds it.
        producer->Send(queue, texts[i]);
    }

    EXPECT_TRUE(WaitUntil([&] { return reader.Applied() >= kBefore + kDuring; }, std::chrono::seconds(60)));
    readContext->Close();
    writeContext->Close();
    EXPECT_EQ(NumberedTexts(0, kBefore + kDuring), reader.Texts());
    EXPECT_TRUE(reader.Gaps().empty());
    EXPECT_EQ(0, reader.Skipped());
    EXPECT_EQ(0u, readErrors->Count());
    EXPECT_EQ(0u, writeErrors->Count());
    const int successor = WaitForLeader(stream).leader;
    EXPECT_TRUE(successor == readerNode || successor == writerNode) << "leader now: " << successor;
}

}  // namespace
