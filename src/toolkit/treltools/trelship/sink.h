// Where trelship sends records: a connection that takes payloads and answers
// each one, positively or not, by the record number it was sent under.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shipCore.h"

namespace trelship {

struct Answer {
    uint32_t rec = 0;
    bool ok = false;
    std::string why;  // the sink's reason for a refusal
};

struct TlsFiles {
    std::string ca, cert, key;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Connects (bounded in time); false with a reason.
    virtual bool connect(std::string& why) = 0;
    // Queues one payload; false when the connection is broken.
    virtual bool send(const Entry& e, std::string& why) = 0;
    // A descriptor to poll for input and the events wanted, or -1.
    virtual int fd() const = 0;
    virtual short events() const = 0;
    // Moves bytes and collects answers; false when the connection is broken.
    virtual bool process(std::vector<Answer>& answers, std::string& why) = 0;
    // Closes politely, waiting at most ms for what is in flight.
    virtual void close(int ms, std::vector<Answer>& answers) = 0;
    virtual bool connected() const = 0;
    // A failure that retrying cannot mend (a missing stream, an unreadable CA file).
    virtual bool fatal() const { return false; }
    // The server in use (HOST:PORT), or "" when none.
    virtual std::string server() const = 0;
    // Reconnects the sink made by itself, without connect() (the NATS client's own).
    virtual uint64_t reconnects() const { return 0; }
};

// How a sink finds out about a dead peer and comes back.
struct SinkSettings {
    std::string logId, host;
    std::string createStream;  // NATS: create the stream under this name when missing
    size_t window = 1000;
    int answerTimeoutMs = 5000;   // an answer not here by then: refused (NATS) or the session is dead (RELP)
    int connectTimeoutMs = 2000;  // per server
    int reconnectWaitMs = 1000;   // the back-off's ceiling between rounds over the servers
    int pingIntervalMs = 2000;    // NATS: the client's pings ...
    int maxPingsOut = 2;          // ... and how many may go unanswered before it reconnects
};

std::unique_ptr<Sink> makeRelpSink(const SinkUrl& url, const TlsFiles& tls, const SinkSettings& settings);
std::unique_ptr<Sink> makeNatsSink(const SinkUrl& url, const TlsFiles& tls, const SinkSettings& settings);
// Lets the NATS client's threads and memory go, once no sink is left.
void closeNatsLibrary();

}  // namespace trelship
