// The receive interpreter interleaved with the operator's keys and typed
// characters on one terminal: host reads change the form under the keys,
// and keys change the screen and the block that the next poll collects.
//
// Input: one flags byte (bit 0: the QLSA is 0x2C, else 0x00; bit 1: the
// 54 x 20 terminal instead of the window's 80 x 25 one), then steps, each a
// selector byte and its operands, by the selector's value modulo 4:
//   0  host read: a length byte (0 taken as 1), then that many bytes, handed
//      to ProcessData as the window would after a passing block check
//   1  key: a key byte (bit 7 ctrl, bit 6 shift, bits 0-3 pick the key code
//      from kKeyCodes, 15 takes the operand byte as the raw code) and an
//      operand byte (modulo 10, the function number of the transmit key)
//   2  typed character: one byte, brought into 32 to 127, written at the
//      cursor as the window does for a character event
//   3  a new connection: the interpreter back to its idle state
#include <wx/frame.h>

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

VelmarFrame* g_pFrame = nullptr;
CVT7181* g_pSmall = nullptr;  // the 54 x 20 variant, in a frame of its own

void HostRead(CVT7181& vt, fuzzharness::CInput& in)
{
    size_t length = in.Byte();
    if (length == 0)
        length = 1;
    const std::string read = in.Bytes(length);
    const int code = vt.ProcessData(static_cast<int>(read.size()), read);
    if (code == RC_BAD_BCC)
        fuzzcheck::Violation("the interpreter returned the framing's own code %d", code);
    fuzzcheck::CheckTerminal(vt);
    fuzzcheck::CheckReply(code, vt);
}

void Key(CVT7181& vt, fuzzharness::CInput& in)
{
    const uint8_t key = in.Byte();
    const uint8_t operand = in.Byte();
    const bool ctrl = key & 0x80;
    const bool shift = key & 0x40;
    const int pick = key & 0x0F;
    const unsigned char code = pick == RAW_KEY ? operand : kKeyCodes[pick];
    const unsigned char function = code == KB_TRANSMIT ? operand % FUNCTION_COUNT : 0;
    vt.KeyboardAction(code, shift, ctrl, false, function);
    fuzzcheck::CheckTerminal(vt);
    if (code == KB_TRANSMIT)
        fuzzcheck::CheckPreparedBlock(vt);
}

void TypedChar(CVT7181& vt, fuzzharness::CInput& in)
{
    const int value = FIRST_PRINTABLE + in.Byte() % PRINTABLE_COUNT;
    vt.WriteChar(static_cast<char>(value), true);
    vt.Invalidate(false);
    vt.UpdateWindow();
    fuzzcheck::CheckTerminal(vt);
}

CVT7181& ResetTerminal(uint8_t flags)
{
    const bool qlsa = flags & 0x01;
    if (!(flags & 0x02)) {
        fuzzharness::ResetFrame(*g_pFrame, qlsa);
        return *g_pFrame->Terminal();
    }
    g_pSmall->m_nQLSA = qlsa ? fuzzharness::QLSA_OPTION_VALUE : 0;
    g_pSmall->VDU_Setup(CString(""));
    fuzzharness::ResetTerminalState(*g_pSmall);
    return *g_pSmall;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzzharness::StartToolkit(argc && *argc > 0 ? (*argv)[0] : nullptr);
    g_pFrame = new VelmarFrame();
    auto* holder = new wxFrame(nullptr, wxID_ANY, "fuzz_keys");
    g_pSmall = new CVT7153();
    g_pSmall->CreateWx(holder, wxID_ANY);
    g_pSmall->Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzharness::CInput in(data, size);
    if (in.AtEnd())
        return 0;
    CVT7181& vt = ResetTerminal(in.Byte());
    fuzzcheck::CheckTerminal(vt);

    while (!in.AtEnd()) {
        switch (in.Byte() % 4) {
        case 0: HostRead(vt, in); break;
        case 1: Key(vt, in); break;
        case 2: TypedChar(vt, in); break;
        default:
            vt.ResetParser();
            fuzzcheck::CheckTerminal(vt);
            break;
        }
    }
    return 0;
}
