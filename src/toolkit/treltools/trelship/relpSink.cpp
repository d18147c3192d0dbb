// RELP client, framed here rather than through librelp: librelp's client keeps
// its window and its resends to itself and tells the caller nothing of which
// message the server acknowledged, so a cursor could not follow it.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "sink.h"
#include "toolClock.h"

namespace trelship {

namespace {

constexpr size_t kMaxFrame = 1 << 20;  // no answer of a server comes near this
// Nine digits, the most that parse() reads for a transaction number. frame() goes back to 1 after
// it, so no frame ever carries 0.
constexpr uint32_t kMaxTxnr = 999999999;

using treltools::Deadline;
int64_t nowMs() { return treltools::monoMs(); }

// Empties OpenSSL's error queue for this thread while it builds the text: an entry left behind
// would make a later SSL_get_error blame the wrong call. With an empty queue the text is just what
// was passed in.
std::string sslError(const char* what) {
    std::string s = what;
    unsigned long e;
    bool first = true;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s += first ? ": " : "; ";
        s += buf;
        first = false;
    }
    return s;
}

// Keeps at most one session, over a non-blocking socket. send() queues a frame in out_ and notes
// its record in pending_ under the transaction number; process() moves bytes both ways through
// pump(), and parse() hands each whole frame to handle(), which turns the number back into the
// record. Between calls fd() and events() tell what to poll for.
class RelpSink : public Sink {
public:
    RelpSink(const SinkUrl& url, const TlsFiles& tls, const SinkSettings& s)
        : servers_(url.hosts), tls_(url.tls), files_(tls), connectMs_(s.connectTimeoutMs),
          answerMs_(s.answerTimeoutMs) {}
    // drop() ends a session but keeps the TLS context, which is made once and serves every later
    // session, so it is freed here.
    ~RelpSink() override { drop(); if (ctx_) SSL_CTX_free(ctx_); }

    // The servers in the order given, the first that takes a session wins.
    // After a session was lost the round begins with the next one, so that a
    // server that takes sessions but answers nothing cannot hold the shipper.
    bool connect(std::string& why) override {
        std::string reasons;
        const size_t n = servers_.size();
        for (size_t k = 0; k < n; ++k) {
            // With three servers and first_ at 2 the order is 2, 0, 1.
            const size_t i = (first_ + k) % n;
            host_ = servers_[i].first;
            port_ = servers_[i].second;
            if (connectOne(why)) {
                inUse_ = i;
                return true;
            }
            // fatal_ means that the TLS context could not be set up. That does not depend on the
            // server, so trying the others would fail the same way.
            if (fatal_) return false;
            if (n > 1) reasons += (reasons.empty() ? "" : "; ") + host_ + ":" + port_ + ": " + why;
        }
        if (n > 1) why = reasons;
        first_ = 0;  // none answered: the preferred one first again
        return false;
    }

    std::string server() const override {
        if (!connected()) return "";
        // The brackets keep the port apart from the colons of an IPv6 address: host ::1 with port
        // 2514 gives [::1]:2514.
        return (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;
    }

    // Blocks until the session is open or has failed, and leaves no socket behind on failure. Each
    // address in dial(), the handshake and the wait for the open answer get connectMs_ of their
    // own, so the whole can take several times that.
    bool connectOne(std::string& why) {
        drop();
        if (tls_ && ctx_ == nullptr && !makeContext(why)) {
            fatal_ = true;
            return false;
        }
        if (!dial(why)) return false;
        if (tls_ && !handshake(why)) {
            drop();
            return false;
        }
        // The offer; the server answers with what it supports.
        const std::string offer = "relp_version=0\nrelp_software=trelship," TREL_VERSION ",-\ncommands=syslog";
        // Transaction numbers start over with each session; frame() counts up first, so the open
        // offer goes out as 1.
        txnr_ = 0;
        frame("open", offer);
        const uint32_t openTxnr = txnr_;
        const Deadline deadline(connectMs_);
        while (!opened_) {
            if (deadline.passed()) {
                why = "no answer to the RELP open offer";
                drop();
                return false;
            }
            // An interrupted poll is no error: pump() then finds nothing to read on the
            // non-blocking socket and the loop comes round again.
            struct pollfd p = {fd_, events(), 0};
            if (deadline.poll(&p, 1) < 0 && errno != EINTR) {
                why = std::strerror(errno);
                drop();
                return false;
            }
            // Stays empty: until the session is open handle() reports no record, and pending_ has
            // nothing in it yet.
            std::vector<Answer> none;
            if (!pump(why) || !parse(none, why, openTxnr)) {
                drop();
                return false;
            }
        }
        return true;
    }

    // True means queued, not delivered. Delivery shows only when process() returns an answer for
    // the record.
    bool send(const Entry& e, std::string& why) override {
        if (fd_ < 0) {
            why = "not connected";
            return false;
        }
        frame("syslog", e.payload);
        pending_[txnr_] = e.rec;
        // The clock starts when the frame is queued, so time spent waiting in out_ counts towards
        // answerMs_ too.
        sentAt_.emplace_back(txnr_, nowMs());
        // Small messages gather until 256 KiB wait, which saves a system call for each. Below
        // that, pump() writes them on the next process().
        return out_.size() - outPos_ < (256 << 10) || flush(why);  // the rest goes when the socket is writable
    }

    int fd() const override { return fd_; }
    short events() const override {
        // flush() clears out_ once everything is written, so a non-empty buffer means that bytes
        // still wait for the socket.
        return short(POLLIN | (!out_.empty() || wantWrite_ ? POLLOUT : 0));
    }
    bool connected() const override { return fd_ >= 0 && opened_; }
    bool fatal() const override { return fatal_; }

    // Answers taken before a failure stay in the vector even when this returns false. The failure
    // itself clears pending_, so a record without an answer by then gets none from this session.
    bool process(std::vector<Answer>& answers, std::string& why) override {
        if (fd_ < 0) {
            why = "not connected";
            return false;
        }
        if (!pump(why) || !parse(answers, why, 0)) {
            lose();
            return false;
        }
        // A server that stops answering leaves the connection up for as long as
        // TCP keeps trying: no answer in time means the session is dead.
        while (!sentAt_.empty() && pending_.count(sentAt_.front().first) == 0) sentAt_.pop_front();
        // The front is now the oldest message without an answer. Answers may come out of order:
        // with 5, 6 and 7 sent and 6 answered, 5 stays in front; once 5 is answered both go, and
        // the time of 7 counts.
        if (!sentAt_.empty() && nowMs() - sentAt_.front().second >= answerMs_) {
            why = "no answer within " + std::to_string(answerMs_) + " ms";
            lose();
            return false;
        }
        return true;
    }

    // Ends the session in two waits: up to ms for the answers still due, then for the server's
    // reply to the close frame. Without the first, messages already taken by the server would
    // count as unacknowledged.
    void close(int ms, std::vector<Answer>& answers) override {
        if (fd_ < 0) return;
        std::string why;
        const Deadline answered(ms);
        while (!pending_.empty() && !answered.passed()) {
            struct pollfd p = {fd_, events(), 0};
            answered.poll(&p, 1);
            // process() has already dropped the session here, so there is nothing left to close.
            if (!process(answers, why)) return;
        }
        frame("close", "");
        // From here on handle() takes an empty answer as the end of the session and lets answers
        // to unknown transactions pass.
        closing_ = true;
        // The rest of the first wait plus 200 ms, so the close frame still has time to go out when
        // the answers used up theirs.
        const Deadline closed(answered.leftMs() + 200);
        while (fd_ >= 0 && !closed.passed()) {
            struct pollfd p = {fd_, events(), 0};
            ::poll(&p, 1, std::min(50, closed.leftMs()));
            // This is also the normal way out: handle() returns false on the empty answer to the
            // close frame.
            if (!pump(why) || !parse(answers, why, 0)) break;
        }
        // Not lose(): a session ended on purpose is no reason to begin the next round at another
        // server.
        drop();
    }

private:
    bool makeContext(std::string& why) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) {
            why = sslError("TLS");
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        // On a client this makes SSL_connect fail when the certificate chain does not verify.
        // Whether the certificate belongs to the host is checked through what handshake() sets.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        // Without a CA file the system's default certificate store decides.
        const bool caOk = files_.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                                            : SSL_CTX_load_verify_locations(ctx_, files_.ca.c_str(), nullptr) == 1;
        if (!caOk) {
            why = sslError(("CA file " + files_.ca).c_str());
            return false;
        }
        // A client certificate is optional; the key file is read only along with one, and has to
        // match it.
        if (!files_.cert.empty()) {
            if (SSL_CTX_use_certificate_chain_file(ctx_, files_.cert.c_str()) != 1) {
                why = sslError(("certificate " + files_.cert).c_str());
                return false;
            }
            if (SSL_CTX_use_PrivateKey_file(ctx_, files_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx_) != 1) {
                why = sslError(("key " + files_.key).c_str());
                return false;
            }
        }
        return true;
    }

    // Tries the addresses of the host in the order getaddrinfo gives them and keeps the first that
    // connects. Each has connectMs_ to itself: with 5000 ms, three silent addresses take 15
    // seconds.
    bool dial(std::string& why) {
        struct addrinfo hints = {};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        const int g = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res);
        if (g != 0) {
            why = host_ + ": " + gai_strerror(g);
            return false;
        }
        why = "no address";
        for (struct addrinfo* a = res; a != nullptr; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                why = std::strerror(errno);
                continue;
            }
            int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
            // A non-blocking connect is under way here. The socket turns writable when it ends
            // either way, so only SO_ERROR tells success from failure.
            if (r != 0 && errno == EINPROGRESS) {
                struct pollfd p = {fd, POLLOUT, 0};
                r = ::poll(&p, 1, connectMs_);
                int err = 0;
                socklen_t len = sizeof err;
                if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                    r = 0;
                } else {
                    // A poll that returned 0 has timed out and sets no errno, and the error from
                    // SO_ERROR is not in errno either, so both are put there for the message
                    // below.
                    errno = r == 0 ? ETIMEDOUT : err != 0 ? err : errno;
                    r = -1;
                }
            }
            if (r == 0) {
                const int one = 1;
                // Without this a small frame could be held back until the server's TCP has
                // acknowledged the one before.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = fd;
                break;
            }
            // Read before the socket is closed, since close may change errno.
            why = std::strerror(errno);
            ::close(fd);
        }
        freeaddrinfo(res);
        if (fd_ < 0) why = host_ + ":" + port_ + ": " + why;
        return fd_ >= 0;
    }

    bool handshake(std::string& why) {
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
            why = sslError("TLS");
            return false;
        }
        // out_ may move in memory or grow between two tries of the same write, as frame() appends
        // to it; OpenSSL would otherwise refuse the retry. Partial writes let flush() advance
        // after each TLS record.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        unsigned char addr[16];
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // An address is compared with the IP entries of the certificate. A name is compared with
        // its DNS names and also sent as SNI, which does not carry addresses.
        if (inet_pton(AF_INET, host_.c_str(), addr) == 1 || inet_pton(AF_INET6, host_.c_str(), addr) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host_.c_str());
            X509_VERIFY_PARAM_set1_host(param, host_.c_str(), 0);
        }
        const Deadline deadline(connectMs_);
        for (;;) {
            const int r = SSL_connect(ssl_);
            if (r == 1) return true;
            const int e = SSL_get_error(ssl_, r);
            const bool late = deadline.passed();
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || late) {
                // SSL_connect reports a rejected certificate only as a general failure; the verify
                // result holds the reason, so it goes first.
                const long v = SSL_get_verify_result(ssl_);
                why = v != X509_V_OK ? std::string("TLS: server certificate: ") + X509_verify_cert_error_string(v)
                                     : sslError(late ? "TLS handshake timed out" : "TLS handshake");
                return false;
            }
            // The handshake runs in both directions, so the wait is for the one OpenSSL asked for.
            struct pollfd p = {fd_, short(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            deadline.poll(&p, 1);
        }
    }

    // Appends one frame to out_ without writing it: number, command, length, data, newline. The
    // length leaves out the newline, so "hello" as the second frame reads "2 syslog 5 hello".
    void frame(const char* command, const std::string& data) {
        txnr_ = txnr_ >= kMaxTxnr ? 1 : txnr_ + 1;
        out_ += std::to_string(txnr_);
        out_ += ' ';
        out_ += command;
        out_ += ' ';
        out_ += std::to_string(data.size());
        // Empty data leaves out the space as well: a close with number 8 is "8 close 0" and the
        // newline. parse() expects the same form.
        if (!data.empty()) {
            out_ += ' ';
            out_ += data;
        }
        out_ += '\n';
    }

    // Writes what is queued as far as the socket takes it.
    bool flush(std::string& why) {
        wantWrite_ = false;
        while (outPos_ < out_.size()) {
            const size_t n = out_.size() - outPos_;
            ssize_t w;
            if (ssl_ != nullptr) {
                // SSL_write takes its length as an int, so one call is given at most 1 GiB; the
                // loop does the rest.
                const int r = SSL_write(ssl_, out_.data() + outPos_, int(n > (1 << 30) ? 1 << 30 : n));
                if (r <= 0) {
                    const int e = SSL_get_error(ssl_, r);
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                        // outPos_ has not moved, so the next flush() offers the same bytes again,
                        // as OpenSSL requires for a retry.
                        wantWrite_ = true;
                        break;
                    }
                    why = sslError("TLS write");
                    return false;
                }
                w = r;
            } else {
                // Writing to a connection that the peer has closed would otherwise raise SIGPIPE
                // and by default end the process; this way it is an ordinary error.
                w = ::send(fd_, out_.data() + outPos_, n, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    why = std::strerror(errno);
                    return false;
                }
            }
            outPos_ += size_t(w);
        }
        if (outPos_ == out_.size()) {
            out_.clear();
            outPos_ = 0;
        } else if (outPos_ > (1 << 20)) {
            // Cutting the front moves all that is left, so it is done only after more than 1 MiB
            // has been written, not on every partial write.
            out_.erase(0, outPos_);
            outPos_ = 0;
        }
        return true;
    }

    // Reads what has arrived, then writes what waits.
    bool pump(std::string& why) {
        char buf[65536];
        // Reads until nothing more is there. With TLS this matters, as OpenSSL can hold decrypted
        // bytes for which poll reports nothing.
        for (;;) {
            ssize_t r;
            if (ssl_ != nullptr) {
                // Cleared so that a SSL_ERROR_SYSCALL with errno still 0 can be told apart as a
                // connection that ended without a TLS goodbye.
                errno = 0;
                const int n = SSL_read(ssl_, buf, sizeof buf);
                if (n <= 0) {
                    const int e = SSL_get_error(ssl_, n);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
                        why = "connection closed by the server";
                    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                        why = std::string("TLS read: ") + std::strerror(errno);
                    } else {
                        why = sslError("TLS read");
                    }
                    return false;
                }
                r = n;
            } else {
                r = ::recv(fd_, buf, sizeof buf, 0);
                if (r < 0) {
                    if (errno == EAGAIN || errno == EINTR) break;
                    why = std::strerror(errno);
                    return false;
                }
                if (r == 0) {
                    why = "connection closed by the server";
                    return false;
                }
            }
            in_.append(buf, size_t(r));
            // Keeps a fast server from filling memory. The largest frame, 1 MiB of data and a
            // short header, still fits well below this, so parse() can always finish the one it is
            // in.
            if (in_.size() > 2 * kMaxFrame) break;
        }
        return flush(why);
    }

    // Reads at most maxDigits digits and leaves pos on the first character not taken; false means
    // there was no digit. A tenth digit after nine stays unread and fails the caller's test for a
    // space. Nine digits fit 32 bits.
    static bool number(const std::string& s, size_t& pos, size_t maxDigits, uint64_t& out) {
        const size_t start = pos;
        out = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < maxDigits)
            out = out * 10 + uint64_t(s[pos++] - '0');
        return pos > start;
    }

    // Takes every whole frame from the input. openTxnr: the open offer awaiting its answer.
    bool parse(std::vector<Answer>& answers, std::string& why, uint32_t openTxnr) {
        // pos moves only past whole frames, while p runs ahead inside one. A frame that is still
        // incomplete is read again from its start at the next call.
        size_t pos = inPos_;
        for (;;) {
            size_t p = pos;
            uint64_t txnr = 0, len = 0;
            if (p == in_.size()) break;
            const size_t lineEnd = in_.find(' ', p);
            if (lineEnd == std::string::npos && in_.size() - p < 64) break;  // header incomplete
            if (!number(in_, p, 9, txnr) || p >= in_.size()) {
                if (p >= in_.size() && p - pos <= 9) break;
                why = "malformed RELP frame from the server";
                return false;
            }
            if (in_[p] != ' ') { why = "malformed RELP frame from the server"; return false; }
            const size_t cmdStart = ++p;
            while (p < in_.size() && p - cmdStart <= 32 && in_[p] >= 'a' && in_[p] <= 'z') ++p;
            if (p >= in_.size()) break;
            if (in_[p] != ' ' || p == cmdStart) { why = "malformed RELP frame from the server"; return false; }
            const std::string command = in_.substr(cmdStart, p - cmdStart);
            ++p;
            const size_t lenStart = p;
            if (!number(in_, p, 9, len)) {
                if (p >= in_.size()) break;
                why = "malformed RELP frame from the server";
                return false;
            }
            if (p >= in_.size()) break;
            // Tested before waiting for the data, so that a huge length is refused at once.
            if (len > kMaxFrame) { why = "RELP frame from the server too long"; return false; }
            if (len > 0) {
                if (in_[p] != ' ') { why = "malformed RELP frame from the server"; return false; }
                ++p;
            }
            (void)lenStart;
            // For "2 rsp 6 200 OK" and its newline, p is now at the first character of the data
            // and 7 bytes must be there: 6 of data and the trailer.
            if (in_.size() - p < len + 1) break;  // data and trailer still to come
            if (in_[p + len] != '\n') { why = "RELP frame without its trailer"; return false; }
            const std::string data = in_.substr(p, len);
            // Moved on before handle() runs, so a frame is not handled twice.
            pos = p + len + 1;
            if (!handle(uint32_t(txnr), command, data, answers, why, openTxnr)) {
                inPos_ = pos;
                return false;
            }
        }
        if (pos == in_.size()) {
            in_.clear();
            inPos_ = 0;
        } else {
            inPos_ = pos;
            if (inPos_ > 65536) {
                // As in flush(), the front is cut off only now and then, here after 64 KiB.
                in_.erase(0, inPos_);
                inPos_ = 0;
            }
        }
        return true;
    }

    // False ends the session in every case, including the expected end while closing. A message
    // the server refused is not such a case: it becomes an answer and the session goes on.
    bool handle(uint32_t txnr, const std::string& command, const std::string& data, std::vector<Answer>& answers,
                std::string& why, uint32_t openTxnr) {
        if (command == "serverclose") {
            why = "the server closed the session";
            return false;
        }
        if (command != "rsp") {
            why = "unexpected RELP command '" + command + "' from the server";
            return false;
        }
        // The code must stand alone: "200" and "200 OK" count as success, "2001" does not.
        const bool ok = data.compare(0, 3, "200") == 0 && (data.size() == 3 || data[3] == ' ' || data[3] == '\n');
        if (!opened_) {
            if (txnr != openTxnr) {
                why = "RELP answer before the session was open";
                return false;
            }
            if (!ok) {
                why = "the server refused the session: " + data.substr(0, data.find('\n'));
                return false;
            }
            // The status comes on the first line, so the offers follow a newline. The search for
            // syslog starts at the command list, as the word might occur earlier.
            if (data.find("\ncommands=") == std::string::npos ||
                data.find("syslog", data.find("\ncommands=")) == std::string::npos) {
                why = "the server does not take syslog messages";
                return false;
            }
            opened_ = true;
            return true;
        }
        // Comes before the lookup below, which lets unknown numbers pass while closing and would
        // hide the end.
        if (closing_ && data.empty()) {
            why = "closed";
            return false;
        }
        auto it = pending_.find(txnr);
        if (it == pending_.end()) {
            if (closing_) return true;
            why = "RELP answer for unknown transaction " + std::to_string(txnr);
            return false;
        }
        answers.push_back(Answer{it->second, ok, ok ? std::string() : data.substr(0, data.find('\n'))});
        // One answer for each message: a second one with the same number finds nothing and ends
        // the session as unknown.
        pending_.erase(it);
        return true;
    }

    // A session that broke: the next round starts after its server.
    void lose() {
        drop();
        // With three servers and a session lost on 2 the next round begins at 0; with one server
        // it is always 0.
        first_ = (inUse_ + 1) % servers_.size();
    }

    // Does nothing harmful when called twice. SSL_free leaves the descriptor open, as SSL_set_fd
    // does not hand over ownership, so it is closed separately.
    void drop() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        opened_ = closing_ = wantWrite_ = false;
        out_.clear();
        in_.clear();
        outPos_ = inPos_ = 0;
        // Must not outlive the session: numbers start at 1 again, and an old entry would tie a new
        // answer to the wrong record.
        pending_.clear();
        sentAt_.clear();
    }

    std::vector<std::pair<std::string, std::string>> servers_;
    size_t first_ = 0, inUse_ = 0;  // where the next round begins; the server of the session
    std::string host_, port_;       // the one in use
    bool tls_;
    TlsFiles files_;
    int connectMs_, answerMs_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool opened_ = false, closing_ = false, wantWrite_ = false, fatal_ = false;
    uint32_t txnr_ = 0;
    std::string out_, in_;
    // How far out_ is written and in_ is parsed; what lies before these positions is done with and
    // waits to be cut off.
    size_t outPos_ = 0, inPos_ = 0;
    std::unordered_map<uint32_t, uint32_t> pending_;  // transaction number -> record
    std::deque<std::pair<uint32_t, int64_t>> sentAt_;   // transaction numbers in the order sent, with when
};

}  // namespace

std::unique_ptr<Sink> makeRelpSink(const SinkUrl& url, const TlsFiles& tls, const SinkSettings& settings) {
    return std::make_unique<RelpSink>(url, tls, settings);
}

}  // namespace trelship
