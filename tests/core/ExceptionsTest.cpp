#include <gtest/gtest.h>

#include <ostrel/core/Exceptions.h>

using namespace ostrel;

TEST(Exceptions, FamilyFollowsTheCatchOrder) {
    EXPECT_THROW(throw EKQStompServerErrorMessage("x"), EKQStompError);
    EXPECT_THROW(throw EKQStompError("x"), EMQException);
    EXPECT_THROW(throw EIllegalStateException("x"), EMQException);
    EXPECT_THROW(throw EMQException("x"), Exception);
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
