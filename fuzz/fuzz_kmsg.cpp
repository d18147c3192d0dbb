// Any bytes as one read from the kernel's record device: the parser must not
// crash, and what trelsyslogd would append for a record it reads must be one
// message record of tag "kernel", within the log's limit, at the record's own
// priority (or user's facility beyond local7), with no control byte stored.
//
// Input: one byte of settings (the record limit, 256 + 64 * n bytes), then
// the record.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "kmsg.h"
#include "syslogFormat.h"
#include "trelMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t maxRecord = trelsyslogd::kMinRecordBytes + 64 * size_t(data[0]);
    trelsyslogd::KmsgRecord r;
    if (!trelsyslogd::parseKmsgRecord(reinterpret_cast<const char*>(data + 1), size - 1, r)) return 0;
    if (r.priority < 0 || r.priority > 191) fuzz::finding("priority out of range");
    if (r.text.find('\n') != std::string::npos) fuzz::finding("a newline left in the text");
    std::string out;
    const int64_t micros = 1798045200123456;
    if (trelsyslogd::formatText(micros, r.priority, "kernel", -1, r.text.data(), r.text.size(), maxRecord, out) != 1)
        fuzz::finding("a kernel record gave other than one message record");
    if (out.empty() || out.back() != '\n') fuzz::finding("output does not end in a newline");
    const std::string line = out.substr(0, out.size() - 1);
    if (line.size() > maxRecord) fuzz::finding("a record longer than the log takes");
    if (line.find('\0') != std::string::npos) fuzz::finding("a NUL would cut the append");
    TrelMsg m;
    if (trel_parse_msg(line.data(), line.size(), &m) != 1) fuzz::finding("not a message record");
    if (m.iPriority != r.priority || m.iTimeMicros != micros || m.iPid != -1 ||
        std::string(m.pTag, m.iTagLength) != "kernel")
        fuzz::finding("priority, time, tag or pid not the record's");
    for (size_t i = 0; i < m.iTextLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(m.pText[i]);
        if (c < 0x20 || c == 0x7f) fuzz::finding("a control byte stored unescaped");
    }
    return 0;
}
