// Logs through spdlog into a trel log, which other processes may share, then
// prints what the log holds.
#include <iostream>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "trel.hpp"
#include "trel/spdlog_sink.hpp"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "hello-spdlog.log";
    try {
        (void)trel::Log::create(path, trel::lines{100}, 80);
        auto sink = std::make_shared<trel::spdlog_sink_mt>(path);
        spdlog::logger logger("hello", sink);
        logger.info("service started");
        logger.warn("disk {}% full", 91);

        trel::Log reader = trel::Log::open(path);
        for (const std::string& rec : reader.records()) {
            const auto m = trel::parse(rec);
            if (m) std::cout << m->tag << " severity " << m->severity() << ": " << m->text << '\n';
        }
    } catch (const std::exception& e) {
        std::cerr << "hello-spdlog: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
