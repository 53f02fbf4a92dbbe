#pragma once
// OSTREL_EXPORT marks the classes and functions of the public headers. A
// shared libostrel is built with hidden visibility, so that these are all it
// exports; in the static library the mark changes nothing.
#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_EXPORT __attribute__((visibility("default")))
#else
#define OSTREL_EXPORT
#endif
