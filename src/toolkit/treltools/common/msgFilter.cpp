/*
 * Turns raw log bytes and command-line words into the values that decide which records a reader
 * shows. FilterOptions::take receives the options one by one and hands parsed severities, tags and
 * times to a Filter, but keeps the grep pattern back; finish must run after the last option, since
 * it settles case folding and compiles the pattern. parseRecord then fills a Record for
 * Filter::passes to test. Times are microseconds since the epoch throughout, and the parsers
 * report failure by false or -1, those that take `why` leaving the reason there.
 */
#include "msgFilter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "trelMsg.h"

namespace treltools {

namespace {

constexpr int64_t kMicros = 1000000;

// Reads exactly `count` digits. p and out change only on success, and a terminating NUL is no
// digit, so a short string stops the loop before anything past its end is read.
bool digitsAt(const char*& p, int count, int& out) {
    int v = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    p += count;
    out = v;
    return true;
}

// Local midnight `daysBack` days before the day of `now`.
bool localMidnight(int64_t now, int daysBack, int64_t& micros) {
    time_t secs = time_t(now / kMicros);
    struct tm tm;
    if (localtime_r(&secs, &tm) == nullptr) return false;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // mktime normalises a day of 0 or less: one day back from 1 March is day 0, which becomes the
    // last day of February. Counting calendar days instead of 86400 seconds stays right across a
    // clock change, and tm_isdst = -1 has mktime work out whether summer time applies.
    tm.tm_mday -= daysBack;
    tm.tm_isdst = -1;
    micros = int64_t(mktime(&tm)) * kMicros;
    return true;
}

bool relativeTime(const char* p, int64_t now, int64_t& micros) {
    const int sign = *p++ == '-' ? -1 : 1;
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + uint64_t(*p++ - '0');
        // Checked at each digit, so v cannot wrap however long the number is; 2^40 days in
        // seconds, about 9.5e16, still fits in 64 bits.
        if (v > (uint64_t(1) << 40)) return false;  // far beyond any clock
    }
    int64_t unit;
    switch (*p++) {
        case 's': unit = kMicros; break;
        case 'm': unit = 60 * kMicros; break;
        case 'h': unit = 3600 * kMicros; break;
        case 'd': unit = 86400 * kMicros; break;
        default: return false;
    }
    if (*p != '\0') return false;
    // In seconds first, so that the range can be checked before the multiplication by kMicros.
    // "-90m" gives v = 90, step = 5400 and a time 5400 seconds before now.
    const int64_t step = int64_t(v) * (unit / kMicros);
    if (step > INT64_MAX / kMicros) return false;
    micros = now + sign * step * kMicros;
    return true;
}

// month must be 1 to 12, as it indexes the table; parseTime tests that first in the same
// condition. 2000 is a leap year, 1900 is not.
int daysIn(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// The index of an exactly matching name, case included, or a decimal number below Count; -1 for
// anything else, the empty text too. Three digits at most keep v under 1000, so it cannot
// overflow.
template <size_t Count>
int nameOrNumber(const char* const (&names)[Count], std::string_view text) {
    for (size_t i = 0; i < Count; ++i)
        if (text == names[i]) return int(i);
    if (text.empty() || text.size() > 3) return -1;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v < int(Count) ? v : -1;
}

// The longest run of characters that every match of the extended regular
// expression must contain, and whether the pattern is nothing else. Gives up
// (empty) on alternation and groups.
std::string requiredLiteral(const char* pattern, bool& only) {
    // `run` collects adjacent literal characters and `best` keeps the longest run ended so far. In
    // "ab*cde" the star takes the b back, leaving "a"; then "cde" wins, and `only` is false. An
    // empty pattern gives an empty literal with `only` true, which Filter::contains finds in every
    // text.
    const std::string_view pat(pattern);
    only = true;
    if (pat.find_first_of("|(") != std::string_view::npos) {
        only = false;
        return {};
    }
    std::string best, run;
    auto endRun = [&] {
        if (run.size() > best.size()) best = run;
        run.clear();
    };
    for (size_t i = 0; i < pat.size();) {
        const char c = pat[i];
        if (c == '\\') {
            // An escaped special character stands for itself and extends the run, so "a\.b" is
            // still the pure literal "a.b". Any other escape, such as \w, may mean a class and
            // ends the run.
            if (i + 1 < pat.size() && std::strchr(".[]()*+?{}|^$\\", pat[i + 1]) != nullptr) {
                run += pat[i + 1];
            } else {
                only = false;
                endRun();
            }
            i += 2;
        } else if (c == '[') {
            only = false;
            endRun();
            size_t j = i + 1;
            if (j < pat.size() && pat[j] == '^') ++j;
            // A ']' directly after '[' or '[^' is a member of the set, not its end.
            if (j < pat.size() && pat[j] == ']') ++j;
            while (j < pat.size() && pat[j] != ']') {
                // The ']' inside [:alpha:], [.x.] or [=x=] does not close the outer bracket, so
                // the whole inner element is skipped.
                if (pat[j] == '[' && j + 1 < pat.size() && std::strchr(":.=", pat[j + 1]) != nullptr) {
                    const size_t close = pat.find(std::string{pat[j + 1], ']'}, j + 2);
                    if (close == std::string_view::npos) break;
                    j = close + 2;
                } else {
                    ++j;
                }
            }
            i = j + 1;
        } else if (c == '*' || c == '?' || c == '{') {
            only = false;
            if (!run.empty()) run.pop_back();  // the character before is optional
            endRun();
            if (c == '{') {
                const size_t close = pat.find('}', i);
                i = close == std::string_view::npos ? pat.size() : close + 1;
            } else {
                ++i;
            }
        } else if (c == '+') {
            // Unlike after '*', the character before '+' must occur at least once, so it stays in
            // the run.
            only = false;
            endRun();
            ++i;
        } else if (c == '.' || c == '^' || c == '$') {
            only = false;
            endRun();
            ++i;
        } else {
            run += c;
            ++i;
        }
    }
    endRun();
    return best;
}

// Changes A to Z alone, whatever the locale; other bytes pass through.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

}  // namespace

// r.text is a view into `bytes`, not a copy, so the buffer has to outlive the use of r. The cache
// belongs to the thread, so parallel readers need no lock.
void parseRecord(uint32_t rec, const char* bytes, size_t length, Record& r) {
    static thread_local TrelMsgTimeCache cache;  // readers parse records of one minute in runs
    // Inline: the same rules as trel_parse_msg, which drops the final newline
    // itself (only that one: a damaged record's own newline stays in it).
    r.isMsg = trelParseMsg(bytes, length, &r.msg, &cache) == 1;
    if (length > 0 && bytes[length - 1] == '\n') --length;
    r.rec = rec;
    r.text = std::string_view(bytes, length);
}

bool parseTime(const char* text, int64_t now, int64_t& micros, std::string& why) {
    // Set ahead of the parsing, so that every early return below already has its reason; after a
    // success `why` still holds this text and means nothing.
    why = std::string("not a time: '") + text + "'";
    if (std::strcmp(text, "now") == 0) {
        micros = now;
        return true;
    }
    if (std::strcmp(text, "today") == 0) return localMidnight(now, 0, micros);
    if (std::strcmp(text, "yesterday") == 0) return localMidnight(now, 1, micros);
    if (text[0] == '-' || text[0] == '+') return relativeTime(text, now, micros);

    const char* p = text;
    struct tm tm = {};
    int year, month, day, hour = 0, minute = 0, second = 0;
    // The colon in third place tells a time of day from a date, which has four digits first. The
    // && chain stops at a NUL, so short texts are not overrun.
    if (p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] == ':') {
        // "HH:MM[:SS]": that time of today, local.
        if (!digitsAt(p, 2, hour) || *p++ != ':' || !digitsAt(p, 2, minute)) return false;
        // Seconds may be 60, for a leap second; mktime carries it over, so 23:59:60 becomes
        // midnight of the next day.
        if (*p == ':' && (++p, !digitsAt(p, 2, second))) return false;
        if (*p != '\0' || hour > 23 || minute > 59 || second > 60) return false;
        int64_t midnight = 0;
        if (!localMidnight(now, 0, midnight)) return false;
        // Midnight serves only to fill in today's date. The time is set in the broken-down fields
        // and not added as seconds, because on a day when the clocks change 15:00 is not 15 hours
        // after midnight.
        time_t secs = time_t(midnight / kMicros);
        if (localtime_r(&secs, &tm) == nullptr) return false;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = -1;
        micros = int64_t(mktime(&tm)) * kMicros;
        return true;
    }
    if (!digitsAt(p, 4, year) || *p++ != '-' || !digitsAt(p, 2, month) || *p++ != '-' || !digitsAt(p, 2, day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return false;
    int64_t fraction = 0;
    bool utc = false;
    int offsetMinutes = 0;
    // A date alone leaves hour, minute and second at 0: local midnight. A zone is looked for only
    // after a time, so "2026-12-23Z" fails at the end-of-text check.
    if (*p == ' ' || *p == 'T' || *p == 't') {
        ++p;
        if (!digitsAt(p, 2, hour) || *p++ != ':' || !digitsAt(p, 2, minute)) return false;
        if (*p == ':') {
            ++p;
            if (!digitsAt(p, 2, second)) return false;
            if (*p == '.') {
                ++p;
                // ".25" adds 2 * 100000 + 5 * 10000 = 250000 microseconds. From the seventh digit
                // on scale is 0, so finer digits are accepted and dropped.
                int64_t scale = 100000;
                if (*p < '0' || *p > '9') return false;
                for (; *p >= '0' && *p <= '9'; ++p, scale /= 10) fraction += (*p - '0') * scale;
            }
        }
        if (hour > 23 || minute > 59 || second > 60) return false;
        if (*p == 'Z' || *p == 'z') {
            utc = true;
            ++p;
        } else if (*p == '+' || *p == '-') {
            const int sign = *p++ == '-' ? -1 : 1;
            int oh, om;
            if (!digitsAt(p, 2, oh) || *p++ != ':' || !digitsAt(p, 2, om) || oh > 23 || om > 59) return false;
            utc = true;
            offsetMinutes = sign * (oh * 60 + om);
        }
    }
    if (*p != '\0') return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    int64_t secs;
    if (utc) {
        // The offset says how far the written time is ahead of UTC, so it is subtracted:
        // 12:00+02:00 is 10:00 UTC. timegm ignores the local zone, which mktime below applies.
        secs = int64_t(timegm(&tm)) - int64_t(offsetMinutes) * 60;
    } else {
        tm.tm_isdst = -1;
        secs = int64_t(mktime(&tm));
    }
    micros = secs * kMicros + fraction;
    return true;
}

int severityNumber(std::string_view text) { return nameOrNumber(kTrelSeverityNames, text); }
int facilityNumber(std::string_view text) { return nameOrNumber(kTrelFacilityNames, text); }

bool parseSeverityRange(const char* text, int& mostSevere, int& leastSevere, std::string& why) {
    const std::string_view all(text);
    const size_t dots = all.find("..");
    if (dots == std::string_view::npos) {
        const int s = severityNumber(all);
        if (s < 0) {
            why = std::string("not a severity: '") + text + "'";
            return false;
        }
        // Lower numbers are more severe, so a single severity means "this one and worse": "4"
        // selects 0 to 4.
        mostSevere = 0;
        leastSevere = s;
        return true;
    }
    const int a = severityNumber(all.substr(0, dots)), b = severityNumber(all.substr(dots + 2));
    if (a < 0 || b < 0) {
        why = std::string("not a severity range: '") + text + "'";
        return false;
    }
    // Either order is accepted: "6..3" and "3..6" both select 3 to 6. An end left out, as in
    // "3..", was refused above, since the empty text is no severity.
    mostSevere = a < b ? a : b;
    leastSevere = a < b ? b : a;
    return true;
}

int parsePriority(const char* text) {
    const std::string_view all(text);
    const size_t dot = all.find('.');
    if (dot == std::string_view::npos) {
        if (all.empty()) return -1;
        bool numeric = true;
        for (char c : all) numeric = numeric && c >= '0' && c <= '9';
        // A bare number is a whole priority, not a severity: "27" is facility 3 with severity 3.
        // The length check comes before atoi so that the value cannot overflow.
        if (numeric) {
            if (all.size() > 3) return -1;
            const int v = std::atoi(text);
            return v <= kTrelMaxPriority ? v : -1;
        }
        const int s = severityNumber(all);
        // A severity name alone gets facility 1: "err" gives 1 * 8 + 3 = 11, where "daemon.err"
        // gives 3 * 8 + 3 = 27.
        return s < 0 ? -1 : 1 << 3 | s;
    }
    const int f = facilityNumber(all.substr(0, dot)), s = severityNumber(all.substr(dot + 1));
    return f < 0 || s < 0 ? -1 : f << 3 | s;
}

bool Filter::contains(std::string_view text, const std::string& literal) const {
    if (literal.empty()) return true;
    // searcher_ was built from literal_, so it answers for that very object only; any other
    // literal takes the plain searches below.
    if (searcher_ && &literal == &literal_) {
        const auto found = (*searcher_)(text.begin(), text.end());
        return found.first != text.end();
    }
    if (!ignoreCase_) return memmem(text.data(), text.size(), literal.data(), literal.size()) != nullptr;
    // Here the literal has to be in lower case already, as setGrep leaves it; only the text is
    // folded while comparing. Testing the first character in both cases skips most positions
    // without entering the inner loop.
    const char first = literal[0];
    const char firstUpper = first >= 'a' && first <= 'z' ? char(first - 32) : first;
    for (size_t i = 0; i + literal.size() <= text.size(); ++i) {
        if (text[i] != first && text[i] != firstUpper) continue;
        size_t k = 1;
        while (k < literal.size() && lowerAscii(text[i + k]) == literal[k]) ++k;
        if (k == literal.size()) return true;
    }
    return false;
}

Filter::~Filter() {
    if (haveGrep_) regfree(&regex_);
}

bool Filter::setGrep(const char* pattern, bool ignoreCase, std::string& why) {
    // haveGrep_ is true only while regex_ holds a compiled pattern. Clearing it before regcomp
    // means that a bad pattern leaves the filter without grep, and that the destructor does not
    // free a failed compilation.
    if (haveGrep_) regfree(&regex_);
    haveGrep_ = false;
    const int r = regcomp(&regex_, pattern, REG_EXTENDED | REG_NOSUB | (ignoreCase ? REG_ICASE : 0));
    ignoreCase_ = ignoreCase;
    literal_ = r == 0 ? requiredLiteral(pattern, literalOnly_) : std::string();
    if (ignoreCase)
        for (char& c : literal_) c = lowerAscii(c);
    // The searcher holds iterators into literal_, so it has to be rebuilt whenever literal_
    // changes. It compares exact bytes, hence none when case is ignored; a literal of one
    // character goes to memmem.
    searcher_.reset();
    if (!ignoreCase && literal_.size() > 1)
        searcher_ = std::make_unique<std::boyer_moore_horspool_searcher<std::string::const_iterator>>(
            literal_.cbegin(), literal_.cend());
    if (r != 0) {
        char buf[256];
        regerror(r, &regex_, buf, sizeof buf);
        why = std::string("bad pattern '") + pattern + "': " + buf;
        return false;
    }
    haveGrep_ = true;
    return true;
}

// The tests are joined by "and", while several tags are alternatives; both time bounds are
// inclusive. The pattern search comes last, after the cheaper comparisons.
bool Filter::passes(const Record& r) const {
    // A plain record has no priority, tag or time to compare, so any such condition rejects it;
    // with grep alone it can still pass.
    if (!r.isMsg && (havePriority_ || !tags_.empty() || haveSince_ || haveUntil_)) return false;
    if (havePriority_) {
        // The low three bits are the severity: 27 & 7 = 3.
        const int s = r.msg.iPriority & 7;
        if (s < severityMin_ || s > severityMax_) return false;
    }
    if (!tags_.empty()) {
        bool any = false;
        for (const std::string& t : tags_) any = any || r.tag() == t;
        if (!any) return false;
    }
    if (haveSince_ && r.msg.iTimeMicros < since_) return false;
    if (haveUntil_ && r.msg.iTimeMicros > until_) return false;
    // A pattern without operators needs no regex engine.
    if (haveGrep_ && literalOnly_) return contains(r.message(), literal_);
    if (haveGrep_) {
        // REG_STARTEND takes the range to search from span, so the text needs no terminating NUL
        // and may contain NUL bytes.
        regmatch_t span[1];
        span[0].rm_so = 0;
        span[0].rm_eo = regoff_t(r.msg.iTextLength);
        const char* base = r.msg.pText != nullptr ? r.msg.pText : "";
        if (regexec(&regex_, base, 1, span, REG_STARTEND) != 0) return false;
    }
    return true;
}

bool patternHasCapitals(const char* pattern) {
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0') {
            ++p;  // an escape such as \S names a class, not a capital
            continue;
        }
        if (*p >= 'A' && *p <= 'Z') return true;
    }
    return false;
}

// `own` must come without a terminator: getopt_long stops at the first all-zero entry, and the
// filter options behind it would not be found.
std::vector<struct option> withFilterOptions(std::initializer_list<struct option> own) {
    std::vector<struct option> all(own);
    const struct option filter[] = {
        {"priority", required_argument, nullptr, 'p'},
        {"tag", required_argument, nullptr, 't'},
        {"identifier", required_argument, nullptr, 't'},
        {"grep", required_argument, nullptr, 'g'},
        {"ignore-case", no_argument, nullptr, 'i'},
        {"case-sensitive", no_argument, nullptr, kCaseSensitiveOption},
        {"since", required_argument, nullptr, 'S'},
        {"until", required_argument, nullptr, 'U'},
    };
    all.insert(all.end(), std::begin(filter), std::end(filter));
    all.push_back({nullptr, 0, nullptr, 0});
    return all;
}

// Only the pointer to the pattern is kept, so `arg` has to stay valid until finish; a later -g
// replaces an earlier one. Compiling waits because -i may follow -g.
bool FilterOptions::take(int option, const char* arg, std::string& why) {
    switch (option) {
        case 'p': {
            int most = 0, least = 7;
            if (!parseSeverityRange(arg, most, least, why)) {
                why = "-p: " + why;
                return false;
            }
            filter_.setSeverities(most, least);
            return true;
        }
        case 't': filter_.addTag(arg); return true;
        case 'g': pattern_ = arg; return true;
        case 'i': ignoreCase_ = true; return true;
        case kCaseSensitiveOption: caseSensitive_ = true; return true;
        case 'S':
        case 'U': {
            int64_t t = 0;
            // Both bounds are measured from the same now_, so "--since -1h --until now" spans
            // exactly one hour.
            if (!parseTime(arg, now_, t, why)) {
                why = std::string(option == 'S' ? "--since" : "--until") + ": " + why;
                return false;
            }
            if (option == 'S') filter_.setSince(t);
            else filter_.setUntil(t);
            return true;
        }
        default: why = "not a filter option"; return false;
    }
}

bool FilterOptions::finish(std::string& why) {
    if (ignoreCase_ && caseSensitive_) {
        why = "give --ignore-case or --case-sensitive, not both";
        return false;
    }
    if ((ignoreCase_ || caseSensitive_) && pattern_ == nullptr) {
        why = ignoreCase_ ? "-i goes with -g" : "--case-sensitive goes with -g";
        return false;
    }
    if (pattern_ == nullptr) return true;
    // With neither option given the pattern decides: "error" ignores case, "Error" does not, and
    // "\S+ failed" does, as an escaped letter does not count as a capital.
    const bool fold = ignoreCase_ || (!caseSensitive_ && !patternHasCapitals(pattern_));
    return filter_.setGrep(pattern_, fold, why);
}

}  // namespace treltools
