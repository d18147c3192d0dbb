// Does a three-node JetStream cluster keep every message it acknowledged when
// its stream leader is killed, started again and, soon after that start, the
// new leader is frozen for a while? A plain publisher, no trelship: what it
// finds is the server's. Not a ctest test: it takes minutes and, against
// nats-server 2.9.10, fails. Exit 1 when an acknowledged message is missing.
// A negative MAX_FREEZE_DELAY_MS kills the leader alone, freezing nothing.
//
//   trel_jetstream_ack_loss [ROUNDS [SEED [MAX_FREEZE_DELAY_MS]]]
#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "serverSupport.h"

using namespace ship_test;

namespace {

// Guards gAcked: onAck writes it from a thread of the client library while main and the publisher
// run, and main reads it at the end.
std::mutex gMu;
std::map<uint64_t, uint64_t> gAcked;  // message number -> the sequence its acknowledgement named

// Runs once a publish is settled, by an acknowledgement or an error, and records only the former;
// a refused or timed-out message leaves no entry. The callback owns msg, so it is destroyed on
// both paths.
void onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void*) {
    const char* id = nullptr;
    if (pa != nullptr && pae == nullptr && natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK) {
        std::lock_guard<std::mutex> g(gMu);
        // The id is "m" and the number, so id + 1 steps over the letter: "m1207" is filed under
        // 1207.
        gAcked[std::strtoull(id + 1, nullptr, 10)] = pa->Sequence;
    }
    natsMsg_Destroy(msg);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The stream leader's index (its name is nI), or -1.
int leaderOf(jsCtx* js) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = 2000;
    jsStreamInfo* si = nullptr;
    if (js_GetStreamInfo(&si, js, "ACKLOSS", &o, nullptr) != NATS_OK) return -1;
    // The leader's name can be absent while an election runs. "n2" gives '2' - '0' = 2.
    const int l = si->Cluster != nullptr && si->Cluster->Leader != nullptr && si->Cluster->Leader[0] == 'n'
                      ? si->Cluster->Leader[1] - '0'
                      : -1;
    jsStreamInfo_Destroy(si);
    // Callers index nodes[] with the result, so a number outside 0 to 2 becomes -1.
    return l >= 0 && l < 3 ? l : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::mt19937 rng(argc > 2 ? unsigned(std::atoi(argv[2])) : 1u);
    const int delayMax = argc > 3 ? std::atoi(argv[3]) : 1500;
    const std::string server = findFile({"/usr/sbin/nats-server", "/usr/bin/nats-server"});
    if (server.empty()) {
        std::fprintf(stderr, "nats-server is not installed\n");
        return 2;
    }
    trel_test::TempDir dir;
    int client[3], route[3];
    // All ports are picked before the first start, since each node's command line names the route
    // ports of the other two and a restarted node must come back on its own.
    for (int i = 0; i < 3; ++i) client[i] = freePort(), route[i] = freePort();
    std::unique_ptr<Process> nodes[3];
    // Starts node i, or starts it again with the same name, ports and storage directory, so it
    // comes back with what it had on disk. The old Process is replaced here and must have been
    // waited for first. For i = 1 the routes name nodes 0 and 2.
    const auto start = [&](int i) {
        std::string routes;
        for (int j = 0; j < 3; ++j)
            if (j != i) routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(route[j]);
        const std::string name = "n" + std::to_string(i);
        nodes[i] = std::make_unique<Process>();
        return nodes[i]->start({server, "-js", "-a", "127.0.0.1", "-p", std::to_string(client[i]), "--server_name", name,
                                "--cluster_name", "ackloss", "--cluster", "nats://127.0.0.1:" + std::to_string(route[i]),
                                "--routes", routes, "-sd", dir.path(name)},
                               dir.path(name + ".err"));
    };
    for (int i = 0; i < 3; ++i)
        if (!start(i) || !waitForPort(client[i], 30000, nodes[i].get())) return 2;

    std::string urls[3];
    const char* list[3];
    for (int i = 0; i < 3; ++i) {
        urls[i] = "nats://127.0.0.1:" + std::to_string(client[i]);
        list[i] = urls[i].c_str();
    }
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetServers(o, list, 3);
    natsOptions_SetMaxReconnect(o, -1);
    natsOptions_SetReconnectWait(o, 100);
    // A frozen server keeps its connection open, so only unanswered pings show that it is gone. At
    // one a second with two allowed outstanding, the client moves on within the 6 s freeze.
    natsOptions_SetPingInterval(o, 1000);
    natsOptions_SetMaxPingsOut(o, 2);
    natsConnection* nc = nullptr;
    if (natsConnection_Connect(&nc, o) != NATS_OK) return 2;
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.PublishAsync.MaxPending = 500;
    jo.PublishAsync.AckHandler = onAck;
    jo.PublishAsync.StallWait = 50;
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, nc, &jo) != NATS_OK) return 2;
    // The cluster elects its meta leader first; until then no stream can be made.
    const bool made = waitUntil(60000, [&] {
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        cfg.Name = "ACKLOSS";
        const char* subjects[] = {"ackloss.>"};
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        // With three copies two nodes are a majority, so the stream can go on while one is dead or
        // frozen.
        cfg.Replicas = 3;
        cfg.Storage = js_FileStorage;
        jsStreamInfo* si = nullptr;
        const natsStatus s = js_AddStream(&si, js, &cfg, nullptr, nullptr);
        jsStreamInfo_Destroy(si);
        return s == NATS_OK;
    });
    if (!made) return 2;

    // A few thousand messages a second, each under an id of its own; what is
    // refused or not answered in time is simply not counted as acknowledged.
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        const std::string payload(200, 'x');
        for (uint64_t n = 0; !stop; ++n) {
            natsMsg* m = nullptr;
            natsMsg_Create(&m, "ackloss.x", nullptr, payload.data(), int(payload.size()));
            natsMsgHeader_Set(m, "Nats-Msg-Id", ("m" + std::to_string(n)).c_str());
            jsPubOptions po;
            jsPubOptions_Init(&po);
            po.MaxWait = 5000;
            // A successful call takes the message over and sets m to null, which makes the destroy
            // below a no-op; after a failed call m is still ours and is freed there.
            js_PublishMsgAsync(js, &m, &po);
            natsMsg_Destroy(m);
            if (n % 4 == 0) sleepMs(1);
        }
    });
    sleepMs(2000);
    for (int r = 0; r < rounds; ++r) {
        int a = -1;
        waitUntil(10000, [&] { return (a = leaderOf(js)) >= 0; });
        if (a < 0) continue;
        nodes[a]->kill(SIGKILL);
        // The dead process must be gone and its ports released before start() uses them again.
        nodes[a]->wait(30000);
        sleepMs(2000 + int(rng() % 2000));
        if (!start(a)) break;
        if (delayMax < 0) {  // the leader kill alone
            std::printf("round %d: n%d killed and started again\n", r, a);
            sleepMs(9000);
            continue;
        }
        // delayMax is not negative here, and the + 1 makes it reachable: 1500 gives 0 to 1500 ms,
        // 0 gives no delay.
        const int delay = int(rng() % unsigned(delayMax + 1));
        sleepMs(delay);
        int b = -1;
        // b keeps the last answer, so after a timeout it is -1 or still a, and the round ends
        // without a freeze.
        waitUntil(5000, [&] { return (b = leaderOf(js)) >= 0 && b != a; });
        if (b < 0 || b == a) {
            std::printf("round %d: n%d killed and started again; no other leader %d ms later\n", r, a, delay);
            continue;
        }
        std::printf("round %d: n%d killed and started again; %d ms later leader n%d frozen for 6 s\n", r, a, delay, b);
        // Unlike SIGKILL, SIGSTOP leaves the process its memory and sockets: the others see
        // silence, and after SIGCONT it goes on from the state it had.
        nodes[b]->kill(SIGSTOP);
        sleepMs(6000);
        nodes[b]->kill(SIGCONT);
        sleepMs(3000);
    }
    stop = true;
    // The publisher has to be finished first, or new messages would keep joining those
    // js_PublishAsyncComplete waits for.
    publisher.join();
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = 30000;
    js_PublishAsyncComplete(js, &po);
    sleepMs(3000);

    // Every message the stream holds, by its id.
    jsOptions api;
    jsOptions_Init(&api);
    api.Wait = 5000;
    jsStreamInfo* si = nullptr;
    if (!waitUntil(30000, [&] { return js_GetStreamInfo(&si, js, "ACKLOSS", &api, nullptr) == NATS_OK; })) return 2;
    const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
    std::map<uint64_t, uint64_t> stored;
    size_t unreadable = 0;
    for (uint64_t seq = first; seq <= last; ++seq) {
        natsMsg* m = nullptr;
        natsStatus s = NATS_ERR;
        // Other errors are retried for up to 30 s. NATS_NOT_FOUND is a final answer: the sequence
        // holds no message, which alone is no failure, as only the ids in gAcked are looked for.
        waitUntil(30000, [&] {
            s = js_GetMsg(&m, js, "ACKLOSS", seq, &api, nullptr);
            return s == NATS_OK || s == NATS_NOT_FOUND;
        });
        if (s != NATS_OK) {
            unreadable += s != NATS_NOT_FOUND;
            continue;
        }
        const char* id = nullptr;
        if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr)
            stored[std::strtoull(id + 1, nullptr, 10)] = seq;
        natsMsg_Destroy(m);
    }
    size_t missing = 0, moved = 0;
    std::lock_guard<std::mutex> g(gMu);
    for (const auto& [n, seq] : gAcked) {
        const auto it = stored.find(n);
        if (it == stored.end()) {
            if (++missing <= 5)
                std::printf("m%llu was acknowledged at sequence %llu and is nowhere in the stream\n",
                            (unsigned long long)n, (unsigned long long)seq);
        } else {
            moved += it->second != seq;
        }
    }
    std::printf("%zu acknowledged, %zu of them missing, %zu stored at another sequence than acknowledged; "
                "the stream holds %zu (%zu unreadable)\n",
                gAcked.size(), missing, moved, stored.size(), unreadable);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(o);
    // A message that could not be read might be one of the acknowledged ones, so it fails the run
    // as well.
    return missing > 0 || unreadable > 0 ? 1 : 0;
}
