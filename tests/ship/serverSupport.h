// Real servers for the trelship tests: processes started on loopback ports
// picked at run time and stopped by their pids.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testSupport.h"

namespace ship_test {

// Under CI=true a missing program is a failure; elsewhere the test skips.
bool inCi();
// The first existing path among candidates, or "".
std::string findFile(const std::vector<std::string>& candidates);

// A free TCP port on 127.0.0.1, below the ephemeral range (so no outgoing
// connection takes it before the server binds it) and never given out twice.
int freePort();

using trel_test::Process;

// True once something accepts connections on 127.0.0.1:port; false at once
// when `server` (if given) has ended, as it does when the port was lost.
bool waitForPort(int port, int ms, Process* server = nullptr);

// The records that arrived at rsyslog's file: [SDID log="ID" rec="N"] MSG.
struct Arrival {
    uint32_t rec = 0;
    std::string log, message;
};
std::vector<Arrival> readArrivals(const std::string& path, size_t* junk = nullptr);
size_t countLines(const std::string& path);

// Checks that the first arrival of every record 0 .. total-1 comes in order;
// later copies are counted. Gives "" when sound, else what is wrong.
std::string checkAtLeastOnceInOrder(const std::vector<uint32_t>& recs, uint32_t total, size_t& duplicates);

// Runs a shell command; true on status 0.
bool shell(const std::string& command);

bool waitUntil(int ms, const std::function<bool()>& done);

}  // namespace ship_test
