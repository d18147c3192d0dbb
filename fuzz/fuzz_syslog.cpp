// Any bytes as a syslog datagram: what trelsyslogd would append must be
// message records only, each within the log's limit, with the sender's real
// pid and the time of receipt, and nothing the library would cut or refuse.
//
// Input: one byte of settings (bit 0: the kernel cut the datagram; bits 1-7:
// the record limit, 256 + 64 * n bytes), then the datagram.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "syslogFormat.h"
#include "trelMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool truncated = data[0] & 1;
    const size_t maxRecord = trelsyslogd::kMinRecordBytes + 64 * size_t(data[0] >> 1);
    const trelsyslogd::Origin origin{1798045200123456, 4242};
    std::string out;
    const size_t n = trelsyslogd::formatRecords(reinterpret_cast<const char*>(data + 1), size - 1, truncated, origin,
                                                maxRecord, out);
    if (n == 0) fuzz::finding("a datagram gave no record");
    if (out.find('\0') != std::string::npos) fuzz::finding("a NUL would cut the append");
    size_t lines = 0, at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        const size_t length = nl - at;
        if (length > maxRecord) fuzz::finding("a record longer than the log takes");
        TrelMsg m;
        if (trel_parse_msg(out.data() + at, length, &m) != 1) fuzz::finding("not a message record");
        if (m.iTimeMicros != origin.micros || m.iPid != origin.pid) fuzz::finding("time or pid not the receiver's");
        if (m.iPriority < 0 || m.iPriority > 191) fuzz::finding("priority out of range");
        for (size_t i = 0; i < m.iTextLength; ++i) {
            const unsigned char c = static_cast<unsigned char>(m.pText[i]);
            if (c < 0x20 || c == 0x7f) fuzz::finding("a control byte stored unescaped");
        }
    }
    if (at != out.size()) fuzz::finding("output does not end in a newline");
    if (lines != n) fuzz::finding("record count wrong");
    return 0;
}
