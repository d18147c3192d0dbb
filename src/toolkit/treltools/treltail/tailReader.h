// treltail's reader: the records of the open log in order from a start,
// through the library's cursor, with what was lost or damaged said on
// standard error, and each record judged by the filter and sent to the
// output.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "damageNote.h"
#include "msgFilter.h"
#include "tailLog.h"
#include "tailOutput.h"
#include "trel.h"
#include "trelMsg.h"

namespace treltail {

inline constexpr char kName[] = "treltail";

// Set by SIGINT and SIGTERM.
extern volatile sig_atomic_t gStop;

class Reader {
public:
    Reader(const char* path, Output& output, const treltools::Filter& filter);
    ~Reader() { closeLog(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens (again) the log at the path; false with the library's result.
    bool openLog(int& result);
    // The cursor first: it borrows the handle.
    void closeLog();
    const TailLog& log() const { return log_; }

    // The next record to print, or the oldest once there is one.
    uint32_t next() const { return next_; }
    bool atOldest() const { return atOldest_; }
    void startAt(uint32_t rec) {
        next_ = rec;
        atOldest_ = false;
    }
    void startAtOldest() {
        atOldest_ = true;
        next_ = 0;
    }

    // The identity records go out under: a cursor's, else the file's.
    const std::string& logId() const { return logId_; }
    void setLogId(std::string id) { logId_ = std::move(id); }

    // Called every so many records of a backlog, to save a cursor; false
    // ends the read as a failure.
    void onBacklog(std::function<bool()> save) { backlog_ = std::move(save); }
    // A follower's raw records are gathered like every other output, for
    // the checkpoint to send after it has read the log's fingerprints: sent
    // at once, they could let a writer who re-creates the log on seeing them
    // slip the new log's records into those fingerprints.
    void gatherRaw() { gatherRaw_ = true; }

    // Prints every record from next() to the newest. False on a failure
    // (reported unless `quiet`; a follower first looks at the path).
    bool drain(bool quiet = false);
    // Counts instead of printing: from next() on, where the last `count`
    // records that pass begin. False on a failure.
    bool startLastPassing(uint32_t count);
    // Prints the last `count` records that pass, newest first.
    bool reverse(uint32_t count);

    bool stopped() const { return stopped_; }
    bool damaged() const { return damage_.damaged != 0; }
    // Says why the log could not be read; false.
    bool fail(int result, bool quiet);
    Output& output() { return output_; }

private:
    enum class Verdict { kNext, kStop, kFail };
    static constexpr int kStopped = -1000;
    static constexpr int kOutputFailed = -1001;

    bool drainRecords(bool quiet);
    int copyPlain();
    int copyFormatted();
    static constexpr size_t kBatch = 1024;  // records a cursor call gives the batched loops
    std::unique_ptr<TrelCursorRecord[]> batch_;
    Verdict record(uint32_t rec, const char* text, size_t length, unsigned flags);
    bool noteDamage(uint32_t expected, uint32_t rec, unsigned flags);
    // parseRecord's work into record_, inline with this reader's time cache.
    // record_ is filled whole: not cleared for each record.
    void parse(uint32_t rec, const char* text, size_t length) {
        treltools::Record& r = record_;
        r.isMsg = trelParseMsg(text, length, &r.msg, &timeCache_) == 1;
        if (length > 0 && text[length - 1] == '\n') --length;
        r.rec = rec;
        r.text = std::string_view(text, length);
    }

    TailLog log_;
    Output& output_;
    const treltools::Filter& filter_;
    bool plain_;  // raw output, no filter: records go out untouched
    TrelCursor* cursor_ = nullptr;  // on the log, at cursorAt_
    uint32_t cursorAt_ = 0;
    uint32_t next_ = 0;
    bool atOldest_ = false;
    std::string logId_;
    std::function<bool()> backlog_;
    bool counting_ = false;  // -n with filters: count, print nothing
    bool gatherRaw_ = false;
    std::vector<uint32_t> ring_;
    treltools::Record record_;  // reused: a record's parse fills it whole
    TrelMsgTimeCache timeCache_;  // records of one minute come in runs
    size_t ringAt_ = 0;
    uint32_t ringCount_ = 0;
    bool passed_ = false;    // the last record judged went out
    bool stopped_ = false;   // met a record past --until
    DamageNote damage_;
};

}  // namespace treltail
