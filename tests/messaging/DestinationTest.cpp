#include <gtest/gtest.h>

#include <ostrel/messaging/KQDestination.h>
#include <ostrel/core/Exceptions.h>

using namespace ostrel;

TEST(Destination, TypesNamesAndInterfaces) {
    std::shared_ptr<IDestination> queue = std::make_shared<TKQQueue>("orders");
    std::shared_ptr<IDestination> topic = std::make_shared<TKQTopic>("prices");
    std::shared_ptr<IDestination> temp = std::make_shared<TKQTemporaryQueue>("tmp-0");

    EXPECT_EQ(TDestinationType::Queue, queue->GetDestinationType());
    EXPECT_EQ(TDestinationType::Topic, topic->GetDestinationType());
    EXPECT_EQ(TDestinationType::TemporaryQueue, temp->GetDestinationType());

    EXPECT_EQ("orders", std::dynamic_pointer_cast<IQueue>(queue)->GetQueueName());
    EXPECT_EQ("prices", std::dynamic_pointer_cast<ITopic>(topic)->GetTopicName());
    EXPECT_EQ("tmp-0", std::dynamic_pointer_cast<IQueue>(temp)->GetQueueName());

    EXPECT_TRUE(std::dynamic_pointer_cast<ITemporaryQueue>(temp));
    EXPECT_FALSE(std::dynamic_pointer_cast<ITemporaryQueue>(queue));
    EXPECT_FALSE(std::dynamic_pointer_cast<IQueue>(topic));
    EXPECT_FALSE(std::dynamic_pointer_cast<ITopic>(queue));
}

TEST(Destination, NamesKeptWholeAndTypeTagOverwritable) {
    auto queue = std::make_shared<TKQQueue>("stream?x-queue-type=stream&prefetch-count=10");
    EXPECT_EQ("stream?x-queue-type=stream&prefetch-count=10", queue->GetQueueName());
    queue->SetDestinationType(TDestinationType::Topic);
    EXPECT_EQ(TDestinationType::Topic, queue->GetDestinationType());
    EXPECT_FALSE(std::dynamic_pointer_cast<ITopic>(std::shared_ptr<IDestination>(queue)));
    EXPECT_EQ(" Odd Name ", TKQTopic(" Odd Name ").GetTopicName());
}

TEST(Destination, TemporaryQueueDeleteIsNotImplemented) {
    TKQTemporaryQueue temp("tmp-3");
    for (int i = 0; i < 2; ++i) {
        try {
            temp.Delete();
            FAIL();
        } catch (const EMQException& e) {
            EXPECT_STREQ("Feature not implemented", e.what());
        }
    }
    EXPECT_EQ("tmp-3", temp.GetQueueName());
}
