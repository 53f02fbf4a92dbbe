#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <ostrel/messaging/KQBytesMessage.h>
#include <ostrel/messaging/KQMapMessage.h>
#include <ostrel/messaging/KQObjectMessage.h>
#include <ostrel/messaging/KQTextMessage.h>
#include <ostrel/core/Exceptions.h>
#include "tests/support/ErrorText.h"

using namespace ostrel;
using ostrel::testing::ErrorText;

namespace {

TEST(Message, StartsEmpty) {
    TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
    EXPECT_EQ("", m.GetJMSMessageID());
    EXPECT_EQ("", m.GetJMSCorrelationID());
    EXPECT_EQ(0, m.GetJMSExpiration());
    EXPECT_EQ(TDeliveryMode::NonPersistent, m.GetJMSDeliveryMode());
    EXPECT_EQ(0, m.GetJMSPriority());
    EXPECT_EQ(nullptr, m.GetJMSReplyTo());
    EXPECT_EQ(nullptr, m.GetJMSDestination());
    EXPECT_EQ(0, m.GetJMSTimestamp());
    EXPECT_FALSE(m.GetJMSRedelivered());
    EXPECT_EQ("", m.GetJMSType());
    EXPECT_EQ("", m.GetSubscriptionID());
    EXPECT_EQ("", m.GetTransactionID());
    EXPECT_TRUE(m.GetPropertyNames().empty());
    EXPECT_EQ("", m.GetText());
}

TEST(Message, ConstructionKeepsSubscriptionAndBody) {
    TKQBytesMessage m(std::weak_ptr<TKQStompClient>(), "sub-7", std::string("\x00\xff", 2));
    EXPECT_EQ("sub-7", m.GetSubscriptionID());
    EXPECT_EQ(std::string("\x00\xff", 2), m.GetBytes());
}

TEST(Message, PriorityRange) {
    struct Case {
        int32_t priority;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{{0, true}, {255, true}, {-1, false}, {256, false}, {INT32_MIN, false}}) {
        SCOPED_TRACE(c.priority);
        TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
        m.SetJMSPriority(7);
        const std::string error = ErrorText<EIllegalArgumentException>([&] { m.SetJMSPriority(c.priority); });
        EXPECT_EQ(c.accepted ? "<no exception>" : "Priority must be a value between 0 and 255", error);
        EXPECT_EQ(c.accepted ? c.priority : 7, m.GetJMSPriority());
    }
}

TEST(Message, PropertiesAreTextWithTolerantGetters) {
    TKQTextMessage m{std::weak_ptr<TKQStompClient>()};
    m.SetBooleanProperty("flag", false);
    m.SetStringProperty("capital", "True");
    m.SetStringProperty("num", "12a");
    m.SetIntProperty("n", -42);
    m.SetStringProperty("Flag", "true");
    m.SetBooleanProperty("flag", true);  // second setting keeps the first position

    EXPECT_EQ((PMStrings{"flag", "capital", "num", "n", "Flag"}), m.GetPropertyNames());
    EXPECT_EQ("true", m.GetStringProperty("flag"));
    EXPECT_FALSE(m.GetBooleanProperty("capital"));
    EXPECT_EQ(0, m.GetIntProperty("num"));
    EXPECT_EQ(0, m.GetIntProperty("missing"));
    EXPECT_EQ("-42", m.GetStringProperty("n"));
    EXPECT_EQ(-42, m.GetIntProperty("n"));
    EXPECT_EQ("", m.GetStringProperty("missing"));
    EXPECT_FALSE(m.GetBooleanProperty("missing"));

    m.SetBooleanProperty("flag", false);
    EXPECT_EQ("false", m.GetStringProperty("flag"));
}

TEST(Message, AcknowledgeWithoutClientIsAClearError) {
    // A message made for sending, and one whose connection is gone, have no client.
    TKQTextMessage m(std::weak_ptr<TKQStompClient>(), "sub-1");
    m.SetJMSMessageID("m-1");
    const char* const text = "The connection of this message no longer exists";
    EXPECT_EQ(text, ErrorText<EIllegalStateException>([&] { m.Acknowledge(); }));
    EXPECT_EQ(text, ErrorText<EIllegalStateException>([&] { m.Nack(); }));
}

TEST(MapMessage, EntriesFollowMapRulesAndStayApartFromBodyBytes) {
    TKQMapMessage m{std::weak_ptr<TKQStompClient>()};
    m.SetString("empty", "");
    m.SetInt("zero", 0);
    m.SetBoolean("yes", true);
    m.SetString("empty", "");

    struct Case {
        const char* name;
        bool exists;
    };
    for (const Case& c : std::vector<Case>{{"empty", false}, {"zero", true}, {"yes", true}, {"missing", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.exists, m.ItemExists(c.name));
    }
    for (const char* blank : {"", "  ", "\t"})
        EXPECT_EQ("Assertion failure", ErrorText<EAssertionFailed>([&] { m.ItemExists(blank); }));

    EXPECT_EQ((PMStrings{"empty", "zero", "yes"}), m.GetMapNames());
    EXPECT_EQ(0, m.GetInt("zero"));
    EXPECT_TRUE(m.GetBoolean("yes"));
    EXPECT_TRUE(m.GetPropertyNames().empty());
    EXPECT_EQ("", m.GetBodyBytes());

    m.SetBodyBytes("serialized");
    EXPECT_EQ("serialized", m.GetBodyBytes());
    EXPECT_EQ((PMStrings{"empty", "zero", "yes"}), m.GetMapNames());
}

TEST(ObjectMessage, RefusesNoObjectAndSharesTheObject) {
    TKQObjectMessage m{std::weak_ptr<TKQStompClient>()};
    EXPECT_EQ(nullptr, m.GetObject());
    auto object = std::make_shared<std::vector<int>>(3, 1);
    m.SetObject(object);
    EXPECT_EQ("Object must not be nil", ErrorText<EIllegalArgumentException>([&] { m.SetObject(nullptr); }));
    EXPECT_EQ(object, m.GetObject());

    // The message keeps the object alive after the caller lets it go.
    std::weak_ptr<std::vector<int>> watch = object;
    object.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ("", m.GetBodyBytes());
}

TEST(TextMessage, CharsetOfAReceivedContentType) {
    struct Case {
        const char* contentType;
        TTextCharset charset;
    };
    const std::vector<Case> cases = {
        {"text/plain", TTextCharset::Utf8},
        {"text/plain;charset=UTF-8", TTextCharset::Utf8},
        {"text/plain; charset=utf-8", TTextCharset::Utf8},
        {"TEXT/PLAIN;CHARSET=UTF-8", TTextCharset::Utf8},
        {"text/plain; charset=\"utf-8\"", TTextCharset::Utf8},
        {"text/plain;format=flowed", TTextCharset::Utf8},
        {"text/plain;format=flowed; Charset = \"ISO-8859-1\"", TTextCharset::Latin1},
        {"text/plain;charset=iso-8859-1", TTextCharset::Latin1},
        {"text/plain;charset=US-ASCII", TTextCharset::Latin1},
        {"text/plain;charset=utf-16", TTextCharset::Other},
        {"text/plain;charset=windows-1252", TTextCharset::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        EXPECT_EQ(c.charset, TextCharsetOf(c.contentType));
    }
    EXPECT_EQ("caf\xc3\xa9 \xc3\xbf!", Latin1ToUtf8("caf\xe9 \xff!"));
}

}  // namespace
