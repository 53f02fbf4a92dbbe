// The ceiling program's frame scanner: boundaries, bodies with NULs, split
// reads and malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/ceiling/StompScan.h"

using namespace std::string_literals;
using ceiling::ScanError;
using ceiling::ScanFrame;
using ceiling::ScannedFrame;

namespace {

std::string F(std::string text) { return text + std::string(1, '\0'); }

struct Seen {
    std::string command, headers, body;
    bool operator==(const Seen&) const = default;
};

// Scans everything in buf; stops at the first incomplete frame.
std::vector<Seen> ScanAll(std::string_view buf, size_t* used = nullptr) {
    std::vector<Seen> out;
    size_t pos = 0;
    ScannedFrame f;
    for (;;) {
        size_t n = ScanFrame(buf.substr(pos), f);
        if (n == 0) break;
        pos += n;
        if (!f.command.empty()) out.push_back({std::string(f.command), std::string(f.headers), std::string(f.body)});
    }
    if (used) *used = pos;
    return out;
}

TEST(StompScan, FindsFramesOfEveryShape) {
    struct Case {
        const char* name;
        std::string wire;
        Seen expected;
    } cases[] = {
        {"plain", F("MESSAGE\nack:1\n\nhello"), {"MESSAGE", "ack:1\n", "hello"}},
        {"no headers, empty body", F("RECEIPT\n\n"), {"RECEIPT", "", ""}},
        {"content-length keeps NULs",
         F("MESSAGE\ncontent-length:5\n\nab\0cd"s),
         {"MESSAGE", "content-length:5\n", "ab\0cd"s}},
        {"CRLF lines", F("MESSAGE\r\nack:7\r\n\r\nbody"), {"MESSAGE", "ack:7\r\n", "body"}},
        {"heart-beats before", "\n\r\n\n" + F("CONNECTED\nversion:1.2\n\n"), {"CONNECTED", "version:1.2\n", ""}},
    };
    for (const auto& c : cases) {
        size_t used = 0;
        auto seen = ScanAll(c.wire, &used);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0], c.expected) << c.name;
        EXPECT_EQ(used, c.wire.size()) << c.name;
    }
}

// Every way a read can cut the byte stream must give the same frames, never
// one that is not complete yet.
TEST(StompScan, AnyCutPointGivesCompleteFramesOnly) {
    const std::string wire = F("CONNECTED\nversion:1.2\n\n") + "\n" +
                             F("MESSAGE\ncontent-length:3\nack:a\\cb\n\n\0\0\0"s) + "\r\n" +
                             F("MESSAGE\r\nack:2\r\n\r\nxyz") + F("RECEIPT\nreceipt-id:9\n\n");
    const auto all = ScanAll(wire);
    ASSERT_EQ(all.size(), 4u);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        size_t used = 0;
        auto part = ScanAll(std::string_view(wire).substr(0, cut), &used);
        ASSERT_LE(part.size(), all.size());
        ASSERT_LE(used, cut);
        for (size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], all[i]) << "cut " << cut;
        // Resuming where the scanner stopped finds the rest.
        auto rest = ScanAll(std::string_view(wire).substr(used));
        ASSERT_EQ(part.size() + rest.size(), all.size()) << "cut " << cut;
    }
}

TEST(StompScan, HeaderLookupTakesTheFirstExactName) {
    const std::string wire = F("MESSAGE\nacks:0\nack:1\nack:2\nempty:\n\n");
    ScannedFrame f;
    ASSERT_GT(ScanFrame(wire, f), 0u);
    bool found = false;
    EXPECT_EQ(f.Header("ack", &found), "1");
    EXPECT_TRUE(found);
    EXPECT_EQ(f.Header("empty", &found), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(f.Header("ac", &found), "");
    EXPECT_FALSE(found);
}

TEST(StompScan, RejectsMalformedInput) {
    const std::string bad[] = {
        F("MESSAGE\ncontent-length:2\n\nabc"),  // body longer than announced
        F("MESSAGE\ncontent-length:x1\n\nab"),  // unreadable length
        F("MESSAGE\ncontent-length:-1\n\nab"),
        F("MESSAGE\ncontent-length:99999999999\n\n"),  // beyond the frame limit
        F("MESSAGE\ncontent-length:\n\n"),
        "\rX",                     // CR without LF between frames
        F("MESSAGE\nack:1\n\rX"),  // CR without LF ending the headers
    };
    for (const auto& wire : bad) {
        ScannedFrame f;
        EXPECT_THROW(ScanFrame(wire, f), ScanError) << wire;
    }
}

TEST(StompScan, HeaderEscapesRoundTrip) {
    const std::string raw = "a:b\\c\nd\re";
    EXPECT_EQ(ceiling::EscapeHeaderValue(raw), "a\\cb\\\\c\\nd\\re");
    EXPECT_EQ(ceiling::UnescapeHeaderValue(ceiling::EscapeHeaderValue(raw)), raw);
    EXPECT_THROW(ceiling::UnescapeHeaderValue("bad\\t"), ScanError);
    EXPECT_THROW(ceiling::UnescapeHeaderValue("trailing\\"), ScanError);
}

}  // namespace
