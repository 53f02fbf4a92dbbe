// The library and another STOMP client (stomp.py) on one ActiveMQ broker:
// what one sends, the other receives octet for octet, both ways and through
// a request/reply with stomp.py as the service answering on the library's
// temporary queue. The headers hold what escaping and readers get wrong
// (colons, backslashes, line ends, UTF-8, empty values, leading and trailing
// spaces), the bodies NULs, invalid UTF-8 and 64 KiB, with and without a
// content type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/api/KQConnectionFactory.h>
#include "tests/support/ActiveMQ.h"
#include "tests/support/RunProgram.h"

using namespace ostrel;

namespace {

using THeaders = std::vector<std::pair<std::string, std::string>>;

// Header values that every escape rule and every reader must keep as they are.
const THeaders kOddHeaders = {
    {"colons", "a:b::c:"},
    {"backslashes", "\\x\\\\y\\"},
    {"line-ends", "one\ntwo\r\nthree\r"},
    {"escapes-as-text", "\\n\\c\\r\\t"},
    {"utf8", "h\xc3\xa9llo \xe2\x98\x83 \xf0\x9f\x90\x87"},
    {"empty", ""},
    {"spaces", "  both ends  "},
    {"n\xc3\xa4me-in-utf8", "v"},
};

// The odd headers the library can send at the level: STOMP 1.1 has no escape
// for CR, so it refuses a CR there (stomp.py, at 1.2, sends them all).
THeaders LibraryHeaders(const std::string& version) {
    THeaders headers;
    for (const auto& header : kOddHeaders)
        if (version != "1.1" || header.second.find('\r') == std::string::npos) headers.push_back(header);
    return headers;
}

// Every octet value, NULs and sequences that are not UTF-8 among them.
std::string AllOctets(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 256) % 256);
    return body;
}
const std::string kBinary("\0\x01\xff\xfe\xc3(\0end\xc0\x80\0", 13);
const std::string kText = "h\xc3\xa9llo: w\xc3\xb6rld \\ a\\nb\n second line ";

// A message as the wire carries it: its own headers (not the broker's) and body.
struct TWireMessage {
    THeaders Headers;
    std::string Body;

    const std::string* Header(const std::string& name) const {
        for (const auto& [n, v] : Headers)
            if (n == name) return &v;
        return nullptr;
    }
};

std::string Hex(const std::string& octets) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : octets) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string Unhex(const std::string& hex) {
    std::string octets;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) octets.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return octets;
}

// The peer's message format (see stomp_py_peer.py).
std::string Format(const std::vector<TWireMessage>& messages) {
    std::string text;
    for (const TWireMessage& m : messages) {
        text += "MESSAGE\n";
        for (const auto& [name, value] : m.Headers) text += "H " + Hex(name) + " " + Hex(value) + "\n";
        text += "B " + Hex(m.Body) + "\n";
    }
    return text;
}

std::vector<TWireMessage> Parse(const std::string& text) {
    std::vector<TWireMessage> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, first, second;
        fields >> kind >> first >> second;
        if (kind == "MESSAGE") messages.emplace_back();
        if (messages.empty()) continue;
        if (kind == "H") messages.back().Headers.emplace_back(Unhex(first), Unhex(second));
        if (kind == "B") messages.back().Body = Unhex(first);
    }
    return messages;
}

// The body's octets, whatever kind of message carries it.
std::string BodyOf(const IMessagePtr& message) {
    if (const auto text = std::dynamic_pointer_cast<ITextMessage>(message)) return text->GetText();
    if (const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message)) return bytes->GetBytes();
    return "<neither text nor bytes>";
}

bool HasProperty(const IMessagePtr& message, const std::string& name) {
    const auto names = message->GetPropertyNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// What the library sends: a text or bytes message with the odd headers as
// properties, an int and a boolean property, a correlation id and a type.
struct TSent {
    const char* Name;
    bool Bytes;
    std::string Body;
};
const std::vector<TSent> kLibrarySends = {
    {"text", false, kText},
    {"text with a NUL", false, std::string("before\0after", 12)},
    {"empty text", false, ""},
    {"bytes", true, kBinary},
    {"empty bytes", true, ""},
    {"64 KiB of bytes", true, AllOctets(64 * 1024)},
};

class ActiveMQInteropTest : public ostrel::testing::ActiveMQTest {
protected:
    IConnectionPtr Started(const std::string& version) {
        const IConnectionPtr connection =
            Factory("?send.receipt=true&connect.accept-version=" + version)->CreateConnection();
        connection->Start();
        return connection;
    }

    // Runs the peer's job; its messages when it printed any.
    std::vector<TWireMessage> Peer(const std::string& job, const std::string& destination, const std::string& argument) {
        setenv("STOMP_PY_PASSWORD", Password().c_str(), 1);
        std::string output;
        const int status = ostrel::testing::RunProgram(
            {"/usr/bin/python3", STOMP_PY_PEER, job, std::to_string(Port()), destination, argument}, &output);
        EXPECT_EQ(0, status) << "stomp.py " << job << " " << destination;
        return Parse(output);
    }

    static void SendAll(const ISessionPtr& session, const IMessageProducerPtr& producer, const THeaders& headers,
                        const IDestinationPtr& replyTo = nullptr) {
        for (size_t i = 0; i < kLibrarySends.size(); ++i) {
            const TSent& s = kLibrarySends[i];
            IMessagePtr message;
            if (s.Bytes) {
                const auto bytes = session->CreateBytesMessage();
                bytes->SetBytes(s.Body);
                message = bytes;
            } else {
                message = session->CreateTextMessage(s.Body);
            }
            for (const auto& [name, value] : headers) message->SetStringProperty(name, value);
            message->SetIntProperty("index", static_cast<int32_t>(i));
            message->SetBooleanProperty("flag", true);
            message->SetJMSCorrelationID("corr:" + std::to_string(i) + "\\x\n");
            message->SetJMSType("type: " + std::string(s.Name));
            if (replyTo) message->SetJMSReplyTo(replyTo);
            producer->Send(message);
        }
    }

    // A received message is the library's send number i, every octet and
    // header of it.
    static void ExpectSent(size_t i, const IMessagePtr& message, const THeaders& headers) {
        ASSERT_NE(nullptr, message);
        const TSent& s = kLibrarySends[i];
        SCOPED_TRACE(s.Name);
        EXPECT_EQ(Hex(s.Body), Hex(BodyOf(message)));
        if (s.Bytes) {
            EXPECT_NE(nullptr, std::dynamic_pointer_cast<IBytesMessage>(message));
        } else {
            EXPECT_NE(nullptr, std::dynamic_pointer_cast<ITextMessage>(message));
        }
        for (const auto& [name, value] : headers) {
            EXPECT_TRUE(HasProperty(message, name)) << name;
            EXPECT_EQ(Hex(value), Hex(message->GetStringProperty(name))) << name;
        }
        EXPECT_EQ(static_cast<int32_t>(i), message->GetIntProperty("index"));
        EXPECT_TRUE(message->GetBooleanProperty("flag"));
        EXPECT_EQ("corr:" + std::to_string(i) + "\\x\n", message->GetJMSCorrelationID());
        EXPECT_EQ("type: " + std::string(s.Name), message->GetJMSType());
    }
};

// What the library sends, stomp.py receives as it was sent: body octets,
// properties as headers, correlation id, type and the content type.
TEST_F(ActiveMQInteropTest, WhatTheLibrarySendsReachesStompPyUnaltered) {
    for (const char* version : {"1.1", "1.2"}) {
        SCOPED_TRACE(version);
        const std::string queue = UniqueName("to-stomp-py");
        const IConnectionPtr connection = Started(version);
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const THeaders headers = LibraryHeaders(version);
        SendAll(session, session->CreateProducer(session->CreateQueue(queue)), headers);
        connection->Close();

        const std::vector<TWireMessage> received =
            Peer("receive", "/queue/" + queue, std::to_string(kLibrarySends.size()));
        ASSERT_EQ(kLibrarySends.size(), received.size());
        for (size_t i = 0; i < received.size(); ++i) {
            const TSent& s = kLibrarySends[i];
            const TWireMessage& m = received[i];
            SCOPED_TRACE(s.Name);
            EXPECT_EQ(Hex(s.Body), Hex(m.Body));
            for (const auto& [name, value] : headers) {
                const std::string* got = m.Header(name);
                ASSERT_NE(nullptr, got) << name;
                EXPECT_EQ(Hex(value), Hex(*got)) << name;
            }
            ASSERT_NE(nullptr, m.Header("index"));
            EXPECT_EQ(std::to_string(i), *m.Header("index"));
            ASSERT_NE(nullptr, m.Header("flag"));
            EXPECT_EQ("true", *m.Header("flag"));
            ASSERT_NE(nullptr, m.Header("correlation-id"));
            EXPECT_EQ("corr:" + std::to_string(i) + "\\x\n", *m.Header("correlation-id"));
            ASSERT_NE(nullptr, m.Header("type"));
            EXPECT_EQ("type: " + std::string(s.Name), *m.Header("type"));
            ASSERT_NE(nullptr, m.Header("content-type"));
            EXPECT_EQ(0u, m.Header("content-type")->rfind(s.Bytes ? "application/octet-stream" : "text/plain", 0))
                << *m.Header("content-type");
        }
    }
}

// What stomp.py sends, the library receives as it was sent: the kind of
// message its headers ask for, the body's octets and every header as a
// property, with and without content-type and content-length.
TEST_F(ActiveMQInteropTest, WhatStompPySendsReachesTheLibraryUnaltered) {
    enum class TKind { Text, Bytes };
    const struct {
        const char* Name;
        std::string Body;
        const char* ContentType;  // nullptr: none
        bool ContentLength;
        TKind Kind;
    } cases[] = {
        {"text/plain text without content-length", kText, "text/plain", false, TKind::Text},
        {"text without content-type or content-length", kText, nullptr, false, TKind::Text},
        {"empty text", "", "text/plain", false, TKind::Text},
        {"bytes without content-type", kBinary, nullptr, true, TKind::Bytes},
        {"octet-stream bytes", kBinary, "application/octet-stream", true, TKind::Bytes},
        {"bytes labelled UTF-8 text", kBinary, "text/plain; charset=UTF-8", true, TKind::Bytes},
        {"empty bytes", "", nullptr, true, TKind::Bytes},
        {"64 KiB of bytes", AllOctets(64 * 1024), "application/octet-stream", true, TKind::Bytes},
    };
    std::vector<TWireMessage> messages;
    for (const auto& c : cases) {
        TWireMessage m{kOddHeaders, c.Body};
        if (c.ContentType) m.Headers.emplace_back("content-type", c.ContentType);
        if (c.ContentLength) m.Headers.emplace_back("content-length", std::to_string(c.Body.size()));
        m.Headers.emplace_back("correlation-id", std::string("c:") + c.Name);
        messages.push_back(std::move(m));
    }
    const std::string file = ::testing::TempDir() + "stomp-py-sends-" + UniqueName("m");
    std::ofstream(file, std::ios::binary) << Format(messages);

    for (const char* version : {"1.1", "1.2"}) {
        SCOPED_TRACE(version);
        const std::string queue = UniqueName("from-stomp-py");
        const IConnectionPtr connection = Started(version);
        const ISessionPtr session = connection->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const IMessageConsumerPtr consumer = session->CreateConsumer(session->CreateQueue(queue));
        Peer("send", "/queue/" + queue, file);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            const IMessagePtr message = consumer->Receive(10000);
            ASSERT_NE(nullptr, message);
            EXPECT_EQ(std::string("c:") + c.Name, message->GetJMSCorrelationID());
            if (c.Kind == TKind::Text) {
                const auto text = std::dynamic_pointer_cast<ITextMessage>(message);
                ASSERT_NE(nullptr, text);
                EXPECT_EQ(Hex(c.Body), Hex(text->GetText()));
            } else {
                const auto bytes = std::dynamic_pointer_cast<IBytesMessage>(message);
                ASSERT_NE(nullptr, bytes);
                EXPECT_EQ(Hex(c.Body), Hex(bytes->GetBytes()));
            }
            for (const auto& [name, value] : kOddHeaders) {
                EXPECT_TRUE(HasProperty(message, name)) << name;
                EXPECT_EQ(Hex(value), Hex(message->GetStringProperty(name))) << name;
            }
        }
        EXPECT_EQ(nullptr, consumer->Receive(300));
        connection->Close();
    }
    std::remove(file.c_str());
}

// A request/reply with stomp.py as the service: each request goes to it with
// the library's temporary queue as its reply-to, and its answer (the
// request's body and headers, as it read them) arrives there, each the
// request again, octet for octet.
TEST_F(ActiveMQInteropTest, RequestReplyWithStompPyAnsweringOnATemporaryQueue) {
    for (const char* version : {"1.1", "1.2"}) {
        SCOPED_TRACE(version);
        const std::string serviceQueue = UniqueName("py-echo");
        const IConnectionPtr requester = Started(version);
        const ISessionPtr session = requester->CreateSession(TAcknowledgementMode::AutoAcknowledge);
        const auto replyQueue = session->CreateTemporaryQueue();
        const IMessageConsumerPtr replies = session->CreateConsumer(replyQueue);
        const THeaders headers = LibraryHeaders(version);
        SendAll(session, session->CreateProducer(session->CreateQueue(serviceQueue)), headers, replyQueue);
        Peer("echo", "/queue/" + serviceQueue, std::to_string(kLibrarySends.size()));
        for (size_t i = 0; i < kLibrarySends.size(); ++i) ExpectSent(i, replies->Receive(10000), headers);
        EXPECT_EQ(nullptr, replies->Receive(300));
        requester->Close();
    }
}

}  // namespace
