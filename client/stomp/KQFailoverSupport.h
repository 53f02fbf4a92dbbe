#pragma once
// Reconnection options of a failover URL,
// failover:(stomp://a:61613,stomp://b:61613)?initialReconnectDelay=10&...
#include <cstdint>

#include <ostrel/core/Decimal4.h>

namespace ostrel {

struct TFailoverOptions {
    int32_t initialReconnectDelay = 10;  // ms before the first retry
    int32_t maxReconnectDelay = 30000;   // ms, upper bound of every delay
    TDecimal4 backOffMultiplier = TDecimal4::FromInt(2);
    int32_t maxReconnectAttempts = -1;  // -1: no limit; 0: no retry; N: at most N retries
    bool randomize = true;              // pick members at random instead of in order
    bool recovery = false;              // reconnect and restore a connection lost later
    // Lets a list that mixes stomp+ssl and plain stomp members connect to a
    // plain one, whose login goes in clear text: a downgrade.
    bool allowTlsDowngrade = false;
};

}  // namespace ostrel
