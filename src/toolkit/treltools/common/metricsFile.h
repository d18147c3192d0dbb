// Counters for the node exporter's textfile collector: Prometheus text format,
// written beside the file and renamed over it so that a scrape never reads
// half of one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace treltools {

class Metrics {
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;
    // One family: its HELP and TYPE lines, once, then its samples.
    void family(const std::string& name, const std::string& type, const std::string& help);
    void sample(const std::string& name, const Labels& labels, double value);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Replaces path with text atomically (mode 0644 less the umask); false with the reason.
bool writeMetricsFile(const std::string& path, const std::string& text, std::string& why);

}  // namespace treltools
