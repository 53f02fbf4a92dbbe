#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ostrel/core/Exceptions.h>
#include <ostrel/stomp/KQFailoverURLParser.h>

using namespace ostrel;

namespace {

TFailoverOptions ParseOptions(const std::string& url) {
    TKQFailoverURLParser parser(url, 61613);
    parser.Parse();
    return parser.GetOptions();
}

}  // namespace

TEST(FailoverURLParser, ReadsOptionsAndKeepsDefaultsForMissingOrUnreadableValues) {
    struct Case {
        const char* query;  // appended to failover:(stomp://a:61613)
        int32_t initial, max;
        int64_t multiplierUnits;
        int32_t attempts;
        bool randomize;
    };
    const Case cases[] = {
        {"", 10, 30000, 20000, -1, true},
        {"?", 10, 30000, 20000, -1, true},
        {"?randomize=false", 10, 30000, 20000, -1, false},
        {"?RANDOMIZE=FALSE", 10, 30000, 20000, -1, false},
        {"?randomize=0", 10, 30000, 20000, -1, false},
        {"?randomize=7", 10, 30000, 20000, -1, true},
        {"?randomize=maybe", 10, 30000, 20000, -1, true},
        {"?initialReconnectDelay=100&maxReconnectDelay=250", 100, 250, 20000, -1, true},
        {"?initialreconnectdelay=0&MAXRECONNECTDELAY=0", 0, 0, 20000, -1, true},
        {"?initialReconnectDelay=-5&maxReconnectDelay=-1", 10, 30000, 20000, -1, true},
        {"?initialReconnectDelay=1.5&maxReconnectDelay=99999999999", 10, 30000, 20000, -1, true},
        {"?backOffMultiplier=1", 10, 30000, 10000, -1, true},
        {"?backOffMultiplier=1.5", 10, 30000, 15000, -1, true},
        {"?backOffMultiplier=.5", 10, 30000, 5000, -1, true},
        {"?backOffMultiplier=1.23456", 10, 30000, 12346, -1, true},
        {"?backOffMultiplier=1.23454", 10, 30000, 12345, -1, true},
        {"?backOffMultiplier=1,5", 10, 30000, 20000, -1, true},
        {"?backOffMultiplier=-1.5", 10, 30000, 20000, -1, true},
        {"?backOffMultiplier=1e2", 10, 30000, 20000, -1, true},
        {"?maxReconnectAttempts=3", 10, 30000, 20000, 3, true},
        {"?maxReconnectAttempts=0", 10, 30000, 20000, 0, true},
        {"?maxReconnectAttempts=x", 10, 30000, 20000, -1, true},
        {"?maxReconnectAttempts=", 10, 30000, 20000, -1, true},
        // Blanks separate items as "&" does; empty items are ignored.
        {"?randomize=false maxReconnectAttempts=2&&", 10, 30000, 20000, 2, false},
        // The first of two items with the same name wins.
        {"?randomize=false&Randomize=true", 10, 30000, 20000, -1, false},
        {"randomize=false", 10, 30000, 20000, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        TFailoverOptions o = ParseOptions(std::string("failover:(stomp://a:61613)") + c.query);
        EXPECT_EQ(c.initial, o.initialReconnectDelay);
        EXPECT_EQ(c.max, o.maxReconnectDelay);
        EXPECT_EQ(c.multiplierUnits, o.backOffMultiplier.units);
        EXPECT_EQ(c.attempts, o.maxReconnectAttempts);
        EXPECT_EQ(c.randomize, o.randomize);
    }
}

TEST(FailoverURLParser, AllowsTheTlsDowngradeOnlyAsWrittenOut) {
    struct Case {
        const char* query;
        bool allowed;
    };
    const Case cases[] = {
        {"", false},
        {"?allowTlsDowngrade=true", true},
        {"?ALLOWTLSDOWNGRADE=True", true},
        {"?allowTlsDowngrade=false", false},
        {"?allowTlsDowngrade=1", false},
        {"?allowTlsDowngrade=", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(c.allowed, ParseOptions(std::string("failover:(stomp://a)") + c.query).allowTlsDowngrade);
    }
    // A member's own query is no reconnection option.
    EXPECT_FALSE(ParseOptions("failover:(stomp://a?allowTlsDowngrade=true)").allowTlsDowngrade);
}

TEST(FailoverURLParser, OptionsAreReadAfterTheLastParenthesisOnly) {
    // A member's own query belongs to the member.
    TFailoverOptions o = ParseOptions("failover:(stomp://a?randomize=false)");
    EXPECT_TRUE(o.randomize);
    EXPECT_EQ(-1, ParseOptions("failover:stomp://a?maxReconnectAttempts=3").maxReconnectAttempts);
}

TEST(FailoverURLParser, RefusesUnknownOptionNamesWithTheWholeItem) {
    struct Case {
        const char* query;
        const char* item;
    };
    const Case cases[] = {
        {"?randomize", "randomize"},
        {"?foo=1", "foo=1"},
        {"?randomize=false&bogus=2&other=3", "bogus=2"},
        {"?=1", "=1"},
        {"?send.receipt=true", "send.receipt=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        TKQFailoverURLParser parser(std::string("failover:(stomp://a:61613)") + c.query, 61613);
        try {
            parser.Parse();
            ADD_FAILURE() << "accepted";
        } catch (const EMQException& e) {
            EXPECT_EQ(std::string("unknown option: ") + c.item, e.what());
        }
    }
}

TEST(FailoverURLParser, SplitsMembersAtCommasBeforeAScheme) {
    struct Case {
        const char* url;
        std::vector<std::string> members;  // URL and port of each member
    };
    const Case cases[] = {
        {"failover:(stomp://a:61613,stomp://b:61614,stomp://c)?randomize=false",
         {"stomp://a:61613 61613", "stomp://b:61614 61614", "stomp://c 7"}},
        {"failover:(stomp+ssl://a,stomp://b,stomp+ssl://c:5)",
         {"stomp+ssl://a 61614", "stomp://b 7", "stomp+ssl://c:5 5"}},
        {"failover:(stomp://a:1, stomp://b:2)", {"stomp://a:1, stomp://b:2 1, stomp:"}},
        {"FAILOVER:(STOMP://a,Stomp+ssl://b:2)", {"STOMP://a 7", "Stomp+ssl://b:2 2"}},
        {"failover:(stomp://u:p@a?x=1,stomp://[::1]:5)", {"stomp://u:p@a?x=1 7", "stomp://[::1]:5 5"}},
        {"failover:(stomp://a,)", {"stomp://a, 7"}},
        {"failover:(stomp://a,tcp://b)", {"stomp://a,tcp://b 7"}},
        {"failover:(,stomp://a)", {"stomp://a 7"}},
        {"stomp://a:3", {"stomp://a:3 3"}},
        {"failover:()", {}},
        {"failover:( )?randomize=false", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TKQFailoverURLParser parser(c.url, 7);
        parser.Parse();
        std::vector<std::string> members;
        for (const auto& uri : parser.GetURIs()) members.push_back(uri->GetURL() + " " + uri->GetPort());
        EXPECT_EQ(c.members, members);
    }
}

TEST(FailoverURLParser, MembersKeepTheirUserInformationAndQuery) {
    TKQFailoverURLParser parser("failover:(stomp://u:p@a:1?send.receipt=true,stomp://[::1])", 61613);
    parser.Parse();
    ASSERT_EQ(2u, parser.GetURIs().size());
    const IURI& first = *parser.GetURIs()[0];
    EXPECT_EQ("u", first.GetUser());
    EXPECT_EQ("p", first.GetPassword());
    EXPECT_EQ("a", first.GetHost());
    EXPECT_EQ("send.receipt=true", first.GetQuery());
    const IURI& second = *parser.GetURIs()[1];
    EXPECT_EQ("::1", second.GetHost());
    EXPECT_TRUE(second.IsIPv6());
    EXPECT_EQ("61613", second.GetPort());
}
