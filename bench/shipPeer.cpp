// The references trelship is measured against, and the bench's helpers:
//   nats-pub SERVER SUBJECT LOG W   publish the log's records as trelship would
//                                   (same JSON, same Nats-Msg-Id), W unacknowledged at most
//   relp-send HOST PORT LOG W       send the log's records as trelship's RFC 5424 frames
//                                   over plain RELP, W unanswered at most
//   nats-reset SERVER STREAM SUBJECT  delete and re-create the stream
//   write-timed LOG RATE SECONDS    append "t<microseconds>" records at RATE per second
//   nats-delays SERVER SUBJECT      median and 99th percentile of stored time - append time
//   nats-span SERVER STREAM         messages held, seconds from the first stored to the last
// The payloads are built before the clock starts; only the sending is timed.
#include <nats/nats.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jsonOut.h"
#include "shipCore.h"
#include "trel.h"

namespace {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

int64_t wallMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Records {
    std::vector<std::string> payloads;
    std::vector<std::string> ids;
};

Records load(const char* path, bool json) {
    Records out;
    TrelLog* log = trel_create();
    if (trel_open_file(log, path, 0) != TREL_OK) {
        std::fprintf(stderr, "shipPeer: %s: cannot open\n", path);
        std::exit(1);
    }
    std::string why;
    const std::string id = trelship::logIdentity(path, why);
    const std::string host = trelship::hostName();
    uint32_t first = 0;
    trel_first_abs_rec(log, &first);
    char* text = nullptr;
    for (uint32_t n = first; trel_read_abs_rec(log, n, &text) == TREL_OK; ++n) {
        treltools::Record r;
        treltools::parseRecord(n, text, std::strlen(text), r);
        out.payloads.push_back(trelship::payload(json ? trelship::SinkUrl::Nats : trelship::SinkUrl::Relp, r, host,
                                                 "trel@32473", id));
        std::free(text);
        out.ids.push_back(host + ":" + id + ":" + std::to_string(n));
    }
    trel_destroy(log);
    return out;
}

natsConnection* connectNats(const char* server, jsCtx** js, jsOptions* jo) {
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, server) != NATS_OK || natsConnection_JetStream(js, nc, jo) != NATS_OK) {
        std::fprintf(stderr, "shipPeer: cannot connect to %s\n", server);
        std::exit(1);
    }
    return nc;
}

struct Window {
    std::mutex mu;
    std::condition_variable cv;
    size_t inFlight = 0;
    size_t failed = 0;
};

void onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr*, void* closure) {
    auto* w = static_cast<Window*>(closure);
    std::lock_guard<std::mutex> g(w->mu);
    --w->inFlight;
    if (pa == nullptr) ++w->failed;
    w->cv.notify_one();
    natsMsg_Destroy(msg);
}

int natsPub(const char* server, const char* subject, const char* path, size_t window) {
    const Records r = load(path, true);
    Window w;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = int64_t(window) + 16;
    jo.PublishAsync.AckHandler = onAck;
    jo.PublishAsync.AckHandlerClosure = &w;
    jsCtx* js = nullptr;
    natsConnection* nc = connectNats(server, &js, &jo);
    const double start = now();
    for (size_t i = 0; i < r.payloads.size(); ++i) {
        {
            std::unique_lock<std::mutex> g(w.mu);
            w.cv.wait(g, [&] { return w.inFlight < window; });
            ++w.inFlight;
        }
        natsMsg* msg = nullptr;
        natsMsg_Create(&msg, subject, nullptr, r.payloads[i].data(), int(r.payloads[i].size()));
        natsMsgHeader_Set(msg, "Nats-Msg-Id", r.ids[i].c_str());
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 5000;
        if (js_PublishMsgAsync(js, &msg, &po) != NATS_OK) {
            std::lock_guard<std::mutex> g(w.mu);
            --w.inFlight;
            ++w.failed;
        }
        natsMsg_Destroy(msg);
    }
    {
        std::unique_lock<std::mutex> g(w.mu);
        w.cv.wait(g, [&] { return w.inFlight == 0; });
    }
    const double took = now() - start;
    std::printf("%zu %.6f %zu\n", r.payloads.size(), took, w.failed);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return w.failed == 0 ? 0 : 1;
}

int relpSend(const char* host, const char* port, const char* path, size_t window) {
    const Records r = load(path, false);
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, port, &hints, &res) != 0) return 1;
    const int fd = socket(res->ai_family, SOCK_STREAM, 0);
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        std::perror("shipPeer: connect");
        return 1;
    }
    freeaddrinfo(res);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reader thread counts the answers; the writer keeps at most `window` unanswered.
    std::atomic<size_t> answered{0};
    std::mutex mu;
    std::condition_variable cv;
    auto reader = [&](size_t want) {
        std::string in;
        char buf[65536];
        size_t got = 0;
        while (got < want) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) std::exit(1);
            in.append(buf, size_t(n));
            size_t at = 0;
            for (;;) {
                // TXNR SP rsp SP LEN [SP DATA] LF
                const size_t s1 = in.find(' ', at), s2 = s1 == std::string::npos ? s1 : in.find(' ', s1 + 1);
                if (s2 == std::string::npos) break;
                const size_t lenEnd = in.find_first_of(" \n", s2 + 1);
                if (lenEnd == std::string::npos) break;
                const size_t len = std::strtoul(in.c_str() + s2 + 1, nullptr, 10);
                const size_t end = lenEnd + (len > 0 ? 1 + len : 0);
                if (end >= in.size()) break;
                at = end + 1;
                ++got;
            }
            in.erase(0, at);
            {
                std::lock_guard<std::mutex> g(mu);
                answered = got;
            }
            cv.notify_one();
        }
    };
    const std::string offer = "relp_version=0\nrelp_software=bench,1,-\ncommands=syslog";
    std::string out = "1 open " + std::to_string(offer.size()) + " " + offer + "\n";
    if (write(fd, out.data(), out.size()) != ssize_t(out.size())) return 1;
    reader(1);
    answered = 0;
    const double start = now();
    std::thread answers(reader, r.payloads.size());
    size_t sent = 0;
    uint32_t txnr = 1;
    while (sent < r.payloads.size()) {
        {
            std::unique_lock<std::mutex> g(mu);
            cv.wait(g, [&] { return sent - answered < window; });
        }
        out.clear();
        const size_t room = window - (sent - answered);
        for (size_t k = 0; k < room && sent < r.payloads.size(); ++k) {
            const std::string& p = r.payloads[sent++];
            out += std::to_string(++txnr) + " syslog " + std::to_string(p.size()) + " " + p + "\n";
        }
        for (size_t at = 0; at < out.size();) {
            const ssize_t w = write(fd, out.data() + at, out.size() - at);
            if (w <= 0) return 1;
            at += size_t(w);
        }
    }
    answers.join();
    const double took = now() - start;
    std::printf("%zu %.6f 0\n", sent, took);
    close(fd);
    return 0;
}

int natsReset(const char* server, const char* stream, const char* subject) {
    jsCtx* js = nullptr;
    natsConnection* nc = connectNats(server, &js, nullptr);
    js_DeleteStream(js, stream, nullptr, nullptr);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = stream;
    const char* subjects[] = {subject};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Duplicates = int64_t(600) * 1000000000;
    jsStreamInfo* si = nullptr;
    const natsStatus s = js_AddStream(&si, js, &cfg, nullptr, nullptr);
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return s == NATS_OK ? 0 : 1;
}

int writeTimed(const char* path, int rate, int seconds) {
    TrelLog* log = trel_create();
    if (trel_open_file(log, path, 1) != TREL_OK) return 1;
    const double start = now();
    const int total = rate * seconds;
    for (int i = 0; i < total; ++i) {
        const double due = start + double(i) / rate;
        while (now() < due) usleep(200);
        const std::string text = "t" + std::to_string(wallMicros());
        while (trel_write_rec(log, text.c_str()) == TREL_ERR_LOCK) {
        }
    }
    trel_destroy(log);
    return 0;
}

int natsDelays(const char* server, const char* subject) {
    jsCtx* js = nullptr;
    natsConnection* nc = connectNats(server, &js, nullptr);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Config.AckPolicy = js_AckNone;
    natsSubscription* sub = nullptr;
    if (js_PullSubscribe(&sub, js, subject, nullptr, nullptr, &so, nullptr) != NATS_OK) return 1;
    std::vector<double> delays;
    for (;;) {
        natsMsgList list = {};
        if (natsSubscription_Fetch(&list, sub, 1000, 1000, nullptr) != NATS_OK) break;
        for (int i = 0; i < list.Count; ++i) {
            jsMsgMetaData* md = nullptr;
            const std::string data(natsMsg_GetData(list.Msgs[i]), size_t(natsMsg_GetDataLength(list.Msgs[i])));
            const size_t at = data.find("\"message\":\"t");
            if (at != std::string::npos && natsMsg_GetMetaData(&md, list.Msgs[i]) == NATS_OK) {
                const double appended = std::strtod(data.c_str() + at + 12, nullptr) * 1e-6;
                delays.push_back(double(md->Timestamp) * 1e-9 - appended);
                jsMsgMetaData_Destroy(md);
            }
        }
        natsMsgList_Destroy(&list);
    }
    natsSubscription_Destroy(sub);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    if (delays.empty()) return 1;
    std::sort(delays.begin(), delays.end());
    std::printf("%zu %.6f %.6f\n", delays.size(), delays[delays.size() / 2], delays[delays.size() * 99 / 100]);
    return 0;
}

// The stream's own view of a run: how many messages it holds and the time
// between storing the first and the last, the same measure for any sender.
int natsSpan(const char* server, const char* stream) {
    jsCtx* js = nullptr;
    natsConnection* nc = connectNats(server, &js, nullptr);
    jsStreamInfo* si = nullptr;
    const natsStatus s = js_GetStreamInfo(&si, js, stream, nullptr, nullptr);
    if (s == NATS_OK)
        std::printf("%llu %.6f\n", static_cast<unsigned long long>(si->State.Msgs),
                    double(si->State.LastTime - si->State.FirstTime) * 1e-9);
    if (s == NATS_OK && std::getenv("SPAN_TIMES"))
        std::fprintf(stderr, "%.6f %.6f\n", double(si->State.FirstTime) * 1e-9, double(si->State.LastTime) * 1e-9);
    jsStreamInfo_Destroy(si);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return s == NATS_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "nats-pub" && argc == 6) return natsPub(argv[2], argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));
    if (mode == "relp-send" && argc == 6) return relpSend(argv[2], argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));
    if (mode == "nats-reset" && argc == 5) return natsReset(argv[2], argv[3], argv[4]);
    if (mode == "write-timed" && argc == 5) return writeTimed(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "nats-delays" && argc == 4) return natsDelays(argv[2], argv[3]);
    if (mode == "nats-span" && argc == 4) return natsSpan(argv[2], argv[3]);
    std::fprintf(stderr, "usage: shipPeer nats-pub|relp-send|nats-reset|write-timed|nats-delays ...\n");
    return 2;
}
