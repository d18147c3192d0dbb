// trel for C++: a move-only owner of one log handle, results as
// std::error_code, and a range over the records. Every call maps to one call
// of trel.h and behaves as it does; each comes in two forms, as in
// std::filesystem: one throws std::system_error, the other takes a
// std::error_code& and does not throw.
#ifndef TREL_HPP
#define TREL_HPP

#if __cplusplus < 202002L
#error "trel.hpp needs C++20 (-std=c++20); trel.h alone is plain C"
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "trel.h"

namespace trel {

// The library's own result codes; -1 results land in std::system_category.
#define TREL_ERRC_(name, value, cxx, text) cxx = name,
enum class errc : int { TREL_RESULT_MAP(TREL_ERRC_) };
#undef TREL_ERRC_

namespace detail {

class category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "trel"; }
    // Negative values belong to the system category, never to this one.
    std::string message(int code) const override { return code < 0 ? "Unknown Error." : trel_error_str(code); }
};

}  // namespace detail

inline const std::error_category& category() noexcept {
    static const detail::category_impl instance;
    return instance;
}

inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

// A C result as an error code. Call it straight after the C call: a -1
// result reads errno.
inline std::error_code result_code(int result) noexcept {
    if (result == TREL_OK) return {};
    if (result > 0) return {result, category()};
    const int err = errno;
    // errno 0 would read as success; the library's own code says "system".
    if (err == 0) return make_error_code(errc::system);
    return {err, std::system_category()};
}

}  // namespace trel

namespace std {
template <>
struct is_error_code_enum<trel::errc> : true_type {};
}  // namespace std

namespace trel {

enum class access { read_only, read_write };
enum class backend : int { mmap = TREL_ACCESS_MMAP, stream = TREL_ACCESS_FILE };

// How big a new log is: its number of lines, or its file size in bytes.
struct lines {
    std::uint32_t count;
};
struct bytes {
    std::uint32_t count;
};

// When appends reach stable storage (trel_set_sync): as the kernel pleases,
// before every append returns, or at an append once the last sync is older
// than an interval.
struct sync_policy {
    int interval_ms;
    static constexpr sync_policy kernel() noexcept { return {-1}; }
    static constexpr sync_policy every_append() noexcept { return {0}; }
    // Intervals beyond INT_MAX ms are taken as INT_MAX (about 24 days).
    static constexpr sync_policy every(std::chrono::milliseconds interval) noexcept {
        const auto ms = interval.count();
        return {ms < 1 ? 1 : ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : int(ms)};
    }
};

class Log;

namespace detail {

struct free_deleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

inline void throw_if(const std::error_code& ec, const char* what) {
    if (ec) throw std::system_error(ec, what);
}

inline void throw_if(const std::error_code& ec, const char* what, const std::filesystem::path& path) {
    if (ec) throw std::system_error(ec, std::string(what) + " " + path.string());
}

// Takes ownership of a record the library allocated; drops its final newline.
inline std::string take_record(std::error_code ec, char* text, std::error_code& out) noexcept {
    std::unique_ptr<char, free_deleter> owned(text);
    out = ec;
    if (ec || text == nullptr) return {};
    std::string_view view(text);
    if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
    try {
        return std::string(view);
    } catch (const std::bad_alloc&) {
        out = make_error_code(errc::no_memory);
        return {};
    }
}

// Asks again while a call is refused the lock, for at most TREL_LOCK_WAIT_MS
// from the first refusal (trel.h): a writer that never lets go ends the wait
// after about a minute.
class lock_wait {
public:
    // True when ec is a refused lock and the wait has time left.
    bool again(const std::error_code& ec) {
        if (ec != errc::lock) return false;
        const auto now = std::chrono::steady_clock::now();
        if (!waiting_) {
            waiting_ = true;
            give_up_at_ = now + std::chrono::milliseconds(TREL_LOCK_WAIT_MS);
        }
        return now < give_up_at_;
    }

private:
    bool waiting_ = false;
    std::chrono::steady_clock::time_point give_up_at_{};
};

// call(ec) again while it is refused the lock, within lock_wait's bound.
template <class Call>
auto retry_locked(std::error_code& ec, Call&& call) {
    lock_wait wait;
    auto value = call(ec);
    while (wait.again(ec)) value = call(ec);
    return value;
}

}  // namespace detail

// The records of a log, oldest first, up to the newest one at the time
// begin() is called, read ahead in batches through a cursor. A record comes
// out as it stood when its batch was read; records overwritten before that
// are skipped, going on from the oldest one left. A lock that cannot be had
// is asked for again, for about a minute; then the iteration fails with
// errc::lock.
class record_range {
public:
    class iterator {
    public:
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;

        const std::string& operator*() const noexcept { return record_; }
        const std::string* operator->() const noexcept { return &record_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return it.done_; }

    private:
        friend class record_range;
        iterator(Log* log, std::error_code* ec) : log_(log), ec_(ec) {}
        void start();
        void advance();
        void fail(const std::error_code& ec);

        struct cursor_deleter {
            void operator()(TrelCursor* c) const noexcept { trel_cursor_destroy(c); }
        };

        Log* log_;
        std::error_code* ec_;  // null: failures throw
        std::shared_ptr<TrelCursor> cursor_;
        std::uint32_t next_ = 0;  // the number the cursor is at
        std::uint32_t last_ = 0;
        std::string record_;
        bool done_ = true;
    };

    iterator begin() {
        iterator it(log_, ec_);
        it.start();
        return it;
    }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    friend class Log;
    record_range(Log* log, std::error_code* ec) noexcept : log_(log), ec_(ec) {}
    Log* log_;
    std::error_code* ec_;
};

class Log {
public:
    // Owns nothing; calls on it fail with errc::null_handle.
    Log() noexcept = default;
    // Adopts a handle from trel_create.
    explicit Log(TrelLog* handle) noexcept : handle_(handle) {}
    ~Log() { trel_destroy(handle_); }

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    Log(Log&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Log& operator=(Log&& other) noexcept {
        if (this != &other) {
            trel_destroy(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }

    // A new, empty text log (trel_new_file_nl / trel_new_file); `chars` is the
    // record text one line holds. An existing file is emptied.
    [[nodiscard]] static Log create(const std::filesystem::path& path, lines n, std::uint16_t chars,
                                    backend kind = backend::mmap) {
        std::error_code ec;
        Log log = create(path, n, chars, kind, ec);
        detail::throw_if(ec, "trel: cannot create", path);
        return log;
    }
    [[nodiscard]] static Log create(const std::filesystem::path& path, bytes size, std::uint16_t chars,
                                    backend kind = backend::mmap) {
        std::error_code ec;
        Log log = create(path, size, chars, kind, ec);
        detail::throw_if(ec, "trel: cannot create", path);
        return log;
    }
    [[nodiscard]] static Log create(const std::filesystem::path& path, lines n, std::uint16_t chars,
                                    std::error_code& ec) noexcept {
        return create(path, n, chars, backend::mmap, ec);
    }
    [[nodiscard]] static Log create(const std::filesystem::path& path, bytes size, std::uint16_t chars,
                                    std::error_code& ec) noexcept {
        return create(path, size, chars, backend::mmap, ec);
    }
    [[nodiscard]] static Log create(const std::filesystem::path& path, lines n, std::uint16_t chars, backend kind,
                                    std::error_code& ec) noexcept {
        Log log = with_backend(kind, ec);
        if (!ec) log.settle(trel_new_file_nl(log.handle_, path.c_str(), n.count, chars), ec);
        return log;
    }
    [[nodiscard]] static Log create(const std::filesystem::path& path, bytes size, std::uint16_t chars,
                                    backend kind, std::error_code& ec) noexcept {
        Log log = with_backend(kind, ec);
        if (!ec) log.settle(trel_new_file(log.handle_, path.c_str(), size.count, chars), ec);
        return log;
    }

    // An existing log (trel_open_file).
    [[nodiscard]] static Log open(const std::filesystem::path& path, access mode = access::read_only,
                                  backend kind = backend::mmap) {
        std::error_code ec;
        Log log = open(path, mode, kind, ec);
        detail::throw_if(ec, "trel: cannot open", path);
        return log;
    }
    [[nodiscard]] static Log open(const std::filesystem::path& path, access mode, std::error_code& ec) noexcept {
        return open(path, mode, backend::mmap, ec);
    }
    [[nodiscard]] static Log open(const std::filesystem::path& path, access mode, backend kind,
                                  std::error_code& ec) noexcept {
        Log log = with_backend(kind, ec);
        if (!ec) log.settle(trel_open_file(log.handle_, path.c_str(), mode == access::read_write ? 1 : 0), ec);
        return log;
    }

    // Appends one record per newline-separated line (trel_write_rec). The
    // text ends at an embedded NUL, as a C string does.
    void append(std::string_view text) {
        std::error_code ec;
        append(text, ec);
        detail::throw_if(ec, "trel: cannot append");
    }
    void append(std::string_view text, std::error_code& ec) noexcept {
        try {
            const std::string copy(text);
            ec = result_code(trel_write_rec(handle_, copy.c_str()));
        } catch (const std::bad_alloc&) {
            ec = make_error_code(errc::no_memory);
        }
    }

    // Appends one message record per line of text, all with one time,
    // priority and tag (trel_write_msg); an empty tag means the program's
    // name. The text ends at an embedded NUL, as a C string does.
    void write_msg(int priority, std::string_view tag, std::string_view text) {
        std::error_code ec;
        write_msg(priority, tag, text, ec);
        detail::throw_if(ec, "trel: cannot append");
    }
    void write_msg(int priority, std::string_view tag, std::string_view text, std::error_code& ec) noexcept {
        try {
            const std::string tagCopy(tag);
            const std::string textCopy(text);
            ec = result_code(trel_write_msg(handle_, priority, tagCopy.c_str(), textCopy.c_str()));
        } catch (const std::bad_alloc&) {
            ec = make_error_code(errc::no_memory);
        }
    }

    // Kept across opening and creating; trel_close_file puts kernel() back.
    void set_sync(sync_policy policy) {
        std::error_code ec;
        set_sync(policy, ec);
        detail::throw_if(ec, "trel: cannot set the sync policy");
    }
    void set_sync(sync_policy policy, std::error_code& ec) noexcept {
        ec = result_code(trel_set_sync(handle_, policy.interval_ms));
    }
    // Puts what this handle appended on stable storage now (trel_sync).
    void sync() {
        std::error_code ec;
        sync(ec);
        detail::throw_if(ec, "trel: cannot sync");
    }
    void sync(std::error_code& ec) noexcept { ec = result_code(trel_sync(handle_)); }

    // The record with absolute number n, without its final newline.
    [[nodiscard]] std::string read(std::uint32_t n) {
        std::error_code ec;
        std::string text = read(n, ec);
        detail::throw_if(ec, "trel: cannot read");
        return text;
    }
    [[nodiscard]] std::string read(std::uint32_t n, std::error_code& ec) noexcept {
        char* text = nullptr;
        const std::error_code result = result_code(trel_read_abs_rec(handle_, n, &text));
        return detail::take_record(result, text, ec);
    }
    // The record r after the base that reset_base() set.
    [[nodiscard]] std::string read_relative(std::uint32_t r) {
        std::error_code ec;
        std::string text = read_relative(r, ec);
        detail::throw_if(ec, "trel: cannot read");
        return text;
    }
    [[nodiscard]] std::string read_relative(std::uint32_t r, std::error_code& ec) noexcept {
        char* text = nullptr;
        const std::error_code result = result_code(trel_read_rec(handle_, r, &text));
        return detail::take_record(result, text, ec);
    }

    // Absolute numbers of the oldest and newest records; errc::no_lines when
    // the log holds none.
    [[nodiscard]] std::uint32_t first() { return number(&trel_first_abs_rec, "trel: no oldest record"); }
    [[nodiscard]] std::uint32_t first(std::error_code& ec) noexcept { return number(&trel_first_abs_rec, ec); }
    [[nodiscard]] std::uint32_t last() { return number(&trel_last_abs_rec, "trel: no newest record"); }
    [[nodiscard]] std::uint32_t last(std::error_code& ec) noexcept { return number(&trel_last_abs_rec, ec); }
    // The same, relative to the base.
    [[nodiscard]] std::uint32_t first_relative() { return number(&trel_first_rec, "trel: no oldest record"); }
    [[nodiscard]] std::uint32_t first_relative(std::error_code& ec) noexcept { return number(&trel_first_rec, ec); }
    [[nodiscard]] std::uint32_t last_relative() { return number(&trel_last_rec, "trel: no newest record"); }
    [[nodiscard]] std::uint32_t last_relative(std::error_code& ec) noexcept { return number(&trel_last_rec, ec); }

    // Makes the oldest record relative number 0 (trel_reset_recs).
    void reset_base() {
        std::error_code ec;
        reset_base(ec);
        detail::throw_if(ec, "trel: cannot reset the base");
    }
    void reset_base(std::error_code& ec) noexcept { ec = result_code(trel_reset_recs(handle_)); }

    [[nodiscard]] record_range records() noexcept { return record_range(this, nullptr); }
    // Iteration stops at the first failure, which is left in ec.
    [[nodiscard]] record_range records(std::error_code& ec) noexcept {
        ec.clear();
        return record_range(this, &ec);
    }

    // Accessors. A Log that owns nothing answers as an Empty handle would.
    [[nodiscard]] int fd() const noexcept { return handle_ ? trel_get_fd(handle_) : -1; }
    [[nodiscard]] std::uint16_t line_length() const noexcept { return handle_ ? trel_get_line_length(handle_) : 0; }
    [[nodiscard]] std::time_t create_time() const noexcept { return handle_ ? trel_get_createtime(handle_) : 0; }
    [[nodiscard]] int retries() const noexcept { return handle_ ? trel_get_num_retries(handle_) : 0; }
    // Opening and creating put the default back: set it afterwards.
    void set_retries(int count) noexcept {
        if (handle_) trel_set_num_retries(handle_, count);
    }

    [[nodiscard]] bool is_open() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    [[nodiscard]] TrelLog* native_handle() const noexcept { return handle_; }
    // Gives up ownership without releasing anything.
    [[nodiscard]] TrelLog* release() noexcept { return std::exchange(handle_, nullptr); }
    // Releases the file and the handle now.
    void close() noexcept { trel_destroy(std::exchange(handle_, nullptr)); }

private:
    static Log with_backend(backend kind, std::error_code& ec) noexcept {
        Log log(trel_create());
        if (!log) {
            ec = make_error_code(errc::no_memory);
            return log;
        }
        ec = result_code(trel_setAccessMode(log.handle_, static_cast<int>(kind)));
        return log;
    }
    // Keeps the handle only if the open or create succeeded.
    void settle(int result, std::error_code& ec) noexcept {
        ec = result_code(result);
        if (ec) close();
    }
    std::uint32_t number(int (*fn)(TrelLog*, std::uint32_t*), std::error_code& ec) noexcept {
        std::uint32_t n = 0;
        ec = result_code(fn(handle_, &n));
        return ec ? 0 : n;
    }
    std::uint32_t number(int (*fn)(TrelLog*, std::uint32_t*), const char* what) {
        std::error_code ec;
        const std::uint32_t n = number(fn, ec);
        detail::throw_if(ec, what);
        return n;
    }

    TrelLog* handle_ = nullptr;
};

// A message record's fields; the views point into the parsed text.
struct message {
    std::chrono::sys_time<std::chrono::microseconds> time;
    int priority;  // facility << 3 | severity
    std::string_view tag;
    std::int32_t pid;  // -1 when the record names none
    std::string_view text;

    // The syslog(3) numbers: facility 0 (kern) to 23 (local7), severity 0
    // (emerg) to 7 (debug).
    [[nodiscard]] int facility() const noexcept { return priority >> 3; }
    [[nodiscard]] int severity() const noexcept { return priority & 7; }
};

// The fields of a message record (trel_parse_msg); nothing for a plain one.
// A final newline is not part of the text.
[[nodiscard]] inline std::optional<message> parse(std::string_view record) noexcept {
    TrelMsg m;
    if (trel_parse_msg(record.data(), record.size(), &m) != 1) return std::nullopt;
    return message{std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(m.iTimeMicros)),
                   m.iPriority, std::string_view(m.pTag, m.iTagLength), m.iPid,
                   std::string_view(m.pText, m.iTextLength)};
}

inline void record_range::iterator::start() {
    done_ = false;
    std::error_code ec;
    std::uint32_t first;
    first = detail::retry_locked(ec, [this](std::error_code& e) { return log_->first(e); });
    if (!ec) last_ = detail::retry_locked(ec, [this](std::error_code& e) { return log_->last(e); });
    if (ec == errc::no_lines) {
        done_ = true;
        return;
    }
    if (ec) {
        fail(ec);
        return;
    }
    next_ = first;
    TrelCursor* c = trel_cursor_create(log_->native_handle(), first);
    if (c == nullptr) {
        fail(make_error_code(errc::no_memory));
        return;
    }
    try {
        cursor_.reset(c, cursor_deleter{});
    } catch (const std::bad_alloc&) {  // the deleter has already run
        fail(make_error_code(errc::no_memory));
        return;
    }
    advance();
}

inline void record_range::iterator::advance() {
    detail::lock_wait wait;
    for (;;) {
        std::uint32_t n = 0;
        const char* text = nullptr;
        std::size_t length = 0;
        const int r = trel_cursor_next(cursor_.get(), &n, &text, &length);
        if (r == TREL_OK) {
            // Past the newest record of when iterating began (modulo 2^32).
            if (static_cast<std::int32_t>(n - last_) > 0) {
                done_ = true;
                return;
            }
            next_ = n + 1;
            // As read() gives it: up to a NUL, without the final newline.
            std::string_view view(text, length);
            view = view.substr(0, view.find('\0'));
            if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
            try {
                record_.assign(view);
            } catch (const std::bad_alloc&) {
                fail(make_error_code(errc::no_memory));
            }
            return;
        }
        if (r == TREL_ERR_LOCK && wait.again(make_error_code(errc::lock))) continue;
        if (r == TREL_EOF) {
            done_ = true;
            return;
        }
        const std::error_code ec = result_code(r);
        if (r != TREL_SOF) {
            fail(ec);
            return;
        }
        // Overwritten before its batch was read: go on from the oldest
        // record left, or past a number that the file does not hold.
        std::error_code fec;
        std::uint32_t oldest;
        oldest = detail::retry_locked(fec, [this](std::error_code& e) { return log_->first(e); });
        if (fec == errc::no_lines) {
            done_ = true;
            return;
        }
        if (fec) {
            fail(fec);
            return;
        }
        next_ = static_cast<std::int32_t>(oldest - next_) > 0 ? oldest : next_ + 1;
        trel_cursor_seek(cursor_.get(), next_);
    }
}

// Ends the iteration with ec, or throws it.
inline void record_range::iterator::fail(const std::error_code& ec) {
    done_ = true;
    if (ec_ == nullptr) throw std::system_error(ec, "trel: cannot read the records");
    *ec_ = ec;
}

}  // namespace trel

#endif  // TREL_HPP
