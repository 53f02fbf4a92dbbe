#include <gtest/gtest.h>

#include <ostrel/wire/KQURI.h>

using namespace ostrel;

namespace {

struct TParts {
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    bool ipv6;
    const char* port;
    const char* query;
};

void ExpectParts(const IURI& uri, const TParts& p) {
    EXPECT_EQ(p.scheme, uri.GetScheme());
    EXPECT_EQ(p.user, uri.GetUser());
    EXPECT_EQ(p.password, uri.GetPassword());
    EXPECT_EQ(p.host, uri.GetHost());
    EXPECT_EQ(p.ipv6, uri.IsIPv6());
    EXPECT_EQ(p.port, uri.GetPort());
    EXPECT_EQ(p.query, uri.GetQuery());
    EXPECT_EQ("", uri.GetPath());
}

}  // namespace

TEST(KQURI, SplitsTextsIntoParts) {
    struct Case {
        const char* text;
        TParts parts;
    };
    const Case cases[] = {
        {"stomp://127.0.0.1", {"stomp", "", "", "127.0.0.1", false, "", ""}},
        {"stomp://127.0.0.1:61613", {"stomp", "", "", "127.0.0.1", false, "61613", ""}},
        {"stomp://[::1]:61613", {"stomp", "", "", "::1", true, "61613", ""}},
        {"stomp://[fe80::1]", {"stomp", "", "", "fe80::1", true, "", ""}},
        {"stomp://[::1]x:5", {"stomp", "", "", "::1", true, "5", ""}},
        // "]" before "[" is no bracketed host: plain host:port rules apply.
        {"stomp://]a[:5", {"stomp", "", "", "]a[", false, "5", ""}},
        {"stomp://[::1", {"stomp", "", "", "[", false, ":1", ""}},
        {"stomp://host:61613?a=1&b=2", {"stomp", "", "", "host", false, "61613", "a=1&b=2"}},
        {"stomp://host:61613/vhost?a=1", {"stomp", "", "", "host", false, "61613", "a=1"}},
        {"stomp://host:61613/a=b", {"stomp", "", "", "host", false, "61613", "b"}},
        {"stomp://host:61613/vhost/deeper", {"stomp", "", "", "host", false, "61613", ""}},
        {"stomp://host?x=1?y=2", {"stomp", "", "", "host", false, "", "x=1?y=2"}},
        {"stomp://guest:secret@host:1", {"stomp", "guest", "secret", "host", false, "1", ""}},
        {"stomp://guest:a:b@host", {"stomp", "guest", "a:b", "host", false, "", ""}},
        {"stomp://guest@host", {"stomp", "guest", "", "host", false, "", ""}},
        {"stomp://:secret@host", {"stomp", "", "", "host", false, "", ""}},
        {"stomp://u:p@[::1]:7", {"stomp", "u", "p", "::1", true, "7", ""}},
        {"stomp://host:1:2", {"stomp", "", "", "host", false, "1:2", ""}},
        {"STOMP+SSL://Host:1", {"STOMP+SSL", "", "", "Host", false, "1", ""}},
        {"stomp://", {"stomp", "", "", "", false, "", ""}},
        {"host:61613", {"", "", "", "", false, "", ""}},
        {"host:61613?a=1", {"", "", "", "", false, "", "a=1"}},
        {"a=1&b=2", {"", "", "", "", false, "", "1&b=2"}},
        {"failover:(stomp://a:61613,stomp://b:61614)?randomize=false",
         {"failover:(stomp", "", "", "a", false, "61613,stomp:", "randomize=false"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TKQURI uri(c.text);
        ExpectParts(uri, c.parts);
        EXPECT_EQ(c.text, uri.GetURL());
    }
}

TEST(KQURI, CreateURIFillsOnlyAnEmptyPort) {
    struct Case {
        const char* text;
        const char* port;
    };
    const Case cases[] = {
        {"stomp://127.0.0.1", "61613"},
        {"stomp://127.0.0.1:61614", "61614"},
        {"stomp://[fe80::1]", "61613"},
        // RabbitMQ's TLS STOMP port for stomp+ssl.
        {"stomp+ssl://localhost", "61614"},
        {"stomp+ssl://[::1]?tls.ca=x", "61614"},
        {"stomp+ssl://localhost:1", "1"},
        {"host:1", "61613"},
        {"", "61613"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.port, CreateURI(c.text, 61613)->GetPort());
    }
    EXPECT_EQ("1", CreateURI("stomp://h", 1)->GetPort());
}

TEST(KQURI, EmptyTextLeavesEveryPartEmpty) {
    TKQURI uri("");
    ExpectParts(uri, {"", "", "", "", false, "", ""});
    EXPECT_EQ("", uri.GetURL());
}

TEST(KQURI, SecondParseKeepsTheQueryButReplacesEverythingElse) {
    TKQURI uri("stomp://u:p@[::1]:1?a=1");
    uri.Parse("tcp://other");
    ExpectParts(uri, {"tcp", "", "", "other", false, "", "a=1"});
    EXPECT_EQ("tcp://other", uri.GetURL());

    uri.Parse("stomp://third?b=2");
    EXPECT_EQ("b=2", uri.GetQuery());
}

TEST(KQURI, SetPortChangesOnlyThePort) {
    TKQURI uri("stomp://u:p@h:1?q=1");
    uri.SetPort("2");
    ExpectParts(uri, {"stomp", "u", "p", "h", false, "2", "q=1"});
    EXPECT_EQ("stomp://u:p@h:1?q=1", uri.GetURL());
}
