// Runs the built commands as child processes and collects what they print.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace trel_tools_test {

struct Result {
    int status = -1;  // exit status, 128 + signal when killed, -1 on timeout
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;        // standard input, then end of file
    int timeoutMs = 20000;    // the child is killed after this
    bool unprivileged = false;  // run as user and group 65534 when root
    std::vector<std::string> env;  // NAME=value settings added for the child
    std::vector<int> closed;       // standard descriptors the child starts without
    std::string outFile;           // standard output goes to this file (/dev/full) instead
};

Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A command left running, its standard output and error read as they come.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Reads until standard output (or error) holds `text`, at most ms.
    bool waitForOut(const std::string& text, int ms);
    bool waitForErr(const std::string& text, int ms);
    void signal(int sig);
    // Sends sig, waits at most ms for the exit and gives its status (-1 if none).
    int stop(int sig, int ms);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(int ms);
    bool waitFor(const std::string& text, int ms, bool inOut);

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    bool reaped_ = false;
};

// The built commands.
inline const std::string kCreate = TRELCREATE_PATH;
inline const std::string kWrite = TRELWRITE_PATH;
inline const std::string kTail = TRELTAIL_PATH;
inline const std::string kInfo = TRELINFO_PATH;
inline const std::string kDump = TRELDUMP_PATH;

// A fresh text log made with trelcreate; false when that failed.
bool makeLog(const std::string& path, unsigned lines, unsigned width);
// Records 0 .. count-1 with texts "<prefix><n>", appended with trelwrite.
bool appendNumbered(const std::string& path, unsigned first, unsigned count, const std::string& prefix = "r");
// The lines "<prefix><n>\n" for n in [first, first + count).
std::string numbered(unsigned first, unsigned count, const std::string& prefix = "r");

}  // namespace trel_tools_test
