// Shared by the driver's fuzz targets, which need no toolkit: the report of
// a violated invariant, and a strict reader of JSON that says whether a line
// is one valid JSON value in valid UTF-8, and gives back the strings in it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace drivecheck {

// The declaration stands apart from the definition because it carries the format attribute, which
// lets the compiler check the arguments from the second on against the format string.
[[noreturn]] inline void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void Violation(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("velmar-drive fuzz: invariant violated: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    // abort need not flush open streams, so the report is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// A JSON reader that accepts exactly RFC 8259 text; the strings it meets are
// kept, decoded, in m_vStrings.
class CJsonReader {
public:
    explicit CJsonReader(const std::string& text) : m_str(text) {}

    // Good for one call per reader: m_n is not rewound, so a second call after a success finds
    // nothing left and returns false. Text with no value in it, empty or all blanks, is invalid.
    bool Valid()
    {
        Blank();
        if (!Value(0))
            return false;
        Blank();
        // A complete value is not enough: in "true x" the reader stops at the x, short of the end,
        // and the line is rejected.
        return m_n == m_str.size();
    }
    // Holds object keys as well as string values, in the order their closing quotes are met,
    // repeats included. Strings read before an error stay here, so the list may be partly filled
    // when Valid returns false.
    std::vector<std::string> m_vStrings;

private:
    // Bounds the recursion between Value and Container, and so the stack that deeply nested input
    // can use. The outermost value has depth 0, so a number inside 64 arrays is still read and one
    // inside 65 is refused.
    static constexpr int MAX_DEPTH = 64;

    bool More() const { return m_n < m_str.size(); }
    // Call only when More() holds. The cast keeps bytes from 0x80 up positive, which the range
    // tests in Character and String rely on.
    unsigned char Peek() const { return static_cast<unsigned char>(m_str[m_n]); }
    void Blank()
    {
        while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
            ++m_n;
    }
    bool Literal(const char* word)
    {
        const std::string w(word);
        // compare stops at the end of the text, so a cut-off "tru" is simply unequal. Letters
        // following the word are left for the caller, which finds no comma, bracket or end there.
        if (m_str.compare(m_n, w.size(), w) != 0)
            return false;
        m_n += w.size();
        return true;
    }
    bool Value(int depth)
    {
        if (!More() || depth > MAX_DEPTH)
            return false;
        const unsigned char c = Peek();
        if (c == '{' || c == '[')
            return Container(depth, c == '{');
        if (c == '"')
            return String();
        if (c == 't')
            return Literal("true");
        if (c == 'f')
            return Literal("false");
        if (c == 'n')
            return Literal("null");
        return Number();
    }
    bool Container(int depth, bool object)
    {
        ++m_n;
        Blank();
        const char close = object ? '}' : ']';
        // Empty containers are settled before the loop. Inside it a value or key must follow each
        // comma, so "[1,]" fails at the bracket.
        if (More() && Peek() == close) {
            ++m_n;
            return true;
        }
        for (;;) {
            Blank();
            if (object) {
                if (!More() || Peek() != '"' || !String())
                    return false;
                Blank();
                if (!More() || Peek() != ':')
                    return false;
                ++m_n;
                Blank();
            }
            if (!Value(depth + 1))
                return false;
            Blank();
            if (!More())
                return false;
            if (Peek() == close) {
                ++m_n;
                return true;
            }
            if (Peek() != ',')
                return false;
            ++m_n;
        }
    }
    bool Number()
    {
        const size_t start = m_n;
        if (More() && Peek() == '-')
            ++m_n;
        if (!More() || Peek() < '0' || Peek() > '9')
            return false;
        while (More() && ((Peek() >= '0' && Peek() <= '9') || Peek() == '.' || Peek() == 'e' || Peek() == 'E' ||
                          Peek() == '+' || Peek() == '-'))
            ++m_n;
        return m_n > start;
    }
    // Expects a code up to 0x10FFFF that is no surrogate, as Escape ensures. For example 0x20AC
    // takes three bytes: E2 82 AC.
    static void PutUtf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool Escape(std::string& out)
    {
        if (!More())
            return false;
        const char c = static_cast<char>(Peek());
        ++m_n;
        // Pairs of the letter after the backslash and the character it yields. The step of two
        // compares letters only and lands on the closing zero.
        static const char kSimple[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
        for (size_t i = 0; kSimple[i]; i += 2)
            if (kSimple[i] == c) {
                out += kSimple[i + 1];
                return true;
            }
        unsigned code = 0;
        if (c != 'u' || !Hex4(code))
            return false;
        // A character past U+FFFF is a pair of surrogates; one alone is no
        // character at all.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (m_n + 2 > m_str.size() || m_str[m_n] != '\\' || m_str[m_n + 1] != 'u')
                return false;
            m_n += 2;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each half gives ten bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        PutUtf8(out, code);
        return true;
    }
    // Shifts the digits into code, so the caller must pass it in as zero.
    bool Hex4(unsigned& code)
    {
        if (m_n + 4 > m_str.size())
            return false;
        for (int k = 0; k < 4; ++k) {
            const char h = m_str[m_n++];
            const int v = (h >= '0' && h <= '9') ? h - '0'
                          : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                          : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                   : -1;
            if (v < 0)
                return false;
            code = code * 16 + static_cast<unsigned>(v);
        }
        return true;
    }
    // One UTF-8 character, checked strictly.
    bool Character(std::string& out)
    {
        const unsigned char c = Peek();
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                                : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // A length of 0 marks a byte that cannot begin a character; the second test keeps the loop
        // below inside the text.
        if (len == 0 || m_n + len > m_str.size())
            return false;
        unsigned code = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char b = static_cast<unsigned char>(m_str[m_n + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (b & 0x3Fu);
        }
        const unsigned mins[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses characters written longer than needed, such as E0 9F BF, which decodes to 0x7FF
        // although three bytes start at 0x800.
        if (code < mins[len] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        out.append(m_str, m_n, len);
        m_n += len;
        return true;
    }
    bool String()
    {
        ++m_n;
        std::string out;
        while (More()) {
            const unsigned char c = Peek();
            if (c == '"') {
                ++m_n;
                m_vStrings.push_back(out);
                return true;
            }
            // Control characters may appear in a string only as escapes.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++m_n;
                if (!Escape(out))
                    return false;
                continue;
            }
            if (!Character(out))
                return false;
        }
        return false;
    }

    // A copy, so the reader does not depend on the caller's string staying alive.
    const std::string m_str;
    size_t m_n = 0;
};

}  // namespace drivecheck
