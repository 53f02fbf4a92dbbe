#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "app/BrokerAdapter.h"
#include "client/api/KQConnectionFactory.h"
#include "client/core/Exceptions.h"
#include "tests/support/RabbitMQ.h"
#include "tests/transport/WaitFor.h"

using namespace tallivar;

namespace {

class RecordingSink : public IEventSink {
public:
    void OnEvent(int64_t offset, const std::string& text) override {
        std::lock_guard g(m_);
        events_.emplace_back(offset, text);
    }
    void OnError(const std::string& text) override {
        std::lock_guard g(m_);
        errors_.push_back(text);
    }
    std::vector<std::pair<int64_t, std::string>> Events() {
        std::lock_guard g(m_);
        return events_;
    }
    std::vector<std::string> Errors() {
        std::lock_guard g(m_);
        return errors_;
    }

private:
    std::mutex m_;
    std::vector<std::pair<int64_t, std::string>> events_;
    std::vector<std::string> errors_;
};

class OstrelEventBrokerTest : public ostrel::test::RabbitMQTest {
protected:
    std::shared_ptr<ostrel::IConnectionFactory> Factory(const std::string& url) {
        return std::make_shared<ostrel::TKQConnectionFactory>(User(), Password(), url);
    }
    // The first stream declared on a fresh node can fail once.
    void ConnectAndPublish(TOstrelEventBroker& broker, const std::string& stream,
                           const std::vector<std::string>& texts) {
        broker.Connect(stream);
        for (size_t i = 0; i < texts.size(); ++i) {
            try {
                broker.Publish(texts[i]);
            } catch (const ostrel::Exception&) {
                if (i != 0) throw;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                broker.Connect(stream);
                broker.Publish(texts[i]);
            }
        }
    }
};

}  // namespace

TEST_F(OstrelEventBrokerTest, PublishesToAStreamAndReadsItFromAnyOffset) {
    const std::string stream = UniqueName("tallivar-");
    TOstrelEventBroker broker(Factory(Url()));
    const std::vector<std::string> texts = {"type=deposit;amount=200", "type=withdraw;amount=80",
                                            "type=withdraw;amount=600"};
    ConnectAndPublish(broker, stream, texts);
    // The node creates the stream from the first SEND on its own time; a
    // subscription that arrives before that is refused.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    auto fromFirst = std::make_shared<RecordingSink>();
    auto fromOne = std::make_shared<RecordingSink>();
    auto subFirst = broker.Subscribe("first", fromFirst);
    auto subOne = broker.Subscribe(OffsetStartText(1), fromOne);
    ASSERT_TRUE(WaitUntil([&] { return fromFirst->Events().size() == 3 && fromOne->Events().size() == 2; }))
        << fromFirst->Events().size() << " " << fromOne->Events().size() << " "
        << (fromFirst->Errors().empty() ? "" : fromFirst->Errors()[0]);
    for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(std::make_pair(i, texts[i]), fromFirst->Events()[i]);
    EXPECT_EQ(std::make_pair(int64_t{1}, texts[1]), fromOne->Events()[0]);

    // Live events reach both; a closed subscription gets nothing more.
    subOne->Close();
    subOne->Close();
    broker.Publish("type=deposit;amount=5");
    ASSERT_TRUE(WaitUntil([&] { return fromFirst->Events().size() == 4; }));
    EXPECT_EQ(3, fromFirst->Events()[3].first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, fromOne->Events().size());
    EXPECT_TRUE(fromFirst->Errors().empty());

    // Every message was acknowledged: after reconnecting, a read from the
    // first offset sees the whole stream again, exactly once.
    subFirst.reset();
    broker.Disconnect();
    EXPECT_THROW(broker.Publish("x"), ostrel::Exception);
    broker.Connect(stream);
    auto again = std::make_shared<RecordingSink>();
    auto sub = broker.Subscribe("first", again);
    ASSERT_TRUE(WaitUntil([&] { return again->Events().size() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(4u, again->Events().size());
}

TEST_F(OstrelEventBrokerTest, UnreachableBrokerOrWrongPasswordFailsTheConnect) {
    {
        TOstrelEventBroker broker(Factory("stomp://127.0.0.1:1"));
        EXPECT_THROW(broker.Connect("s"), ostrel::EMQException);
        try {
            broker.Publish("x");
            FAIL();
        } catch (const ostrel::Exception& e) {
            EXPECT_STREQ("Not connected", e.what());
        }
        EXPECT_THROW(broker.Subscribe("first", std::make_shared<RecordingSink>()), ostrel::Exception);
    }
    TOstrelEventBroker wrong(std::make_shared<ostrel::TKQConnectionFactory>(User(), "wrong", Url()));
    EXPECT_THROW(wrong.Connect("s"), ostrel::EMQException);
}
