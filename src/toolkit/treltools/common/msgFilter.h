// What readers of message records share: one record's fields, the filter of
// treltail's -p, -t, -g, -S and -U, and the TIME and priority syntax.
#pragma once

#include <getopt.h>
#include <regex.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolClock.h"
#include "trel.h"

namespace treltools {

// One record as a reader sees it: its number, its text without the final
// newline, and its fields when it is a message record.
struct Record {
    uint32_t rec = 0;
    std::string_view text;  // the whole record
    bool isMsg = false;
    TrelMsg msg{};          // for a plain record: pText/iTextLength = text

    std::string_view message() const { return {msg.pText, msg.iTextLength}; }
    std::string_view tag() const { return {msg.pTag, msg.iTagLength}; }
    // The stored time text ("2026-12-23T17:00:00.123456Z"); empty if plain.
    std::string_view timeText() const { return isMsg ? text.substr(0, 27) : std::string_view(); }
};

// Fills r from a record's bytes (a final newline is dropped).
void parseRecord(uint32_t rec, const char* bytes, size_t length, Record& r);

// TIME: RFC 3339 ("2026-12-23T17:00:00Z", a fraction and an offset allowed),
// "YYYY-MM-DD[ HH:MM[:SS]]" in local time (a 'T' for the space too),
// "HH:MM[:SS]" (that time today, local),
// relative to now ("-30s", "-10m", "-2h", "-1d", also with '+'), "today",
// "yesterday", "now". False with a reason otherwise.
bool parseTime(const char* text, int64_t now, int64_t& micros, std::string& why);

// RANGE: a severity (name or 0-7) meaning it and every more severe one, or
// "A..B" in either order. Gives the most and least severe numbers.
bool parseSeverityRange(const char* text, int& mostSevere, int& leastSevere, std::string& why);
// A severity or facility by name or number; -1 if unknown.
int severityNumber(std::string_view text);
int facilityNumber(std::string_view text);
// "FACILITY.SEVERITY", "SEVERITY" (facility user) or a number 0-191; -1 if bad.
int parsePriority(const char* text);

class Filter {
public:
    Filter() = default;
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    void setSeverities(int mostSevere, int leastSevere) {
        severityMin_ = mostSevere;
        severityMax_ = leastSevere;
        havePriority_ = true;
    }
    void addTag(std::string tag) { tags_.push_back(std::move(tag)); }
    // POSIX extended regular expression; false with the reason on error.
    bool setGrep(const char* pattern, bool ignoreCase, std::string& why);
    void setSince(int64_t micros) {
        since_ = micros;
        haveSince_ = true;
    }
    void setUntil(int64_t micros) {
        until_ = micros;
        haveUntil_ = true;
    }

    bool active() const { return havePriority_ || !tags_.empty() || haveGrep_ || haveSince_ || haveUntil_; }
    bool hasSince() const { return haveSince_; }
    int64_t since() const { return since_; }
    bool hasUntil() const { return haveUntil_; }

    // A filter on a field leaves out the plain records, which have none.
    bool passes(const Record& r) const;
    // False when the whole record cannot pass: -g's pattern needs a literal
    // text that the record does not hold. Cheaper than parsing it.
    bool mayPass(std::string_view record) const {
        return !haveGrep_ || contains(record, literal_);
    }
    // A message record stamped after --until: readers stop there.
    bool pastUntil(const Record& r) const { return haveUntil_ && r.isMsg && r.msg.iTimeMicros > until_; }

private:
    bool contains(std::string_view text, const std::string& literal) const;

    bool havePriority_ = false;
    int severityMin_ = 0, severityMax_ = 7;
    std::vector<std::string> tags_;
    bool haveGrep_ = false;
    regex_t regex_{};
    bool ignoreCase_ = false;
    std::string literal_;       // every match holds it (empty: none known)
    std::unique_ptr<std::boyer_moore_horspool_searcher<std::string::const_iterator>> searcher_;
    bool literalOnly_ = false;  // the pattern is that literal and nothing else
    bool haveSince_ = false, haveUntil_ = false;
    int64_t since_ = 0, until_ = 0;
};

// Whether -g's pattern holds a capital letter (escaped letters are classes,
// not capitals): without one it matches regardless of case.
bool patternHasCapitals(const char* pattern);

// The filter options of every reader: -p/--priority, -t/--tag/--identifier,
// -g/--grep, --ignore-case (-i), --case-sensitive, -S/--since, -U/--until.
// Their short letters for getopt, to put in a reader's own string.
inline constexpr char kFilterShortOptions[] = "p:t:g:iS:U:";
inline constexpr int kCaseSensitiveOption = 1900;  // long only
// A reader's own long options followed by the filter's and the terminator.
std::vector<struct option> withFilterOptions(std::initializer_list<struct option> own);

// Parses the filter options into one Filter, with the same complaints in
// every reader. -g is case-insensitive when its pattern has no capitals,
// unless --case-sensitive; --ignore-case makes it so whatever the pattern.
class FilterOptions {
public:
    FilterOptions(Filter& filter, int64_t now) : filter_(filter), now_(now) {}
    // Whether getopt's answer `option` is a filter option.
    static bool owns(int option) {
        return option == 'p' || option == 't' || option == 'g' || option == 'i' || option == 'S' ||
               option == 'U' || option == kCaseSensitiveOption;
    }
    // Takes one with its value; false with the complaint for a bad value.
    bool take(int option, const char* arg, std::string& why);
    // After the last option: checks how they combine and compiles -g's
    // pattern; false with the complaint.
    bool finish(std::string& why);

private:
    Filter& filter_;
    int64_t now_;
    const char* pattern_ = nullptr;
    bool ignoreCase_ = false, caseSensitive_ = false;
};

}  // namespace treltools
