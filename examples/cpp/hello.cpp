// Creates a small circular log, appends to it and prints what it holds.
#include <iostream>
#include <string>
#include <system_error>

#include "trel.hpp"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "hello.log";
    try {
        // Four lines of 40 characters: the fifth record overwrites the first.
        trel::Log log = trel::Log::create(path, trel::lines{4}, 40);
        for (int i = 1; i <= 5; ++i) log.append("hello, record " + std::to_string(i));

        // Another handle, read-only, as a second process would open it.
        trel::Log reader = trel::Log::open(path);
        std::cout << "records " << reader.first() << " to " << reader.last() << ":\n";
        for (const std::string& rec : reader.records()) std::cout << "  " << rec << '\n';

        // The error-code forms do not throw: record 0 is gone.
        std::error_code ec;
        std::string gone = reader.read(0, ec);
        std::cout << "record 0: " << ec.message() << '\n';
    } catch (const std::system_error& e) {
        std::cerr << "hello: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
