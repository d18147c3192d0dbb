/*
 * Builds metrics text in memory and swaps it into place on disk. A Metrics object appends to one
 * string in call order, so family has to be called before the samples of its name;
 * writeMetricsFile then takes the finished string as plain bytes.
 */
#include "metricsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace treltools {

void Metrics::family(const std::string& name, const std::string& type, const std::string& help) {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Metrics::sample(const std::string& name, const Labels& labels, double value) {
    text_ += name;
    if (!labels.empty()) {
        text_ += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) text_ += ',';
            text_ += labels[i].first + "=\"";
            for (char c : labels[i].second) {
                if (c == '\\' || c == '"') {
                    text_ += '\\';
                    text_ += c;
                } else if (c == '\n') {
                    text_ += "\\n";
                } else {
                    text_ += c;
                }
            }
            text_ += '"';
        }
        text_ += '}';
    }
    char buf[64];
    // Whole values below 1e15 print in full: %.6g alone would turn 12345678 into 1.23457e+07.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(buf, sizeof buf, " %.0f\n", value);
    else
        std::snprintf(buf, sizeof buf, " %.6g\n", value);
    text_ += buf;
}

bool writeMetricsFile(const std::string& path, const std::string& text, std::string& why) {
    // Made beside the target so that rename stays within one filesystem, which it cannot cross.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // umask can only be read by setting it, so it is put back at once. mkostemp makes the file
    // 0600, hence the fchmod.
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0644 & ~mask) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = (close(fd) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    why = std::strerror(errno);
    unlink(tmp.c_str());
    return false;
}

}  // namespace treltools
