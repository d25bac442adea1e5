// The line framing of host reads and the replies, without a window: the
// main window and programs without a display both frame through it.
#pragma once

#include <cstddef>
#include <string>

#include "vt7181core.h"

// What a result code answers: nothing, a short ACK or NAK with the station's
// status, or the prepared data block.
enum EReplyKind : unsigned char { REPLY_NONE, REPLY_ACK, REPLY_NAK, REPLY_BLOCK };

class CLineFraming {
public:
    // Frames one read, tests its block check and hands it to the terminal;
    // returns the result code that selects the reply.
    int HandleRead(CVT7181Core& terminal, const std::string& bytes);
    // The same for a read whose bytes are already masked to 7 bits.
    int HandleMaskedRead(CVT7181Core& terminal, const std::string& masked);
    // The reply bytes for a result code: empty when none is due.
    static std::string ReplyFor(int code, const CVT7181Core& terminal);
    // The kind of reply a result code selects; a block may still be empty.
    static EReplyKind ReplyKind(int code);

protected:
    // Frames what m_strRx holds, from its byte start on.
    int FrameRead(CVT7181Core& terminal, size_t start);
    void FrameByte(unsigned char c);
    // From a byte of the text on: checks it up to the ETX; returns the index
    // of the last byte taken.
    size_t CheckText(size_t first);

    std::string m_strRx;
    unsigned char m_nRxBCC = 0;
    int m_nRxState = 1;
};
