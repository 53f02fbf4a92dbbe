#pragma once
// The STOMP encoder: a frame becomes the octets written to the broker, with
// header text escaped for the protocol level. Free functions, thread-safe.
#include <string_view>

#include <ostrel/wire/KQStompInterfaces.h>

namespace ostrel {

// Layout: command LF, then name:value LF per header in list order, LF, body,
// NUL. One pass sizes the output, one fills it. A line feed or a carriage
// return in a header, or a colon in a header name, that the level (or a
// CONNECT frame) would send unescaped raises EIllegalArgumentException before
// anything is written: it would change the frame the broker reads. A CONNECT
// frame is escaped by its own rules at every level: only a backslash is
// doubled.
TBytes EncodeFrame(const IStompFrame& frame, TStompVersion level);
// The same into out, replacing what it held; a writer that keeps one buffer
// for all its frames allocates nothing per frame once it has grown.
void EncodeFrame(const IStompFrame& frame, TStompVersion level, TBytes& out);

// Escapes one header name or value (UTF-8 octets). Returns the text unchanged
// when nothing needs an escape.
TBytes EscapeHeaderText(std::string_view text, bool connectFrame, TStompVersion level);

}  // namespace ostrel
