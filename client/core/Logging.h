#pragma once
// The library's side of the log (core/Log.h): the cheap level test every
// logging place starts with, the call that hands a record to the sink, and
// the masking of secrets in what is logged.
//
//   if (LogEnabled(TLogLevel::Connection)) Log(TLogLevel::Connection, "connected to " + MaskURL(url));
#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include <ostrel/core/Log.h>

namespace ostrel {

namespace logdetail {
// The installed sink's level, 0 without one.
extern std::atomic<int32_t> activeLevel;
}  // namespace logdetail

/// Whether a record of this level reaches a sink: one relaxed load.
inline bool LogEnabled(TLogLevel level) {
    return static_cast<int32_t>(level) <= logdetail::activeLevel.load(std::memory_order_relaxed);
}

/// Hands the record to the sink when one takes its level; nothing is locked
/// during the call.
void Log(TLogLevel level, std::string_view text);

/// The tag that begins each record of one connection, "[N] ": connections
/// are numbered from 1 in the order they are made.
std::string NextLogTag();

/// The URL with "****" for the password of each "user:password@" part (also
/// inside a failover list) and for the value of each option whose name ends in
/// "passcode" or "password" ("connect.passcode=...").
std::string MaskURL(std::string_view url);

/// The message of an exception (for logs and error texts), "unknown error"
/// for one of no std::exception type.
std::string LogText(const std::exception_ptr& error);

/// How a body appears in a frame record: its length and at most the first
/// kLogBodyPrefix octets, unprintable ones as \xNN.
inline constexpr size_t kLogBodyPrefix = 32;
std::string SummariseBody(std::string_view body);

}  // namespace ostrel
