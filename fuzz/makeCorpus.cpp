// Writes the seed corpora: logs made by the library's own writer (text, and
// binary through the writer's append path) and by the tests' byte builders.
//   fuzz_make_corpus DIR   fills DIR/open_read and DIR/append
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trel.h"

using namespace trel_test;

namespace {

std::string gOut;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
    writeFile(gOut + "/" + target + "/" + name, bytes);
}

// A text log made by the library: lines of `chars`, the given records.
std::string textLogOf(const TempDir& dir, uint32_t lines, uint16_t chars, const std::vector<std::string>& recs) {
    const std::string path = dir.path("t");
    TrelLog* log = trel_create();
    if (trel_new_file_nl(log, path.c_str(), lines, chars) != TREL_OK) std::exit(1);
    for (const std::string& r : recs)
        if (trel_write_rec(log, r.c_str()) != TREL_OK) std::exit(1);
    trel_destroy(log);
    return readFile(path);
}

// A binary log: empty lines from the byte builder, records from the writer.
std::string binaryLogOf(const TempDir& dir, uint32_t lines, uint16_t L, const std::vector<std::string>& recs) {
    const std::string path = dir.path("b");
    writeFile(path, binaryLog(L, std::vector<FixtureLine>(lines, emptyLine())));
    TrelLog* log = trel_create();
    if (trel_open_file(log, path.c_str(), 1) != TREL_OK) std::exit(1);
    for (const std::string& r : recs)
        if (trel_write_rec(log, r.c_str()) != TREL_OK) std::exit(1);
    trel_destroy(log);
    return readFile(path);
}

std::vector<std::string> numbered(int count, size_t width) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string r = "record " + std::to_string(i) + " ";
        r.resize(width + size_t(i % 3) * width, char('a' + i % 26));
        out.push_back(r);
    }
    return out;
}

// The append target's input: the texts, then the file.
std::string appendInput(const std::vector<std::string>& texts, const std::string& file) {
    std::string in(1, char(texts.size()));
    for (const std::string& t : texts) {
        in.push_back(char(t.size()));
        in += t;
    }
    return in + file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    gOut = argv[1];
    mkdir((gOut + "/open_read").c_str(), 0777);
    mkdir((gOut + "/append").c_str(), 0777);
    TempDir dir;

    const std::string textEmpty = textLogOf(dir, 6, 20, {});
    const std::string textFew = textLogOf(dir, 10, 24, {"alpha", "a record of more than one line of text", "gamma"});
    const std::string textWrapped = textLogOf(dir, 12, 20, numbered(30, 14));
    const std::string textNarrow = textLogOf(dir, 16, 4, {"ab", "abcdefghij", "xyz", "0123456789abcdef"});
    const std::string binFew = binaryLogOf(dir, 8, 32, {"one", "a binary record over two lines of data", "three"});
    const std::string binWrapped = binaryLogOf(dir, 10, 24, numbered(25, 12));
    // Numbers about to wrap past 2^32, and a line that claims more than the
    // record holds: what the writer never makes, from the byte builder.
    const std::string nearWrap = textLog(40, {lastLine(0xfffffffeu, "before"), contLine(0xffffffffu, 30, "wraps-"),
                                              lastLine(0xffffffffu, "the-number"), lastLine(0, "after"),
                                              emptyLine()});
    const std::string binaryOddTail =
        binaryLog(20, {lastLine(7, "x"), contLine(8, 200, "claims-more"), lastLine(9, "z")}, 5);

    put("open_read", "text-empty.log", textEmpty);
    put("open_read", "text-few.log", textFew);
    put("open_read", "text-wrapped.log", textWrapped);
    put("open_read", "text-narrow.log", textNarrow);
    put("open_read", "binary-few.log", binFew);
    put("open_read", "binary-wrapped.log", binWrapped);
    put("open_read", "text-number-wrap.log", nearWrap);
    put("open_read", "binary-long-claim.log", binaryOddTail);

    put("append", "text-empty", appendInput({"first", "second\nthird"}, textEmpty));
    put("append", "text-wrapped", appendInput({"a record that needs three lines here", "x"}, textWrapped));
    put("append", "text-narrow", appendInput({"abcdefghijklmnop", "q"}, textNarrow));
    put("append", "binary-few", appendInput({"four", "five\n\nsix"}, binFew));
    put("append", "binary-wrapped", appendInput({"a binary record over lines", "", "z"}, binWrapped));
    put("append", "text-number-wrap", appendInput({"next"}, nearWrap));
    return 0;
}
