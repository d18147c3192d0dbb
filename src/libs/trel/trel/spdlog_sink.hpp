// A spdlog sink that appends to a trel log, so that many processes (and
// their threads) can share one log: every record is a message record, with
// spdlog's level as its severity, the logger's name as its tag and the
// writing process's id. Header-only; needs spdlog and, from CMake,
// find_package(trel COMPONENTS spdlog) and the target trel::spdlog_sink.
//
//     auto sink = std::make_shared<trel::spdlog_sink_mt>("app.log");
//     auto logger = std::make_shared<spdlog::logger>("db", sink);
//     logger->warn("slow query: {} ms", ms);  // ...Z user.warning db[812]: slow query: 950 ms
//
// The log must exist (trelcreate, trel::Log::create). A record's time is when
// the sink appends it (under the async logger: when the worker does). The
// text ends at an embedded NUL, as a C string does. A failed append throws
// spdlog::spdlog_ex, which the logger hands to its error handler.
#ifndef TREL_SPDLOG_SINK_HPP
#define TREL_SPDLOG_SINK_HPP

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "trel.hpp"

namespace trel {

template <class Mutex>
class spdlog_sink final : public spdlog::sinks::base_sink<Mutex> {
public:
    // facility as syslog(3) numbers it: LOG_USER (8, the default) to LOG_LOCAL7 (184).
    // A log re-created under the sink is opened again by its path.
    explicit spdlog_sink(const std::filesystem::path& path, int facility = 1 << 3)
        : spdlog_sink(open_log(path), facility, path.string()) {
        path_ = path;
    }
    // Takes over a log opened for appending.
    explicit spdlog_sink(Log log, int facility = 1 << 3) : spdlog_sink(std::move(log), facility, std::string()) {}

    // spdlog's level as a syslog severity: trace and debug are debug (7).
    static constexpr int severity(spdlog::level::level_enum level) noexcept {
        switch (level) {
            case spdlog::level::critical: return 2;
            case spdlog::level::err: return 3;
            case spdlog::level::warn: return 4;
            case spdlog::level::info: return 6;
            default: return 7;
        }
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::off) return;
        // NUL-terminated copies for the C call; kept to save the allocations.
        tag_.assign(msg.logger_name.data(), msg.logger_name.size());
        text_.assign(msg.payload.data(), msg.payload.size());
        const int priority = facility_ | severity(msg.level);
        std::error_code ec = append(priority);
        if (ec == std::error_code(ESTALE, std::system_category()) && !path_.empty()) {
            log_ = open_log(path_);
            ec = append(priority);
        }
        if (ec) {
            throw spdlog::spdlog_ex("trel sink: cannot append" + (where_.empty() ? "" : " to " + where_) + ": " +
                                    ec.message());
        }
    }
    // Every record is in the file once written; the log has no buffer to flush.
    void flush_() override {}

private:
    std::error_code append(int priority) {
        // A busy log is waited for as records() waits for it.
        detail::lock_wait wait;
        int r;
        do {
            r = trel_write_msg(log_.native_handle(), priority, tag_.c_str(), text_.c_str());
        } while (r == TREL_ERR_LOCK && wait.again(make_error_code(errc::lock)));
        return result_code(r);
    }
    spdlog_sink(Log log, int facility, std::string where)
        : log_(std::move(log)), facility_(facility), where_(std::move(where)) {
        if (facility < 0 || facility > (23 << 3) || (facility & 7) != 0)
            throw spdlog::spdlog_ex("trel sink: facility must be LOG_KERN (0) to LOG_LOCAL7 (184)");
        if (!log_) throw spdlog::spdlog_ex("trel sink: no log");
    }
    static Log open_log(const std::filesystem::path& path) {
        std::error_code ec;
        Log log = Log::open(path, access::read_write, ec);
        if (ec) throw spdlog::spdlog_ex("trel sink: cannot open " + path.string() + ": " + ec.message());
        return log;
    }

    Log log_;
    std::filesystem::path path_;
    int facility_;
    std::string where_;
    std::string tag_;
    std::string text_;
};

using spdlog_sink_mt = spdlog_sink<std::mutex>;
using spdlog_sink_st = spdlog_sink<spdlog::details::null_mutex>;

}  // namespace trel

#endif  // TREL_SPDLOG_SINK_HPP
