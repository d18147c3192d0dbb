// Kernel messages as the kernel's record device gives them, one record per
// read: "PRI,SEQ,TIMESTAMP,FLAGS[,...];TEXT\n" and then continuation lines
// " KEY=VALUE\n" (the device the message is about). The parser is a pure
// function of the bytes, for the tests and the fuzz target; the sequence
// numbers, kept in a state file, make a restart neither repeat nor skip one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace trelsyslogd {

struct KmsgRecord {
    int priority = 0;      // 0 to 191; a facility beyond local7 is taken as user
    uint64_t seq = 0;
    uint64_t micros = 0;   // since boot, on the monotonic clock
    bool continued = false;  // FLAGS 'c': the first fragment of a longer line
    std::string text;      // the text, then " [KEY=VALUE ...]" when the record has continuation lines
};

// False when the bytes are no record (the header is malformed).
bool parseKmsgRecord(const char* data, size_t length, KmsgRecord& out);

// Where the last run stopped: the boot it ran in and the last record stored.
struct KmsgState {
    std::string bootId;  // empty: nothing known
    uint64_t lastSeq = 0;
};

// The running kernel's boot id ("" when it cannot be read).
std::string currentBootId();

// Reads the state file; a missing file is no state and no error. False with
// a reason when it exists but cannot be read or makes no sense.
bool readKmsgState(const std::string& path, KmsgState& out, std::string& why);

// Replaces the state file in one rename, so it is always whole.
bool writeKmsgState(const std::string& path, const KmsgState& state, std::string& why);

// What to do with a record, given what was stored before it in this boot.
struct KmsgStep {
    bool keep = false;   // false: stored before this restart
    uint64_t lost = 0;   // records between the last one stored and this one
};

// One reader's view of the sequence: `last` is the state (empty bootId: no
// record of this boot stored yet, the first one expected is 0).
class KmsgSequence {
public:
    KmsgSequence(const KmsgState& state, const std::string& bootId);
    KmsgStep next(uint64_t seq);

private:
    bool have_;
    uint64_t last_;
};

}  // namespace trelsyslogd
