// treltail's log: the handle open on the path, and the identity of its file.
#pragma once

#include <string>

#include "logEnds.h"
#include "trel.h"

namespace treltail {

class TailLog {
public:
    explicit TailLog(const char* path) : path_(path) {}
    ~TailLog() { close(); }
    TailLog(const TailLog&) = delete;
    TailLog& operator=(const TailLog&) = delete;

    // Opens the path read-only; false with the library's result in `result`
    // (TREL_ERR_NOT_LOG for a file whose identity cannot be had).
    bool open(int& result);
    void close();

    const char* path() const { return path_; }
    TrelLog* handle() const { return log_; }
    bool isOpen() const { return log_ != nullptr; }
    // The identity of the file open (logIdentity).
    const std::string& id() const { return id_; }
    treltools::Ends ends() const { return treltools::logEnds(log_); }

private:
    const char* path_;
    TrelLog* log_ = nullptr;
    std::string id_;
};

}  // namespace treltail
