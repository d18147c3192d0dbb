// Message records: the prefix that stamps a record with time, priority, tag
// and pid, its strict parser, and the append that writes them.
#include "trelMsg.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "trelInternal.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

}  // namespace

extern "C" int trel_parse_msg(const char* record, size_t length, TrelMsg* msg) {
    return trelParseMsg(record, length, msg);
}

extern "C" int trel_write_msg(TrelLog* log, int priority, const char* tag, const char* text) {
    if (log == nullptr) return TREL_ERR_NULL;
    if (priority < 0 || priority > kTrelMaxPriority) return TREL_ERR_LINE_TOO_LONG;
    if (tag == nullptr || *tag == '\0') tag = program_invocation_short_name;
    char tagText[kTrelMsgTagMax];
    size_t tagLength = tag != nullptr ? trelSanitizeTag(tag, strnlen(tag, kTrelMsgTagMax), tagText) : 0;
    if (tagLength == 0) {
        tagText[0] = '-';
        tagLength = 1;
    }

    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return TREL_ERR_ERRNO;
    const int64_t micros = int64_t(now.tv_sec) * kMicrosPerSecond + now.tv_nsec / 1000;
    char prefix[kTrelMsgPrefixMax];
    const size_t prefixLength =
        trelFormatMsgPrefix(prefix, sizeof prefix, micros, priority, tagText, tagLength, int32_t(getpid()));
    if (prefixLength == 0) return TREL_ERR_SYSTEM;  // a clock outside the years 0000 to 9999

    // Every line becomes prefix + line + "\n" in one text for one append, so
    // that the whole call is checked before anything is written.
    if (text == nullptr) text = "";
    size_t lines = 0;
    const size_t textLength = std::strlen(text);
    for (const char* line = text; line != nullptr; ++lines) trelLineSpan(line, &line);
    const size_t total = textLength + lines * (prefixLength + 1) + 1;
    char stackBuffer[4096];
    char* buffer = total <= sizeof stackBuffer ? stackBuffer : static_cast<char*>(std::malloc(total));
    if (buffer == nullptr) return TREL_ERR_NOMEM;
    char* out = buffer;
    for (const char* line = text; line != nullptr;) {
        const char* start = line;
        const size_t n = trelLineSpan(line, &line);
        std::memcpy(out, prefix, prefixLength);
        std::memcpy(out + prefixLength, start, n);
        out += prefixLength + n;
        *out++ = '\n';
    }
    *out = '\0';
    const int result = trel_write_rec(log, buffer);
    const int savedErrno = errno;
    if (buffer != stackBuffer) std::free(buffer);
    errno = savedErrno;
    return result;
}
