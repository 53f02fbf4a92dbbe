// The user's line under the library's error texts.
#include <gtest/gtest.h>

#include "app/ErrorHints.h"

using namespace tallivar;

// Runs a table of library texts through UserHint, then checks how WithUserHint appends the result.
// EXPECT_EQ lets the loop go on after a mismatch, so one run lists all rows that differ, each
// named by its text.
TEST(ErrorHints, EachLibraryTextGetsTheLineThatSaysWhatToDo) {
    struct Case {
        const char* text;
        // The URL counts as well as the text: "Connection refused" with the port abc asks for a
        // number, while the same refusal at port 1 says that no broker answers.
        const char* url;
        // Empty when there is nothing to add. The last two rows expect that: an unknown text, and
        // a bare "Connection refused" whose URL merely has blanks around it.
        const char* hint;
    };
    const Case cases[] = {
        {"The connection has failed due to a transport problem: Bad CONNECT Access refused for user 'guest'",
         "stomp://127.0.0.1:61613", "The broker refused the user name or password."},
        {"Cannot connect to 127.0.0.1:0: Connection refused", "stomp://127.0.0.1:abc", "The port must be a number."},
        {"Cannot connect to [::1]:0", "stomp://u:p@[::1]:6x/", "The port must be a number."},
        {"Unsupported Protocol \"\" !", "garbage",
         "The URL must begin with stomp:// or stomp+ssl://, for example stomp://127.0.0.1:61613."},
        {"Connection closed gracefully.", "stomp://127.0.0.1:61613",
         "The broker closed the connection: it may have been stopped or restarted."},
        {"Cannot connect to 127.0.0.1:1: Connection refused", "stomp://127.0.0.1:1",
         "No broker answers at that address: check the host and the port, and that the broker runs."},
        {"BrokerURL not set.", "", "Enter the broker's URL, for example stomp://127.0.0.1:61613."},
        {"Cannot connect to 127.0.0.1:70000: the port must be from 1 to 65535.", "stomp://127.0.0.1:70000",
         "The port must be a number from 1 to 65535."},
        {"Cannot connect to nohost.invalid:61613: cannot resolve the host: Name or service not known",
         "stomp://nohost.invalid:61613", "The host name is unknown: check the URL."},
        {"TLS handshake failed: the broker's certificate did not verify: self-signed", "stomp+ssl://127.0.0.1:61614",
         "The broker's certificate was not accepted: check the URL's TLS settings."},
        {"Cannot connect to 127.0.0.1:61613: no answer within 5000 ms", "stomp://127.0.0.1:61613",
         "The broker did not answer in time: check the address and that the broker is not overloaded."},
        {"PRECONDITION_FAILED - inequivalent arg 'x-queue-type' for queue 'q'", "stomp://127.0.0.1:61613",
         "The broker cannot keep that stream: a queue of another kind may have its name. Choose another stream name."},
        {"ACCESS_REFUSED - access to queue 'q' in vhost '/' refused for user 'u'", "stomp://127.0.0.1:61613",
         "The broker refused that stream to this user: choose another stream name or ask for the permission."},
        {"Something nobody expected", "stomp://127.0.0.1:61613", ""},
        {"Connection refused", " stomp://127.0.0.1:61614 ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hint, UserHint(c.text, c.url)) << c.text;
    // The hint comes from the second argument and the URL, while the first is the line shown. The
    // text "x" says nothing here, so the port abc decides.
    EXPECT_EQ("Connection failed: x\nThe port must be a number.",
              WithUserHint("Connection failed: x", "x", "stomp://127.0.0.1:abc"));
    // A line break that already ends the message is not doubled, and an empty URL does not hide a
    // hint that the text itself gives.
    EXPECT_EQ("Connection failed: x\nThe broker refused the user name or password.",
              WithUserHint("Connection failed: x\n", "Access refused\n", ""));
    // Without a hint the message comes back as it was, with no line break added.
    EXPECT_EQ("Connection failed: odd", WithUserHint("Connection failed: odd", "odd", "stomp://127.0.0.1:61613"));
}
