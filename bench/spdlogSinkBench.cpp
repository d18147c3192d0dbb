// The spdlog sink's figures (bindings_bench.py runs it):
//   trelbench_spdlog append DIR RECORDS ROUNDS
//     nanoseconds per record, medians over ROUNDS rounds that alternate in a
//     random order: spdlog with the trel sink, with basic_file_sink_mt and a
//     flush after every record, with a null sink (spdlog's own cost), and
//     trel_write_msg alone (the sink's own append).
//   trelbench_spdlog procs LOG PROCS THREADS COUNT
//     PROCS processes of THREADS threads log COUNT records each through one
//     sink per process into LOG; prints the lost, torn and out-of-order
//     records and the records per second.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "trel.hpp"
#include "trel/spdlog_sink.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 80 bytes of payload, as the other append figures use.
std::string payload(int who, int seq) {
    std::string s = std::to_string(who) + " " + std::to_string(seq) + " ";
    s.resize(80, char('a' + (who + seq) % 26));
    return s;
}

double perRecord(Clock::time_point start, int records) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / records;
}

int append(const std::string& dir, int records, int rounds) {
    const std::string trelPath = dir + "/sink.trel", filePath = dir + "/basic.log";
    // Big enough that a round does not wrap more than once; full before timing.
    const uint32_t lines = uint32_t(records) * 2;
    (void)trel::Log::create(trelPath, trel::lines{lines}, 120);
    auto trelLogger = std::make_shared<spdlog::logger>("bench", std::make_shared<trel::spdlog_sink_mt>(trelPath));
    auto fileLogger = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(filePath, true));
    auto nullLogger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    for (auto* l : {trelLogger.get(), fileLogger.get(), nullLogger.get()}) {
        l->flush_on(spdlog::level::trace);
        l->set_pattern("%+");  // the default pattern: time, name, level, text
    }
    trel::Log direct = trel::Log::open(trelPath, trel::access::read_write);
    const std::string text = payload(1, 2);
    for (int i = 0; i < int(lines); ++i) trelLogger->info("{}", text);

    std::map<std::string, std::vector<double>> times;
    const std::vector<std::string> names = {"spdlog + trel sink", "spdlog + basic_file_sink_mt, flush each",
                                            "spdlog + null sink", "trel_write_msg"};
    std::mt19937 rng(42);
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::string> order = names;
        std::shuffle(order.begin(), order.end(), rng);
        for (const std::string& name : order) {
            const auto start = Clock::now();
            if (name == names[3]) {
                for (int i = 0; i < records; ++i)
                    if (trel_write_msg(direct.native_handle(), 14, "bench", text.c_str()) != TREL_OK) return 1;
            } else {
                spdlog::logger& l = name == names[0] ? *trelLogger : name == names[1] ? *fileLogger : *nullLogger;
                for (int i = 0; i < records; ++i) l.info("{}", text);
            }
            times[name].push_back(perRecord(start, records));
        }
    }
    for (const std::string& name : names) {
        std::vector<double>& t = times[name];
        std::sort(t.begin(), t.end());
        std::printf("%s\t%.1f\n", name.c_str(), t[t.size() / 2]);
    }
    return 0;
}

int procs(const std::string& path, int nProcs, int nThreads, int count) {
    (void)trel::Log::create(path, trel::lines{uint32_t(nProcs * nThreads * count * 2)}, 120);
    int go[2];
    if (pipe(go) != 0) return 1;
    std::vector<pid_t> children;
    for (int p = 0; p < nProcs; ++p) {
        const pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            close(go[1]);
            auto sink = std::make_shared<trel::spdlog_sink_mt>(path);
            char c;
            if (read(go[0], &c, 1) != 0) _exit(3);
            std::vector<std::thread> threads;
            for (int t = 0; t < nThreads; ++t)
                threads.emplace_back([&, t] {
                    const int who = p * nThreads + t;
                    spdlog::logger logger("w" + std::to_string(who), sink);
                    for (int seq = 0; seq < count; ++seq) logger.info("{}", payload(who, seq));
                });
            for (auto& th : threads) th.join();
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    const auto start = Clock::now();
    close(go[1]);
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::map<int, int> next;  // writer -> the sequence number expected next
    long torn = 0, disorder = 0, seen = 0;
    trel::Log log = trel::Log::open(path);
    for (const std::string& rec : log.records()) {
        const auto m = trel::parse(rec);
        int who = -1, seq = -1;
        if (!m || std::sscanf(std::string(m->text).c_str(), "%d %d", &who, &seq) != 2 || who < 0 ||
            who >= nProcs * nThreads || m->text != payload(who, seq) || m->tag != "w" + std::to_string(who)) {
            ++torn;
            continue;
        }
        if (seq != next[who]) ++disorder;
        next[who] = seq + 1;
        ++seen;
    }
    const long lost = long(nProcs) * nThreads * count - seen;
    std::printf("lost\t%ld\ntorn\t%ld\nout_of_order\t%ld\nfailed_processes\t%d\nrecords_per_s\t%.0f\n", lost, torn,
                disorder, failed, double(seen) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "append" && argc == 5) return append(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "procs" && argc == 6)
        return procs(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    std::fprintf(stderr, "usage: trelbench_spdlog append DIR RECORDS ROUNDS | procs LOG PROCS THREADS COUNT\n");
    return 2;
}
