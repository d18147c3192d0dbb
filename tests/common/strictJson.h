// A strict JSON parser for the tests: objects of strings and integers, every
// escape and UTF-8 sequence checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel_test {

// Checks JSON by walking a single cursor, i_, over a text it only views, so the text must outlive
// the parser. object() drives string() and integer(), and each leaves the cursor just behind what
// it read. Nothing skips white space, so only compact output is accepted. A failed call does not
// rewind: use a new parser for each text.
class StrictJson {
public:
    explicit StrictJson(std::string_view text) : s_(text) {}

    // One object, nothing after it. Keys in order; values kept as their
    // decoded string or their integer's digits.
    bool object(std::vector<std::pair<std::string, std::string>>& fields) {
        if (!eat('{')) return false;
        // An empty object is valid only if its closing brace is the last character.
        if (peek() == '}') return ++i_ == s_.size();
        for (;;) {
            std::string key, value;
            if (!string(key) || !eat(':')) return false;
            if (peek() == '"') {
                if (!string(value)) return false;
            } else if (!integer(value)) {
                return false;
            }
            for (const auto& f : fields)
                if (f.first == key) return false;  // duplicate key
            fields.emplace_back(key, value);
            // After a comma the loop demands another key, so a trailing comma is refused.
            if (peek() == ',') {
                ++i_;
                continue;
            }
            return eat('}') && i_ == s_.size();
        }
    }

    // Appends the decoded text to out without clearing it, starting at the opening quote and
    // stopping behind the closing one. On failure out keeps the part already decoded.
    bool string(std::string& out) {
        if (!eat('"')) return false;
        while (i_ < s_.size()) {
            // Unsigned, since a negative char for bytes from 0x80 up would fall under the control
            // character check below.
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        uint32_t cp;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xd800 && cp <= 0xdbff) {
                            uint32_t lo;
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
                            i_ += 2;
                            if (!hex4(lo) || lo < 0xdc00 || lo > 0xdfff) return false;
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                            return false;
                        }
                        encode(cp, out);
                        break;
                    }
                    default: return false;
                }
                continue;
            }
            const size_t n = validUtf8(reinterpret_cast<const unsigned char*>(s_.data()) + i_, s_.size() - i_);
            if (n == 0) return false;
            out.append(s_.substr(i_, n));
            i_ += n;
        }
        return false;
    }

    // An independent statement of well-formed UTF-8: the sequence's length, or 0.
    static size_t validUtf8(const unsigned char* p, size_t avail) {
        // The first byte is read before avail is looked at, so callers must have at least one byte
        // left.
        if (p[0] < 0x80) return 1;
        size_t n;
        uint32_t cp;
        if ((p[0] & 0xe0) == 0xc0) n = 2, cp = p[0] & 0x1f;
        else if ((p[0] & 0xf0) == 0xe0) n = 3, cp = p[0] & 0x0f;
        else if ((p[0] & 0xf8) == 0xf0) n = 4, cp = p[0] & 0x07;
        else return 0;
        if (avail < n) return 0;
        for (size_t k = 1; k < n; ++k) {
            if ((p[k] & 0xc0) != 0x80) return 0;
            cp = cp << 6 | (p[k] & 0x3f);
        }
        // The smallest code point that needs n bytes, indexed by n, rules out overlong forms: c0
        // af decodes to 0x2f, below the 0x80 required of two bytes.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
        return n;
    }

    // Appends cp as UTF-8 without checking it, so the caller must rule out surrogates and values
    // past 0x10ffff.
    static void encode(uint32_t cp, std::string& out) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xc0 | cp >> 6);
            out += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += char(0xe0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        } else {
            out += char(0xf0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3f));
            out += char(0x80 | (cp >> 6 & 0x3f));
            out += char(0x80 | (cp & 0x3f));
        }
    }

private:
    // The end of the text reads as NUL, which matches none of the characters the parser asks for,
    // so callers need no separate end check.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    bool hex4(uint32_t& v) {
        if (i_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + uint32_t(d);
        }
        return true;
    }
    bool integer(std::string& out) {
        const size_t start = i_;
        if (peek() == '-') ++i_;
        if (peek() < '0' || peek() > '9') return false;
        // A zero may not be followed by another digit: "0" is an integer, "07" is not.
        if (peek() == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
        while (peek() >= '0' && peek() <= '9') ++i_;
        // Keeping the digits as text avoids any range limit. A fraction or exponent is left
        // unread, and object() then fails on it.
        out = std::string(s_.substr(start, i_ - start));
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace trel_test
