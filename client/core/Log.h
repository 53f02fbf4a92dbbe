#pragma once
// The library's log: what connections do, told to one sink the application
// installs for the whole process.
//
//   ostrel::SetLogSink(ostrel::TLogLevel::Connection,
//                      [](ostrel::TLogLevel level, std::string_view text) { std::clog << text << '\n'; });
//
// Off by default. While no sink is installed, or for records above its level,
// the library builds and formats nothing: each place that could log costs one
// relaxed atomic load and a branch.
//
// Each record of a connection begins with its number, "[3] connected to ...":
// the connections of a process are numbered from 1 in the order they are made.
//
// Secrets: the CONNECT frame's "passcode" header is logged as "****", and so
// is the password of every URL (stomp://user:****@host) and the value of every
// URL option whose name ends in "passcode" or "password". Message bodies are
// logged only at TLogLevel::Frame, and then only as their length and a short
// prefix.
//
// Threads: records come from whatever thread the library is on (application
// threads, a connection's receive or recovery thread), at the same time from
// several of them; the sink must be safe for that. It runs inside the calls
// and on the receive threads of connections, sessions, producers and
// consumers, and must not call into any of them: then no lock the library may
// hold around the call is one the sink could need. It may do anything else
// (write to a file, hand the text to a queue), also install, replace or
// remove the sink. Exceptions it raises are dropped.
#include <cstdint>
#include <functional>
#include <string_view>

#include <ostrel/core/Export.h>

namespace ostrel {

/// How much is logged; each level includes those before it.
enum class TLogLevel : int32_t {
    /// Nothing; a sink installed with this level is never called.
    Off = 0,
    /// Failures: an ERROR frame from the broker, a recovery given up.
    Error = 1,
    /// Losses: a connection lost, a failover address that did not answer.
    Warning = 2,
    /// Connection events: connected (with the broker's session and server),
    /// disconnected, recovery begun and done, failover switching addresses.
    Connection = 3,
    /// Every frame in and out with its headers ("passcode" masked), bodies as
    /// their length and at most a short prefix; heart-beats are not logged.
    /// A frame written is told once it is written, so that the records of
    /// two threads sending at once may come in the other order.
    Frame = 4,
};

/// The name of a level: "off", "error", "warning", "connection" or "frame".
OSTREL_EXPORT const char* LogLevelName(TLogLevel level);

/// Receives one record: its level and its text (one line, no line feed). The
/// text is valid only during the call.
using TLogSink = std::function<void(TLogLevel level, std::string_view text)>;

/// Installs or replaces the process's sink, with the most verbose level it
/// receives. An empty sink or TLogLevel::Off removes it. Safe at any time,
/// from any thread, also while connections run and from inside the sink.
/// Once it returns, the sink it replaced is never called again and no call of
/// it is still running, but for one running on the calling thread (when the
/// sink replaces itself). Since it waits for calls of the old sink on other
/// threads, do not call it while holding a lock that the sink takes.
OSTREL_EXPORT void SetLogSink(TLogLevel level, TLogSink sink);
/// Removes the sink, with the guarantee (and the caution) of SetLogSink.
OSTREL_EXPORT void ClearLogSink();
/// The level of the installed sink; TLogLevel::Off when there is none.
OSTREL_EXPORT TLogLevel GetLogLevel();

}  // namespace ostrel
