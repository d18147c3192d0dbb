// Any bytes as a log file: opened through both back-ends, searched, every
// record read, a few relative reads. Both back-ends serve the same bytes, so
// they must give the same results and records.
#include <cstdint>

#include "fuzzSupport.h"

namespace {

fuzz::Outcome run(const std::string& path, int mode) {
    fuzz::Outcome o;
    TrelLog* log = trel_create();
    trel_setAccessMode(log, mode);
    const int r = trel_open_file(log, path.c_str(), 0);
    o.results.push_back(r);
    if (r == TREL_OK) fuzz::explore(log, o);
    trel_destroy(log);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file;
    file.assign(data, size);
    const fuzz::Outcome byStream = run(file.path(), TREL_ACCESS_FILE);
    const fuzz::Outcome byMap = run(file.path(), TREL_ACCESS_MMAP);
    if (!(byStream == byMap)) fuzz::finding("the back-ends disagree");
    if (file.bytes().size() != size) fuzz::finding("reading changed the file");
    return 0;
}
