// A recovery point for accesses to a shared map. When another process cuts
// the file short, touching the pages past its new end raises SIGBUS; the
// handler sends the faulting thread back to its recovery point when the
// address lies in the map that thread is accessing, and the access fails
// with -1 instead of killing the process.
#ifndef TREL_SIGBUS_H
#define TREL_SIGBUS_H

#include <setjmp.h>

#include "trelInternal.h"

struct TrelBusFrame {
    sigjmp_buf env;
    const unsigned char* lo;  // the guarded map, [lo, hi)
    const unsigned char* hi;
    const unsigned char* volatile at;  // the faulting address, set by the handler
};

// The frame of the calling thread's access in progress, or null. Initial-exec
// (8 bytes of static TLS), not for speed (the default model measured the
// same) but for the handler: a dynamic-model access from a signal handler
// may allocate the thread's TLS block.
extern __thread TrelBusFrame* tTrelBusFrame
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// Installs the handler, once per process; 0, or -1 when sigaction failed.
TREL_INTERNAL int trelBusInstall() noexcept;

#endif
