// The line framing of host reads and the replies, without a window: the
// main window and programs without a display both frame through it.
#pragma once

#include <cstddef>
#include <string>

#include "vt7181core.h"

class CLineFraming {
public:
    // Frames one read, tests its block check and hands it to the terminal;
    // returns the result code that selects the reply.
    int HandleRead(CVT7181Core& terminal, const std::string& bytes);
    // The reply bytes for a result code: empty when none is due.
    static std::string ReplyFor(int code, const CVT7181Core& terminal);

protected:
    void FrameByte(unsigned char c);
    // From a byte of the text on: checks it up to the ETX; returns the index
    // of the last byte taken.
    size_t CheckText(size_t first);

    std::string m_strRx;
    unsigned char m_nRxBCC = 0;
    int m_nRxState = 1;
};
