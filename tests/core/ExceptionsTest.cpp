#include <gtest/gtest.h>

#include <ostrel/core/Exceptions.h>
#include <ostrel/transport/KQTcpErrors.h>

using namespace ostrel;

TEST(Exceptions, FamilyFollowsTheCatchOrder) {
    EXPECT_THROW(throw EKQStompServerErrorMessage("x"), EKQStompError);
    EXPECT_THROW(throw EKQStompError("x"), EMQException);
    EXPECT_THROW(throw EIllegalStateException("x"), EMQException);
    EXPECT_THROW(throw EMQException("x"), Exception);
    // A broken socket is one of the library's errors too, errno and all.
    EXPECT_TRUE((std::is_base_of_v<EMQException, ETcpError>));
    try {
        throw ETcpSocketError("Broken pipe", 32);
    } catch (const EMQException& e) {
        EXPECT_EQ(32, dynamic_cast<const ETcpSocketError&>(e).GetErrorCode());
    }
    // These two stay outside the messaging branch.
    EXPECT_FALSE((std::is_base_of_v<EMQException, ENoMessageTransformer>));
    EXPECT_FALSE((std::is_base_of_v<EMQException, EDuplicateConsumerIDException>));
    EXPECT_TRUE((std::is_base_of_v<Exception, EDuplicateConsumerIDException>));
}

TEST(Exceptions, AssertRaisesAssertionFailure) {
    EXPECT_NO_THROW(Assert(true));
    try {
        Assert(false);
        FAIL();
    } catch (const EAssertionFailed& e) {
        EXPECT_STREQ("Assertion failure", e.what());
    }
}
