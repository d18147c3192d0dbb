// Temporary stand-in for the library's message-record routines until they
// land; removed when they do. Same declarations as the library's.
#ifndef TREL_MSG_H
#define TREL_MSG_H

#include <cstddef>
#include <cstdint>

#include "trel.h"

extern "C" {
typedef struct TrelMsg {
    int64_t iTimeMicros;
    int iPriority;
    const char* pTag; size_t iTagLength;
    int32_t iPid;
    const char* pText; size_t iTextLength;
} TrelMsg;
int trel_parse_msg(const char* record, size_t length, TrelMsg* msg);
}

size_t trelFormatMsgPrefix(char* out, size_t size, int64_t micros, int priority, const char* tag,
                           size_t tagLength, int32_t pid) noexcept;
size_t trelSanitizeTag(const char* in, size_t length, char* out) noexcept;

#endif
