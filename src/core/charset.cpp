// The character set: the translations between keys, the host's codes, the
// screen's codes and UTF-8 text.
#include "charset.h"

namespace {

constexpr unsigned char BLANK = 0x20;
constexpr unsigned char LAST_ASCII = 0x7E;
constexpr unsigned char DEL_CODE = 0x7F;
constexpr unsigned char NO_BREAK_SPACE = 0xA0;
constexpr unsigned char FIRST_LATIN1_GLYPH = 0xA1;
constexpr unsigned char LAST_CODE = 0xFF;
// The second set of controls, which no character of a text stands for.
constexpr unsigned char FIRST_C1 = 0x80;
constexpr unsigned char LAST_C1 = 0x9F;
constexpr unsigned char LF_CODE = 0x0A;
// The host writes the pound sign as "$" and the dollar sign as 0x5C.
constexpr unsigned char HOST_POUND = 0x24;
constexpr unsigned char HOST_DOLLAR = 0x5C;
// The screen's dollar sign and the code the terminal sends as a blank.
constexpr unsigned char DOLLAR = 0x24;
constexpr unsigned char SENT_AS_BLANK = 0x87;
// The keys whose characters the screen shows differently.
constexpr unsigned char BACKSLASH_KEY = 0x5C;
constexpr unsigned char TILDE_KEY = 0x7E;
constexpr unsigned char HASH = 0x23;
constexpr unsigned char BAR = 0x7C;

constexpr char32_t LAST_CODE_POINT = 0x10FFFF;
constexpr char32_t FIRST_SURROGATE = 0xD800;
constexpr char32_t LAST_SURROGATE = 0xDFFF;

bool IsContinuation(unsigned char byte)
{
    // A continuation byte has 10 as its top two bits, so this holds for 0x80 to 0xBF.
    return (byte & 0xC0) == 0x80;
}

}  // namespace

// Unlike IsKeyboardChar, this leaves out 0x7F.
bool IsTypedKey(int key)
{
    return key >= BLANK && key <= LAST_ASCII;
}

bool IsKeyboardChar(int value)
{
    return value >= BLANK && value <= DEL_CODE;
}

// One pass only: the result must not be translated again, since POUND_KEY gives POUND, and POUND
// taken as a key gives the dollar sign.
unsigned char KeyToScreen(unsigned char key)
{
    switch (key) {
    case POUND_KEY: return POUND;
    case POUND: return DOLLAR;
    case BACKSLASH_KEY: return HASH;
    case TILDE_KEY: return BAR;
    default: return key;
    }
}

// Both tests look at the incoming code, so 0x5C becomes 0x24 and stays a dollar; a second pass
// would turn it into a pound sign.
unsigned char HostToScreen(unsigned char code)
{
    if (code == HOST_POUND)
        return POUND;
    if (code == HOST_DOLLAR)
        return DOLLAR;
    return code;
}

// Undoes HostToScreen for the pound and dollar signs. The other two cases go one way: PILCROW
// leaves as 0x0A, but HostToScreen passes 0x0A through as it is.
unsigned char ScreenToHost(unsigned char code)
{
    switch (code) {
    case DOLLAR: return HOST_DOLLAR;
    case SENT_AS_BLANK: return BLANK;
    case POUND: return HOST_POUND;
    case PILCROW: return LF_CODE;
    default: return code;
    }
}

bool ShowsBlank(unsigned char code)
{
    // Blank are 0x00 to 0x20 and 0x7F to 0xA0.
    return code <= BLANK || (code > LAST_ASCII && code < FIRST_LATIN1_GLYPH);
}

unsigned char ShownCode(unsigned char code)
{
    return ShowsBlank(code) ? BLANK : code;
}

// Appends one to four bytes, or nothing above 0x10FFFF. For 0xA3 the two-byte form gives 0xC0 | 2
// and 0x80 | 0x23, that is C2 A3.
void AppendUtf8(std::string& text, char32_t code)
{
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code <= LAST_CODE_POINT) {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string Latin1ToUtf8(const std::string& latin1)
{
    std::string utf8;
    utf8.reserve(latin1.size());
    // Where plain char is signed, 0xA3 without the cast would widen to a huge code point, and
    // AppendUtf8 would drop it.
    for (char c : latin1)
        AppendUtf8(utf8, static_cast<unsigned char>(c));
    return utf8;
}

void AppendScreenUtf8(std::string& text, unsigned char code)
{
    AppendUtf8(text, ShownCode(code));
}

// Controls become spaces before the encoding, so the text keeps one character per screen code.
std::string ScreenToUtf8(const std::string& codes)
{
    std::string shown(codes);
    for (char& c : shown)
        c = static_cast<char>(ShownCode(static_cast<unsigned char>(c)));
    return Latin1ToUtf8(shown);
}

// On false, code is left as it was. Controls below 0x20 and 0x7F are accepted unchanged.
bool ScreenCodeForCharacter(char32_t character, unsigned char& code)
{
    if (character > LAST_CODE || (character >= FIRST_C1 && character <= LAST_C1))
        return false;
    // The screen shows 0xA0 as a blank: a no-break space in a text is one.
    code = character == NO_BREAK_SPACE ? BLANK : static_cast<unsigned char>(character);
    return true;
}

// Returns the number of bytes used, or 0 for a malformed or cut-off sequence, with code then
// untouched. The caller keeps at below text.size(): at the size itself, the string's terminator
// would count as a one-byte NUL.
size_t DecodeUtf8(const std::string& text, size_t at, char32_t& code)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    size_t length = 0;
    char32_t lowest = 0;  // below it the form is overlong
    char32_t value = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards would exceed 0x10FFFF, so they
    // fall through to 0, as does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, lowest = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, lowest = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, lowest = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char byte = static_cast<unsigned char>(text[at + k]);
        if (!IsContinuation(byte))
            return 0;
        // Each byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 is overlong, ED A0 80 gives the
    // surrogate 0xD800, and F4 90 80 80 gives 0x110000.
    if (value < lowest || value > LAST_CODE_POINT || (value >= FIRST_SURROGATE && value <= LAST_SURROGATE))
        return 0;
    code = value;
    return length;
}
