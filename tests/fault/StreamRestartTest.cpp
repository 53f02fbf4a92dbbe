// A stream read through the simplified context API, in client-individual
// mode with a prefetch, while its broker is killed in the middle of the read
// and started again. The error reaches the application within the time-outs
// (no crash, no hang); a new context that starts after the last applied
// offset ("x-stream-offset" "offset=N") reads on, and in the end every message
// of the stream has been applied exactly once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/api/KQMQContext.h>
#include <ostrel/core/Clock.h>
#include <ostrel/core/DeferredRelease.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/RecordingExceptionListener.h"
#include "tests/support/RestartableRabbitMQ.h"
#include "tests/support/StreamTraffic.h"
#include "tests/support/WaitUntil.h"

using namespace ostrel;
using ostrel::testing::TStreamReader;
using ostrel::testing::WaitUntil;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kBefore = 300;  // published before the read begins
constexpr int kAfter = 100;   // published once the broker is back
constexpr int kKillAfter = 100;

using TErrors = ostrel::testing::TRecordingExceptionListener;

class TListener : public IMessageListener {
public:
    explicit TListener(std::function<void(const IMessagePtr&)> step) : step_(std::move(step)) {}
    void OnMessage(const IMessagePtr& message) override { step_(message); }

private:
    std::function<void(const IMessagePtr&)> step_;
};

enum class TReading { Listener, SynchronousReceive };

class StreamRestartFixture : public ostrel::testing::RestartableRabbitMQTest {
protected:
    void SetUp() override {
        RestartableRabbitMQTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        factory = std::make_shared<TKQConnectionFactory>(User(), Password(), Url());
        // A read that fails shows within 5 s inside a frame; connecting is bounded too.
        factory->SetConnectTimeout(5000);
        stream = UniqueName("restart");
    }
    void TearDown() override {
        factory.reset();
        WaitForDeferredReleases();
        ostrel::testing::RestartableRabbitMQTest::TearDown();
    }

    void Publish(int first, int count) {
        ostrel::testing::PublishToStream(*factory, stream, ostrel::testing::NumberedTexts(first, count));
    }

    // A restarted node brings its streams back on its own time; until then
    // it refuses them ("not_found"). A stream subscription waits for its
    // receipt, so one that succeeds shows the stream is there again.
    void WaitForStream() {
        const auto start = SteadyClock::now();
        for (;;) {
            try {
                const IMQContextPtr context = factory->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
                context->CreateConsumer(
                    context->CreateQueue(stream + "?x-queue-type=stream&x-stream-offset=last&prefetch-count=1"));
                context->Close();
                return;
            } catch (const EMQException& e) {
                ASSERT_LT(SteadyClock::now() - start, std::chrono::seconds(90)) << e.what();
                SleepMs(500);
            }
        }
    }

    IMQContextPtr Reader(const std::string& start, std::shared_ptr<IMQConsumer>& consumer,
                         const std::shared_ptr<TErrors>& errors) {
        const IMQContextPtr context = factory->CreateContext(TAcknowledgementMode::ClientIndividualAcknowledge);
        dynamic_cast<IExceptionListenerSupport&>(*context).SetExceptionListener(errors);
        const std::string options = "?x-queue-type=stream&x-stream-offset=" + start + "&prefetch-count=10";
        consumer = context->CreateConsumer(context->CreateQueue(stream + options));
        return context;
    }

    std::shared_ptr<TKQConnectionFactory> factory;
    std::string stream;
};

class StreamRestartTest : public StreamRestartFixture, public ::testing::WithParamInterface<TReading> {};

TEST_P(StreamRestartTest, KilledMidReadTheErrorSurfacesAndAResumedReadAppliesEveryMessageOnce) {
    Publish(0, kBefore);
    // A stream killed within a few seconds of its creation may not come back:
    // the node has not made the creation durable yet.
    SleepMs(5000);
    TStreamReader reader;
    const auto errors = std::make_shared<TErrors>();
    std::shared_ptr<IMQConsumer> consumer;
    IMQContextPtr context = Reader("first", consumer, errors);

    // Applies, then acknowledges; a little slowly, so that the kill finds
    // the read under way with messages in flight.
    std::atomic<bool> killed{false};
    const auto apply = [&](const IMessagePtr& message) {
        reader.Deliver(message);
        SleepMs(2);
        try {
            message->Acknowledge();
        } catch (const EMQException&) {
            // The connection is gone; the stream does not need the acknowledgement.
        }
    };

    std::string failure;
    SteadyClock::time_point killedAt;
    if (GetParam() == TReading::Listener) {
        consumer->SetMessageListener(std::make_shared<TListener>(apply));
        ASSERT_TRUE(WaitUntil([&] { return reader.Applied() >= kKillAfter; }, std::chrono::seconds(60)));
        killedAt = SteadyClock::now();
        KillBroker();
        if (HasFatalFailure()) return;
        killed = true;
        ASSERT_TRUE(WaitUntil([&] { return errors->Count() > 0; }, std::chrono::seconds(15)));
        failure = errors->Text(0);
    } else {
        for (;;) {
            try {
                const IMessagePtr message = consumer->Receive(1000);
                if (message) apply(message);
            } catch (const std::exception& e) {
                failure = e.what();
                break;
            }
            if (!killed && reader.Applied() >= kKillAfter) {
                killedAt = SteadyClock::now();
                KillBroker();
                killed = true;
            }
            ASSERT_LT(reader.Applied(), static_cast<size_t>(kBefore)) << "the kill was not noticed";
        }
        ASSERT_TRUE(killed) << failure;
    }
    // Detected as soon as the socket closed, well within the time-outs.
    const auto detected = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killedAt);
    EXPECT_LT(detected, std::chrono::milliseconds(10000)) << failure;
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(dynamic_cast<IConnectionInfo&>(*context).IsConnected());
    RecordProperty("failure", failure);
    RecordProperty("detected_ms", static_cast<int>(detected.count()));
    const size_t beforeRestart = reader.Applied();
    EXPECT_GE(beforeRestart, static_cast<size_t>(kKillAfter));
    EXPECT_LT(beforeRestart, static_cast<size_t>(kBefore));

    // While the broker is down, a new connection fails at once instead of waiting.
    const auto attempt = SteadyClock::now();
    EXPECT_THROW(factory->CreateContext()->CreateProducer(), EMQException);
    EXPECT_LT(SteadyClock::now() - attempt, std::chrono::milliseconds(6000));
    consumer.reset();
    context->Close();
    context.reset();

    StartBroker();
    if (HasFatalFailure()) return;
    WaitForStream();
    if (HasFatalFailure()) return;
    Publish(kBefore, kAfter);
    const auto resumedErrors = std::make_shared<TErrors>();
    context = Reader(reader.ResumeFrom(), consumer, resumedErrors);
    const size_t total = kBefore + kAfter;
    if (GetParam() == TReading::Listener) {
        consumer->SetMessageListener(std::make_shared<TListener>(apply));
        ASSERT_TRUE(WaitUntil([&] { return reader.Applied() == total; }, std::chrono::seconds(60)));
    } else {
        const auto start = SteadyClock::now();
        while (reader.Applied() < total && SteadyClock::now() - start < std::chrono::seconds(60))
            if (const IMessagePtr message = consumer->Receive(1000)) apply(message);
    }
    context->Close();
    EXPECT_EQ(0u, resumedErrors->Count());

    std::vector<std::string> expected;
    for (int i = 0; i < static_cast<int>(total); ++i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(expected, reader.Texts());
    EXPECT_TRUE(reader.Gaps().empty());
    EXPECT_EQ(static_cast<int64_t>(total) - 1, reader.Last());
    // The broker starts the resumed read at the requested offset.
    EXPECT_EQ(0, reader.Skipped());
}

INSTANTIATE_TEST_SUITE_P(Readings, StreamRestartTest,
                         ::testing::Values(TReading::Listener, TReading::SynchronousReceive),
                         [](const ::testing::TestParamInfo<TReading>& info) {
                             return std::string(info.param == TReading::Listener ? "Listener" : "SynchronousReceive");
                         });

// With recovery on, the same kill needs nothing from the application: the
// reader's connection comes back by itself and resumes right after the last
// message it handed over, and a producer that sends persistently through the
// outage finds every send it was told succeeded in the stream exactly once.
class StreamRecoveryTest : public StreamRestartFixture {
protected:
    // A context with recovery on that tries to reconnect at least once a second.
    IMQContextPtr RecoveringContext(TAcknowledgementMode mode, const std::shared_ptr<TErrors>& errors) {
        const auto recovering = std::make_shared<TKQConnectionFactory>(
            User(), Password(), "failover:(" + Url() + ")?recovery=true&maxReconnectDelay=1000");
        recovering->SetConnectTimeout(5000);
        const IMQContextPtr context = recovering->CreateContext(mode);
        dynamic_cast<IFailoverOption&>(*context).SetEnableFailoverProtocol(true);
        dynamic_cast<IExceptionListenerSupport&>(*context).SetExceptionListener(errors);
        return context;
    }
};

TEST_F(StreamRecoveryTest, AKilledBrokerIsRecoveredAndTheReadAndTheSendsGoOnExactlyOnce) {
    Publish(0, kBefore);
    SleepMs(5000);
    TStreamReader reader;
    const auto readerErrors = std::make_shared<TErrors>();
    const IMQContextPtr readerContext = RecoveringContext(TAcknowledgementMode::ClientIndividualAcknowledge, readerErrors);
    auto consumer = readerContext->CreateConsumer(
        readerContext->CreateQueue(stream + "?x-queue-type=stream&x-stream-offset=first&prefetch-count=10"));
    consumer->SetMessageListener(std::make_shared<TListener>([&](const IMessagePtr& message) {
        reader.Deliver(message);
        SleepMs(2);
        try {
            message->Acknowledge();
        } catch (const EMQException&) {
            // A message of the lost connection: the stream resumes after it anyway.
        }
    }));
    ASSERT_TRUE(WaitUntil([&] { return reader.Applied() >= kKillAfter; }, std::chrono::seconds(60)));

    // Persistent sends, one at a time, through the outage.
    const auto producerErrors = std::make_shared<TErrors>();
    const IMQContextPtr producerContext = RecoveringContext(TAcknowledgementMode::AutoAcknowledge, producerErrors);
    const auto producer = producerContext->CreateProducer();
    producer->SetStringProperty("x-queue-type", "stream");
    producer->SetDeliveryMode(TDeliveryMode::Persistent);
    const auto queue = producerContext->CreateQueue(stream);
    std::mutex sentLock;
    std::vector<std::string> sent;
    std::atomic<int> refused{0};
    std::atomic<bool> stop{false};
    std::thread producing([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string text = "p" + std::to_string(i);
            try {
                producer->Send(queue, text);
                std::lock_guard lock(sentLock);
                sent.push_back(text);
            } catch (const std::exception&) {
                // The loss itself (ETcpError), or no recovery within the send's time-out.
                ++refused;
            }
            SleepMs(5);
        }
    });
    auto sentCount = [&] {
        std::lock_guard lock(sentLock);
        return sent.size();
    };
    EXPECT_TRUE(WaitUntil([&] { return sentCount() >= 20; }, std::chrono::seconds(30)));

    KillBroker();
    if (HasFatalFailure()) {
        stop = true;
        producing.join();
        return;
    }
    const size_t sentBeforeKill = sentCount();
    StartBroker();
    const bool recovered = WaitUntil(
        [&] {
            return readerErrors->Kinds() == std::vector<std::string>{"interrupted", "recovered"} &&
                   sentCount() >= sentBeforeKill + 20;
        },
        std::chrono::seconds(180));
    stop = true;
    producing.join();
    ASSERT_TRUE(recovered) << readerErrors->Count() << " reader notices, " << sentCount() << " sent";
    // A send the restarted node refuses while its stream comes back is an
    // ERROR, after which RabbitMQ closes the connection: each such loss is
    // recovered in turn, and the last word is a recovery.
    const std::vector<std::string> kinds = producerErrors->Kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(0u, kinds.size() % 2);
    for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(i % 2 == 0 ? "interrupted" : "recovered", kinds[i]) << i;

    // The last message, and then the reader has all of them.
    producer->Send(queue, "end");
    ASSERT_TRUE(WaitUntil([&] { return !reader.Texts().empty() && reader.Texts().back() == "end"; },
                          std::chrono::seconds(60)));
    readerContext->Close();
    producerContext->Close();

    // Nothing applied twice, nothing skipped: the library resumed at the right offset.
    EXPECT_EQ(0, reader.Skipped());
    EXPECT_TRUE(reader.Gaps().empty());
    const std::vector<std::string> texts = reader.Texts();
    for (int i = 0; i < kBefore; ++i) ASSERT_EQ("m" + std::to_string(i), texts.at(static_cast<size_t>(i)));
    // Every send reported as done is there once; the p messages keep their order.
    std::vector<std::string> stored;
    for (const std::string& text : texts)
        if (text.starts_with("p")) stored.push_back(text);
    for (const std::string& text : sent) EXPECT_EQ(1, std::count(stored.begin(), stored.end(), text)) << text;
    for (size_t i = 1; i < stored.size(); ++i)
        EXPECT_LT(StrToInt64(stored[i - 1].substr(1)), StrToInt64(stored[i].substr(1)));
    RecordProperty("sent", static_cast<int>(sent.size()));
    RecordProperty("refused", refused.load());
    RecordProperty("stored", static_cast<int>(stored.size()));
}

}  // namespace
