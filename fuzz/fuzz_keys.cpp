// The receive interpreter interleaved with the operator's keys and typed
// characters on one terminal, without a window or an X server: host reads
// change the form under the keys, and keys change the screen and the block
// that the next poll collects.
//
// Input: one flags byte (bit 0: the QLSA is 0x2C, else 0x00; bit 1: the
// 54 x 20 terminal instead of the usual 80 x 25 one), then steps, each a
// selector byte and its operands, by the selector's value modulo 4:
//   0  host read: a length byte (0 taken as 1), then that many bytes, handed
//      to ProcessData as the window would after a passing block check
//   1  key: a key byte (bit 7 ctrl, bit 6 shift, bits 0-3 pick the key code
//      from kKeyCodes, 15 takes the operand byte as the raw code) and an
//      operand byte (modulo 10, the function number of the transmit key)
//   2  typed character: one byte, brought into 32 to 127, written at the
//      cursor as the window does for a character event
//   3  a new connection: the interpreter back to its idle state
#include "harness.h"

namespace {

constexpr int FIRST_PRINTABLE = 32;
constexpr int PRINTABLE_COUNT = 96;  // 32 to 127
constexpr int FUNCTION_COUNT = 10;   // 0 (the screen text) and 1 to 9
constexpr unsigned char KB_F1 = 0x3B;
constexpr int RAW_KEY = 15;

// The transmit key twice: it is the one that builds blocks.
const unsigned char kKeyCodes[16] = {
    KB_TRANSMIT, KB_RETURN, KB_HOME,   KB_UP,     KB_PAGEUP,    KB_LEFT,     KB_RIGHT, KB_END,
    KB_DOWN,     KB_INSERT, KB_DELETE, KB_TRANSMIT, KB_BACKSPACE, KB_PAGEDOWN, KB_F1,    0,
};

constexpr unsigned char SMALL_COLUMNS = 54;
constexpr unsigned char SMALL_ROWS = 20;

fuzzharness::CLineTerminal* g_pTerminal = nullptr;
fuzzharness::CLineTerminal* g_pSmall = nullptr;  // the 54 x 20 variant

void HostRead(fuzzharness::CLineTerminal& line, fuzzharness::CInput& in)
{
    size_t length = in.Byte();
    if (length == 0)
        length = 1;
    const std::string read = in.Bytes(length);
    const int code = line.Interpret(read);
    const CVT7181Core& vt = line.Core();
    if (code == RC_BAD_BCC)
        fuzzcheck::Violation("the interpreter returned the framing's own code %d", code);
    fuzzcheck::CheckTerminal(vt);
    fuzzcheck::CheckReply(code, vt);
}

void Key(fuzzharness::CLineTerminal& line, fuzzharness::CInput& in)
{
    const uint8_t key = in.Byte();
    const uint8_t operand = in.Byte();
    const bool ctrl = key & 0x80;
    const bool shift = key & 0x40;
    const int pick = key & 0x0F;
    const unsigned char code = pick == RAW_KEY ? operand : kKeyCodes[pick];
    const unsigned char function = code == KB_TRANSMIT ? operand % FUNCTION_COUNT : 0;
    line.Key(code, shift, ctrl, function);
    fuzzcheck::CheckTerminal(line.Core());
    if (code == KB_TRANSMIT)
        fuzzcheck::CheckPreparedBlock(line.Core());
}

void TypedChar(fuzzharness::CLineTerminal& line, fuzzharness::CInput& in)
{
    line.Type(FIRST_PRINTABLE + in.Byte() % PRINTABLE_COUNT);
    fuzzcheck::CheckTerminal(line.Core());
}

fuzzharness::CLineTerminal& ResetTerminal(uint8_t flags)
{
    fuzzharness::CLineTerminal& line = flags & 0x02 ? *g_pSmall : *g_pTerminal;
    line.Reset(flags & 0x01);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzharness::WatchAssertions();
    g_pTerminal = new fuzzharness::CLineTerminal();
    g_pSmall = new fuzzharness::CLineTerminal(SMALL_COLUMNS, SMALL_ROWS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzharness::CInput in(data, size);
    if (in.AtEnd())
        return 0;
    fuzzharness::CLineTerminal& line = ResetTerminal(in.Byte());
    fuzzcheck::CheckTerminal(line.Core());

    while (!in.AtEnd()) {
        switch (in.Byte() % 4) {
        case 0: HostRead(line, in); break;
        case 1: Key(line, in); break;
        case 2: TypedChar(line, in); break;
        default:
            line.Connected();
            fuzzcheck::CheckTerminal(line.Core());
            break;
        }
    }
    return 0;
}
