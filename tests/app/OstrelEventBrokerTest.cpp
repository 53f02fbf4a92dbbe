#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "app/BrokerAdapter.h"
#include <ostrel/api/KQConnectionFactory.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/RabbitMQ.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/WaitUntil.h"

using namespace tallivar;
using ostrel::testing::WaitUntil;
using RecordingSink = ostrel::testing::TRecordingSink;

namespace {

class OstrelEventBrokerTest : public ostrel::testing::RabbitMQTest {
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

// Other STOMP clients send a content-length and no content-type, so their
// events arrive as bytes messages; a body that is no UTF-8 text is passed.
TEST_F(OstrelEventBrokerTest, EventsWrittenByAnotherStompClientAreRead) {
    const std::string stream = UniqueName("tallivar-peer-");
    TOstrelEventBroker broker(Factory(Url()));
    ConnectAndPublish(broker, stream, {"type=deposit;amount=200"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto sink = std::make_shared<RecordingSink>();
    auto sub = broker.Subscribe("first", sink);
    ASSERT_TRUE(WaitUntil([&] { return sink->Events().size() == 1; }));

    // "type=withdraw;amount=50" twice, then two octets that are no UTF-8.
    const std::string withdraw50 = "747970653d77697468647261773b616d6f756e743d3530";
    setenv("STOMP_PY_PASSWORD", Password().c_str(), 1);
    const std::string command = std::string("/usr/bin/python3 ") + STOMP_PY_PUBLISH + " " + std::to_string(Port()) +
                                " " + stream + " " + withdraw50 + " " + withdraw50 + " fffe";
    ASSERT_EQ(0, std::system(command.c_str())) << command;

    ASSERT_TRUE(WaitUntil([&] { return sink->Events().size() == 3 && sink->Skipped().size() == 1; }))
        << sink->Events().size() << " " << sink->Skipped().size();
    const std::vector<std::pair<int64_t, std::string>> events = {
        {0, "type=deposit;amount=200"}, {1, "type=withdraw;amount=50"}, {2, "type=withdraw;amount=50"}};
    EXPECT_EQ(events, sink->Events());
    EXPECT_EQ((std::vector<std::pair<int64_t, std::string>>{{3, "The message body is not UTF-8 text"}}),
              sink->Skipped());
    EXPECT_TRUE(sink->Errors().empty());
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
