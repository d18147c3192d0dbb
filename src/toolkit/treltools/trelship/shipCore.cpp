/*
 * Does the work of shipping that lies outside the connection: retry delays, the window of
 * unacknowledged entries, destination URLs, and the texts that are sent. Entries join the window
 * in ascending record order, are handed out for sending, and leave only from the front once
 * acknowledged, so an open one holds back all behind it. A refusal or a lost session puts entries
 * back in line instead of removing them. The formatting functions build syslog lines for RELP or
 * JSON for NATS, and message ids are written and read back here in one matching form.
 */
#include "shipCore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "jsonOut.h"
#include "trel.h"
#include "trelMsg.h"
#include "treltoolsCommon.h"

namespace trelship {

// Doubles the upper bound on each call and picks at random between the floor and that bound, so
// that many senders do not retry in step. With a floor of 100 and a ceiling of 1000 the bounds are
// 100, 200, 400, 800, 1000, 1000. The floor must not exceed the ceiling.
int Backoff::next() {
    current_ = current_ == 0 ? floor_ : std::min(current_ * 2, ceiling_);
    std::uniform_int_distribution<int> pick(floor_, current_);
    return pick(rng_);
}

// --- window ---------------------------------------------------------------

void AckTracker::reset(uint32_t next) {
    q_.clear();
    sendPos_ = 0;
    unacked_ = 0;
    readNext_ = next;
}

void AckTracker::add(Entry e) {
    // For a gap entry rec is its last record, so a gap from 10 to 20 makes 21 the next one to
    // read.
    readNext_ = e.rec + 1;
    // An entry may arrive already acknowledged. It is not counted, and leaves at once if nothing
    // open stands before it.
    if (!e.acked) ++unacked_;
    q_.push_back(std::move(e));
    popAcked();
}

size_t AckTracker::find(uint32_t rec) const {
    if (q_.empty()) return npos;
    // Entries ascend from the front, modulo 2^32 relative to it.
    const uint32_t base = q_.front().first;
    // Comparing distances from the front keeps the order across the wrap of the numbers: with the
    // front at 4294967294, record 1 has distance 3. A record from before the front gets a huge
    // distance and is not found.
    auto it = std::lower_bound(q_.begin(), q_.end(), rec - base,
                               [base](const Entry& e, uint32_t d) { return e.rec - base < d; });
    return it != q_.end() && it->rec == rec ? size_t(it - q_.begin()) : npos;
}

// False for a record that is unknown, already acknowledged or not marked as sent, so a repeated
// answer cannot lower unacked_ twice.
bool AckTracker::ack(uint32_t rec) {
    const size_t i = find(rec);
    if (i == npos || q_[i].acked || !q_[i].sent) return false;
    q_[i].acked = true;
    // The text will not be sent again, but the entry may have to stay until those before it are
    // acknowledged.
    q_[i].payload = std::string();
    --unacked_;
    popAcked();
    return true;
}

bool AckTracker::nack(uint32_t rec) {
    const size_t i = find(rec);
    if (i == npos || q_[i].acked || !q_[i].sent) return false;
    q_[i].sent = false;
    // Goes back only as far as needed: with sendPos_ at 5 and entry 2 refused it becomes 2, and
    // nextToSend() then skips 3 and 4, which are still marked as sent.
    sendPos_ = std::min(sendPos_, i);
    return true;
}

// Puts every open entry back in line, as after a lost session whose answers will not come.
// Acknowledged ones lose the mark too, but nextToSend() passes over them.
void AckTracker::unsendAll() {
    for (Entry& e : q_) e.sent = false;
    sendPos_ = 0;
}

Entry* AckTracker::nextToSend() {
    while (sendPos_ < q_.size() && (q_[sendPos_].sent || q_[sendPos_].acked)) ++sendPos_;
    if (sendPos_ == q_.size()) return nullptr;
    // Relies on no unsent, open entry lying before sendPos_. The entry counts as sent from here
    // on, so a caller whose send fails has to use nack() or unsendAll(). The pointer is into the
    // window and ends with the entry.
    Entry& e = q_[sendPos_++];
    e.sent = true;
    return &e;
}

void AckTracker::popAcked() {
    while (!q_.empty() && q_.front().acked) {
        q_.pop_front();
        // sendPos_ is an index, so it moves down with each entry taken from the front and keeps
        // pointing at the same one.
        if (sendPos_ > 0) --sendPos_;
    }
}

// --- addresses ------------------------------------------------------------

bool parseUrl(const std::string& text, SinkUrl& url, std::string& why) {
    url = SinkUrl{};
    const size_t colon = text.find("://");
    if (colon == std::string::npos) {
        why = "'" + text + "' is no URL (relp://HOST:PORT or nats://HOST:PORT/SUBJECT)";
        return false;
    }
    const std::string scheme = text.substr(0, colon);
    if (scheme == "relp" || scheme == "relp+tls") {
        url.kind = SinkUrl::Relp;
    } else if (scheme == "nats" || scheme == "nats+tls") {
        url.kind = SinkUrl::Nats;
    } else {
        why = "unknown scheme '" + scheme + "' (relp, relp+tls, nats or nats+tls)";
        return false;
    }
    url.tls = scheme.size() > 4 && scheme.compare(scheme.size() - 4, 4, "+tls") == 0;
    std::string rest = text.substr(colon + 3);
    const size_t slash = rest.find('/');
    if (url.kind == SinkUrl::Nats) {
        if (slash == std::string::npos || slash + 1 == rest.size()) {
            why = "a NATS URL names its subject: nats://HOST:PORT/SUBJECT";
            return false;
        }
        url.subject = rest.substr(slash + 1);
        // The wildcards * and > are for subscribing, not for publishing, and a space would split
        // the protocol line that carries the subject.
        for (unsigned char c : url.subject) {
            if (c <= ' ' || c >= 127 || c == '*' || c == '>') {
                why = "subject '" + url.subject + "' is not a plain NATS subject";
                return false;
            }
        }
        if (url.subject.front() == '.' || url.subject.back() == '.' ||
            url.subject.find("..") != std::string::npos) {
            why = "subject '" + url.subject + "' has an empty token";
            return false;
        }
        // Cuts off the subject, which leaves only the host list for the loop below.
        rest.resize(slash);
    } else if (slash != std::string::npos) {
        why = "a RELP URL is relp://HOST:PORT, without a path";
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = rest.find(',', start);
        // An empty item, as from a trailing comma, has no colon and is refused below.
        const std::string hp = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string host, port;
        if (!hp.empty() && hp[0] == '[') {
            const size_t close = hp.find(']');
            if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
                why = "'" + hp + "' is not [ADDRESS]:PORT";
                return false;
            }
            // For "[::1]:2514" the bracket closes at 4, so the host is "::1" and the port starts
            // at 6.
            host = hp.substr(1, close - 1);
            port = hp.substr(close + 2);
        } else {
            const size_t c = hp.rfind(':');
            // More than one colon means a bare IPv6 address, where the port could not be told from
            // the last group.
            if (c == std::string::npos || hp.find(':') != c) {
                why = "'" + hp + "' is not HOST:PORT";
                return false;
            }
            host = hp.substr(0, c);
            port = hp.substr(c + 1);
        }
        uint32_t p = 0;
        if (host.empty() || !treltools::parseU32(port.c_str(), p) || p == 0 || p > 65535) {
            why = "'" + hp + "' is not HOST:PORT with a port from 1 to 65535";
            return false;
        }
        url.hosts.emplace_back(host, port);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// True only if every address of the name is a loopback address; one outside is enough for false,
// and so is a name that does not resolve.
bool isLoopback(const std::string& host) {
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
    bool all = res != nullptr;
    for (struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* s = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            all = all && (ntohl(s->sin_addr.s_addr) >> 24) == 127;
        } else if (a->ai_family == AF_INET6) {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            all = all && IN6_IS_ADDR_LOOPBACK(&s->sin6_addr);
        } else {
            all = false;
        }
    }
    freeaddrinfo(res);
    return all;
}

// --- payloads and notices ---------------------------------------------------

namespace {

// RFC 5424 has these three characters escaped inside a quoted value: a]b becomes a\]b. Unescaped,
// a quote or bracket would end the value or the element early.
void appendSdValue(std::string& out, std::string_view v) {
    for (char c : v) {
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
}

// trelship's own notices: syslog.warning, the same rank trelsyslogd gives its own.
constexpr int kNoticePriority = 5 << 3 | 4;
constexpr char kNoticeTag[] = "trelship";

// A notice as a message record of this process, stamped now. A clock outside
// the years 0000 to 9999 cannot be written: the notice then goes plain.
std::string notice(int64_t nowMicros, const std::string& text) {
    char prefix[kTrelMsgPrefixMax];
    const size_t n = trelFormatMsgPrefix(prefix, sizeof prefix, nowMicros, kNoticePriority, kNoticeTag,
                                         sizeof kNoticeTag - 1, int32_t(getpid()));
    return std::string(prefix, n) + text;
}

std::string records(uint32_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

}  // namespace

// Builds one RFC 5424 line, with "-" for each field that is not known. Plain record 7 with text hi
// from host web1 becomes: <13>1 - web1 - - - [ID log="L" rec="7"] hi, where ID is sdId and L is
// logId. Only logId is escaped, so host and sdId must already be fit for their places.
std::string formatSyslog(const treltools::Record& r, const std::string& host, const std::string& sdId,
                         const std::string& logId, const char* partial) {
    std::string out;
    out.reserve(r.text.size() + 128);
    out += '<';
    out += std::to_string(r.isMsg ? r.msg.iPriority : 13);  // plain records: user.notice
    out += ">1 ";
    // The parser took only a time in the very form RFC 5424 asks for.
    out += r.isMsg ? r.timeText() : "-";
    out += ' ';
    out += host.empty() ? "-" : host;
    out += ' ';
    out += r.isMsg ? r.tag() : "-";
    out += ' ';
    out += r.isMsg && r.msg.iPid >= 0 ? std::to_string(r.msg.iPid) : "-";
    out += " - [";
    out += sdId;
    out += " log=\"";
    appendSdValue(out, logId);
    out += "\" rec=\"";
    out += std::to_string(r.rec);
    out += '"';
    if (partial != nullptr) {
        out += " partial=\"";
        out += partial;
        out += '"';
    }
    out += ']';
    const std::string_view text = r.message();
    if (!text.empty()) {
        out += ' ';
        out += text;
    }
    return out;
}

std::string payload(SinkUrl::Kind kind, const treltools::Record& r, const std::string& host,
                    const std::string& sdId, const std::string& logId, unsigned cursorFlags) {
    const char* partial = treltools::partialName(cursorFlags);
    if (kind == SinkUrl::Relp) return formatSyslog(r, host, sdId, logId, partial);
    std::string out;
    treltools::appendJson(out, r, logId);
    // Goes in before the last character, so it relies on appendJson ending with the closing brace
    // and on the object having a member for the comma to follow.
    if (partial != nullptr) out.insert(out.size() - 1, std::string(",\"partial\":\"") + partial + '"');
    return out;
}

std::string gapRecord(uint32_t first, uint32_t last, int64_t nowMicros, bool afterRestart) {
    // Both ends count: 10 to 12 are 3 records. The unsigned subtraction also holds when the range
    // runs across the wrap.
    std::string text = records(last - first + 1) + " lost: " + std::to_string(first) + " to " +
                       std::to_string(last) + " were overwritten before they were shipped";
    if (afterRestart)
        text += "; after a restart: the run before may have delivered some from " + std::to_string(first) +
                " on whose acknowledgement it did not save";
    return notice(nowMicros, text);
}

std::string damageRecord(uint32_t first, uint32_t last, int64_t nowMicros) {
    return notice(nowMicros, records(last - first + 1) + " unreadable: " + std::to_string(first) + " to " +
                                 std::to_string(last) + " are on damaged lines");
}

// Depends only on the prefix and the record numbers, so an entry sent again has the same id. With
// prefix "p:" record 7 is "p:7" and a gap from 3 to 9 is "p:gap:3-9".
std::string messageId(const std::string& prefix, const Entry& e) {
    if (!e.gap) return prefix + std::to_string(e.rec);
    return prefix + "gap:" + std::to_string(e.first) + "-" + std::to_string(e.rec);
}

namespace {

// A decimal number that fits 32 bits, from *p on; p moves past it.
bool decimal(const char*& p, uint32_t& out) {
    // Ten digits can exceed 32 bits but not 64, so the range is tested after the loop. An eleventh
    // digit stays unread for the caller to stumble on.
    uint64_t v = 0;
    const char* start = p;
    while (*p >= '0' && *p <= '9' && p - start < 10) v = v * 10 + uint64_t(*p++ - '0');
    if (p == start || v > UINT32_MAX) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace

// Reverses messageId(). For a gap rec receives the last number, 9 for "gap:3-9", which is the one
// AckTracker looks entries up by. Use rec only when the result is true, as it can be written
// before trailing text is refused.
bool parseMessageId(const char* id, const std::string& prefix, uint32_t& rec) {
    if (id == nullptr || std::strncmp(id, prefix.c_str(), prefix.size()) != 0) return false;
    const char* p = id + prefix.size();
    uint32_t first = 0;
    if (std::strncmp(p, "gap:", 4) == 0) {
        p += 4;
        if (!decimal(p, first) || *p++ != '-') return false;
    }
    return decimal(p, rec) && *p == '\0';
}

// Replaces the last token by the wildcard for one or more tokens: "logs.web1" becomes "logs.>". A
// subject without a dot stays as it is.
std::string fleetSubjects(const std::string& subject) {
    const size_t dot = subject.rfind('.');
    return dot == std::string::npos ? subject : subject.substr(0, dot) + ".>";
}

// Accepts 1 to 32 printable ASCII characters without those that would end the name inside the
// brackets.
bool validSdId(const std::string& id) {
    if (id.empty() || id.size() > 32) return false;
    for (unsigned char c : id)
        if (c <= ' ' || c >= 127 || c == '=' || c == ']' || c == '"') return false;
    return true;
}

std::string hostName() {
    char buf[256] = {};
    // The last byte of the zeroed buffer is never handed over, so the name is terminated even if
    // it was cut short.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "-";
    std::string h(buf);
    // Bytes outside ASCII are replaced whether char is signed or not: they are either negative or
    // above 126. "my host" becomes "my_host".
    for (char& c : h)
        if (c <= ' ' || c >= 127 || c == ':') c = '_';  // ':' separates the parts of a message id
    return h;
}

// Refuses what hostName() would replace, and also takes no more than 255 characters.
bool validHostName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 127 || c == ':') return false;
    return true;
}

// --- identity ---------------------------------------------------------------

std::string logIdentity(const std::string& path, std::string& why) {
    // An empty result means failure, with the reason left in why by the call that failed. The
    // descriptor is closed on both ways out.
    const int fd = treltools::openRegularFile(path.c_str(), why);
    if (fd < 0) return std::string();
    std::string id;
    if (!treltools::logIdentity(fd, id, why)) id.clear();
    close(fd);
    return id;
}

}  // namespace trelship
