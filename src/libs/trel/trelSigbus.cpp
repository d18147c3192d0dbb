// The SIGBUS handler behind the mapped back-end's recovery points. Any SIGBUS
// that is not a guarded map access goes on as if we were not installed.
#include "trelSigbus.h"

#include <pthread.h>
#include <signal.h>

__thread TrelBusFrame* tTrelBusFrame = nullptr;

namespace {

struct sigaction gPrevious;
pthread_once_t gOnce = PTHREAD_ONCE_INIT;
int gInstalled = -1;

void trelBusHandler(int sig, siginfo_t* info, void* context) {
    TrelBusFrame* frame = tTrelBusFrame;
    const auto* at = static_cast<const unsigned char*>(info->si_addr);
    if (frame != nullptr && at >= frame->lo && at < frame->hi) {
        frame->at = at;
        siglongjmp(frame->env, 1);
    }

    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction != nullptr) return gPrevious.sa_sigaction(sig, info, context);
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        return gPrevious.sa_handler(sig);
    }
    const bool sent = info->si_code <= 0;  // by kill or sigqueue, not by a fault
    if (sent && gPrevious.sa_handler == SIG_IGN) return;
    // A fault runs its instruction again on return and now dies of it; a sent
    // signal is raised again (SA_NODEFER: it is not blocked here).
    signal(SIGBUS, SIG_DFL);
    if (sent) raise(SIGBUS);
}

void trelBusInstallOnce() {
    struct sigaction sa {};
    sa.sa_sigaction = trelBusHandler;
    // SA_NODEFER leaves the mask alone, so the recovery points need not save
    // it and a later SIGBUS is never met blocked.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    gInstalled = sigaction(SIGBUS, &sa, &gPrevious);
}

}  // namespace

int trelBusInstall() noexcept {
    pthread_once(&gOnce, trelBusInstallOnce);
    return gInstalled;
}
