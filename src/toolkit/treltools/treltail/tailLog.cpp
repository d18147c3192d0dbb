/*
 * Opens the log at the path together with its file's identity, and leaves no handle behind when
 * either cannot be had.
 */
#include "tailLog.h"

#include "treltoolsCommon.h"

namespace treltail {

bool TailLog::open(int& result) {
    close();
    log_ = trel_create();
    if (log_ == nullptr) {
        result = TREL_ERR_NOMEM;
        return false;
    }
    result = treltools::openForReading(log_, path_);
    std::string why;
    if (result == TREL_OK && !treltools::logIdentity(trel_get_fd(log_), id_, why)) result = TREL_ERR_NOT_LOG;
    if (result != TREL_OK) {
        close();
        return false;
    }
    return true;
}

void TailLog::close() {
    trel_destroy(log_);
    // id_ outlives the handle, so Follower can compare it with the next log's.
    log_ = nullptr;
}

}  // namespace treltail
