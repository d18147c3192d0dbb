// trelship's parts that need no server: the acknowledgement window, back-off,
// sink addresses, the payloads (a record as RFC 5424 text or JSON) and the
// notices trelship ships in place of records it could not read. The cursor
// file it resumes from is treltail's (cursorFile.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "msgFilter.h"

namespace trelship {

// Exponential back-off with full jitter between a floor and a ceiling.
class Backoff {
public:
    Backoff(int floorMs = 100, int ceilingMs = 10000) : floor_(floorMs), ceiling_(ceilingMs), rng_(std::random_device{}()) {}
    // The next pause: uniform in [floor, current], current doubling up to the ceiling.
    int next();
    void reset() { current_ = 0; }

private:
    int floor_, ceiling_;
    int current_ = 0;
    std::minstd_rand rng_;
};

// One record (or a gap notice standing for a run of lost records) in the window.
struct Entry {
    uint32_t first = 0;    // lowest record number this entry accounts for
    uint32_t rec = 0;      // the number it is sent under (the highest it covers)
    std::string payload;   // what goes on the wire
    bool gap = false;      // a notice for first..rec, never a record of the log
    bool sent = false;
    bool acked = false;
    int64_t sinceMs = 0;   // when it entered the window (monotonic)
};

// The id a JetStream message goes under: PREFIX N for a record and
// PREFIX gap:FIRST-LAST for a notice, so that the stream drops a notice sent
// again but never takes one for a record already stored (PREFIX is HOST:ID:).
std::string messageId(const std::string& prefix, const Entry& e);
// The number an id of messageId() answers for (the record, or a notice's
// last); false for an id of another shipper or none.
bool parseMessageId(const char* id, const std::string& prefix, uint32_t& rec);

// Records from the resume point on, in order, until the sink acknowledges
// them. committed() is the first number not yet known to be delivered: every
// record below it is acknowledged (or filtered out, or counted as lost).
class AckTracker {
public:
    void reset(uint32_t next);
    // Appends an entry; its numbers continue the ones before. A filtered
    // record enters already acknowledged.
    void add(Entry e);
    // The sink's answer for record `rec`; false when no unacknowledged entry has it.
    bool ack(uint32_t rec);
    bool nack(uint32_t rec);
    // After a lost connection: everything unacknowledged goes out again.
    void unsendAll();
    // The next entry to send, or null; marks it sent.
    Entry* nextToSend();
    uint32_t committed() const { return q_.empty() ? readNext_ : q_.front().first; }
    uint32_t readNext() const { return readNext_; }
    size_t size() const { return q_.size(); }
    bool empty() const { return q_.empty(); }
    size_t unacked() const { return unacked_; }
    // The oldest entry without its answer, or null.
    const Entry* oldest() const { return q_.empty() ? nullptr : &q_.front(); }

private:
    static constexpr size_t npos = size_t(-1);
    size_t find(uint32_t rec) const;
    void popAcked();

    std::deque<Entry> q_;
    size_t sendPos_ = 0;  // entries before it are sent or acknowledged
    size_t unacked_ = 0;
    uint32_t readNext_ = 0;
};

// A sink's address from the command line.
struct SinkUrl {
    enum Kind { Relp, Nats } kind = Relp;
    bool tls = false;
    std::vector<std::pair<std::string, std::string>> hosts;  // host, port
    std::string subject;  // NATS only
};
bool parseUrl(const std::string& text, SinkUrl& url, std::string& why);

// True when every address `host` resolves to is a loopback one.
bool isLoopback(const std::string& host);

// RFC 5424 text of one record with [SDID log="ID" rec="N"], and partial="P"
// when the reader marks it partial ("cut" or "tail"). A plain record goes as
// user.notice with no time, tag or pid.
std::string formatSyslog(const treltools::Record& r, const std::string& host, const std::string& sdId,
                         const std::string& logId, const char* partial = nullptr);

// The payload of record r to a sink of this kind: RFC 5424 text for RELP,
// JSON for NATS; cursorFlags as trel_cursor_flags gives them.
std::string payload(SinkUrl::Kind kind, const treltools::Record& r, const std::string& host,
                    const std::string& sdId, const std::string& logId, unsigned cursorFlags = 0);

// The message record trelship ships in place of records overwritten before
// it read them. afterRestart: the run before may have delivered some of them
// from `first` on without its cursor saying so.
std::string gapRecord(uint32_t first, uint32_t last, int64_t nowMicros, bool afterRestart = false);
// The same for records its reader could not read, on damaged lines.
std::string damageRecord(uint32_t first, uint32_t last, int64_t nowMicros);

// The subjects a stream made by --create-stream takes: every subject beside
// `subject` (its prefix and ".>"), so that one stream serves a whole fleet.
std::string fleetSubjects(const std::string& subject);

// A valid SD-ID: 1 to 32 printable ASCII characters without '=', ' ', ']', '"'.
bool validSdId(const std::string& id);

// The host's name as it goes on the wire (printable ASCII, at most 255).
std::string hostName();
// A name --host takes: 1 to 255 printable ASCII characters, no space or ':'.
bool validHostName(const std::string& name);

// The identity treltail's cursors carry, of the log at path.
std::string logIdentity(const std::string& path, std::string& why);

}  // namespace trelship
