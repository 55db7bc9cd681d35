// A relay record for one test case, as fresh as the supervisor's at its
// start: no pending bytes, nothing gathered, no reopen asked for. On the heap:
// the record holds the line buffer and the file output's batch.
#pragma once

#include "daemon/relay.h"
#include "daemon/signals.h"

#include <memory>

inline std::unique_ptr<Relay> fresh_relay(const RelayTargets &logpar)
{
    reopen_pending = 0;
    auto relay = std::make_unique<Relay>();
    relay->logpar = logpar;
    return relay;
}
