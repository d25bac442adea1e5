// The line framing of host reads: masks each byte to 7 bits, finds the
// frame, computes the block check and hands a read that passes to the
// terminal; and the reply that a result code selects.
#include "lineframing.h"

#include <cstring>

namespace {

// Framing states of one read.
enum : int {
    FS_DONE = 0,
    FS_HUNT = 1,
    FS_ONE_SYN = 2,
    FS_SYNCED = 3,
    FS_HEADING = 4,
    FS_TEXT = 5,
    FS_BCC = 6,
};

constexpr unsigned char SEVEN_BITS = 0x7F;

}  // namespace

int CLineFraming::HandleRead(CVT7181Core& terminal, const std::string& bytes)
{
    const size_t start = m_strRx.size();
    m_strRx.resize(start + bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        m_strRx[start + i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) & SEVEN_BITS);
    return FrameRead(terminal, start);
}

int CLineFraming::HandleMaskedRead(CVT7181Core& terminal, const std::string& masked)
{
    const size_t start = m_strRx.size();
    m_strRx.append(masked);
    return FrameRead(terminal, start);
}

int CLineFraming::FrameRead(CVT7181Core& terminal, size_t start)
{
    for (size_t i = start; i < m_strRx.size() && m_nRxState != FS_DONE; ++i) {
        if (m_nRxState == FS_TEXT)
            i = CheckText(i);
        else
            FrameByte(static_cast<unsigned char>(m_strRx[i]));
    }
    m_nRxState = FS_HUNT;
    // A read without a complete SOH ... STX never changes the check and goes
    // to the terminal unchecked.
    const int code =
        m_nRxBCC != 0 ? RC_BAD_BCC : terminal.ProcessData(static_cast<int>(m_strRx.size()), m_strRx);
    m_strRx.clear();
    m_nRxBCC = 0;
    return code;
}

size_t CLineFraming::CheckText(size_t first)
{
    // The text is most of a message: it goes into the check in one pass up
    // to and with the ETX, which leaves the check byte to come.
    const char* text = m_strRx.data();
    const void* etx = std::memchr(text + first, ETX, m_strRx.size() - first);
    const size_t end = etx ? static_cast<size_t>(static_cast<const char*>(etx) - text) : m_strRx.size() - 1;
    unsigned char check = m_nRxBCC;
    for (size_t i = first; i <= end; ++i)
        check ^= static_cast<unsigned char>(text[i]);
    m_nRxBCC = check;
    if (etx)
        m_nRxState = FS_BCC;
    return end;
}

void CLineFraming::FrameByte(unsigned char c)
{
    switch (m_nRxState) {
    case FS_DONE:
        break;
    case FS_HUNT:
        if (c == SYN)
            m_nRxState = FS_ONE_SYN;
        break;
    case FS_ONE_SYN:
        // Other bytes are passed over; the SYN already seen still counts.
        if (c == SYN)
            m_nRxState = FS_SYNCED;
        break;
    case FS_SYNCED:
        if (c == SOH) {
            m_nRxBCC = 0;
            m_nRxState = FS_HEADING;
        } else if (c == EOT) {
            m_nRxBCC = 0;
            m_nRxState = FS_DONE;
        }
        break;
    case FS_HEADING:
        // The heading is outside the check; STX is inside it.
        if (c == STX) {
            m_nRxBCC = STX;
            m_nRxState = FS_TEXT;
        }
        break;
    case FS_TEXT:
        m_nRxBCC ^= c;
        if (c == ETX)
            m_nRxState = FS_BCC;
        break;
    case FS_BCC:
        m_nRxBCC ^= c;
        m_nRxState = FS_DONE;
        break;
    default:
        m_nRxState = FS_DONE;
        break;
    }
}

EReplyKind CLineFraming::ReplyKind(int code)
{
    if (code < 10)
        return REPLY_NONE;
    if (code >= 20 && code <= 29)
        return REPLY_BLOCK;
    return code < RC_NAK ? REPLY_ACK : REPLY_NAK;
}

std::string CLineFraming::ReplyFor(int code, const CVT7181Core& terminal)
{
    const EReplyKind kind = ReplyKind(code);
    if (kind == REPLY_NONE)
        return std::string();
    if (kind == REPLY_BLOCK) {
        int length = terminal.m_nTxLength;
        if (length < 0)
            length = 0;
        if (length > static_cast<int>(terminal.m_strTxBlock.size()))
            length = static_cast<int>(terminal.m_strTxBlock.size());
        return terminal.m_strTxBlock.substr(0, static_cast<size_t>(length));
    }
    const int station = terminal.m_nCurStation;
    const unsigned char status =
        (terminal.m_pStations && station >= 0 && station <= NO_STATION) ? (*terminal.m_pStations)[station].status : 0;
    std::string reply;
    reply.push_back(static_cast<char>(SYN));
    reply.push_back(static_cast<char>(SYN));
    reply.push_back(static_cast<char>(status));
    reply.push_back(static_cast<char>(kind == REPLY_ACK ? ACK : NAK));
    return reply;
}
