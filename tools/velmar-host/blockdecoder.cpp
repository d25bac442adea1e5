// Reply stream parser and data block decoder.
#include "blockdecoder.h"

#include "hostproto.h"

namespace vhost {

namespace {

// Turns a terminal's byte stream into a queue of replies and takes data blocks apart into fields.
// Feed drives Step, a state machine that gathers the current frame in m_strFrame and bytes fitting
// no reply in m_strGarbage; both last between calls, so a reply may arrive in pieces. Emit queues
// a finished frame behind any garbage that came before it, and Next hands the queue out in order.
// A complete block passes through DecodeBlock, which checks the framing and leaves the text to
// DecodeBlockText. The describing functions and FormMismatch work on the decoded results and
// change nothing.
constexpr size_t BLOCK_HEADING = 5;  // SYN SYN SOH addr STX
// The two further bytes are ETX and the check character, so a block with empty text is 7 bytes
// long.
constexpr size_t MIN_BLOCK = BLOCK_HEADING + 2;

// The byte after ESC is a function number, and function 3 is the value of
// ETX: only an ETX that does not follow ESC ends the text.
bool HasBareEtx(const std::string& strText)
{
    for (size_t i = 0; i < strText.size(); ++i) {
        const uint8_t c = static_cast<uint8_t>(strText[i]);
        // In ESC ETX ETX the first ETX is skipped as the function number and the second is found.
        // An ESC at the very end just ends the loop.
        if (c == ESC)
            ++i;
        else if (c == ETX)
            return true;
    }
    return false;
}

}  // namespace

bool CDataBlock::HasField(int nField) const
{
    // Number 0 stands for the text before the first mark and exists when that text is not empty.
    // Marked fields count from 1 and exist even when empty.
    if (nField == 0)
        return !m_strLeading.empty();
    return nField > 0 && static_cast<size_t>(nField) <= m_vFields.size();
}

std::string CDataBlock::FieldText(int nField) const
{
    if (nField == 0)
        return m_strLeading;
    // Keeps negative and too large numbers away from the index below; the caller gets an empty
    // string for them.
    if (!HasField(nField))
        return std::string();
    return m_vFields[static_cast<size_t>(nField) - 1].m_strText;
}

std::string CDataBlock::TrimmedField(int nField) const
{
    return TrimTrailingSpaces(FieldText(nField));
}

std::string TrimTrailingSpaces(const std::string& str)
{
    const size_t nEnd = str.find_last_not_of(' ');
    return nEnd == std::string::npos ? std::string() : str.substr(0, nEnd + 1);
}

// Fills in the text, the fields and the function number, clearing what an earlier decode left
// there. The address and the check results are not touched; DecodeBlock sets those.
void DecodeBlockText(const std::string& strText, CDataBlock& block)
{
    block.m_strText = strText;
    block.m_strLeading.clear();
    block.m_vFields.clear();
    block.m_nFunction = 0;
    // A function key sends ESC and its number instead of the screen.
    if (strText.size() == 2 && static_cast<uint8_t>(strText[0]) == ESC) {
        block.m_nFunction = static_cast<uint8_t>(strText[1]);
        return;
    }
    for (char ch : strText) {
        const uint8_t c = static_cast<uint8_t>(ch);
        // The mark opens a field and is not kept in its text. AB DC2 C DC3 gives the leading text
        // AB, a steady field 1 holding C and a flashing, empty field 2.
        if (c == DC2 || c == DC3) {
            CBlockField field;
            field.m_bFlashing = c == DC3;
            block.m_vFields.push_back(field);
            continue;
        }
        // Text after a protected gap but without a new mark belongs, as far
        // as the block shows, to the field before it.
        if (block.m_vFields.empty())
            block.m_strLeading += ch;
        else
            block.m_vFields.back().m_strText += ch;
    }
}

// Returns false for broken framing, with the reason in strError and the caller's block unchanged.
// A wrong check character is no such failure: the block is decoded, true is returned and
// m_bCheckOk is false, so callers must look at that as well.
bool DecodeBlock(const std::string& strFrame, CDataBlock& block, std::string& strError)
{
    const size_t n = strFrame.size();
    if (n < MIN_BLOCK) {
        strError = "block too short (" + std::to_string(n) + " bytes)";
        return false;
    }
    if (static_cast<uint8_t>(strFrame[0]) != SYN || static_cast<uint8_t>(strFrame[1]) != SYN) {
        strError = "block does not start with SYN SYN";
        return false;
    }
    if (static_cast<uint8_t>(strFrame[2]) != SOH) {
        strError = "no SOH after SYN SYN";
        return false;
    }
    if (static_cast<uint8_t>(strFrame[4]) != STX) {
        strError = "no STX after the address";
        return false;
    }
    if (static_cast<uint8_t>(strFrame[n - 2]) != ETX) {
        strError = "no ETX before the check character";
        return false;
    }
    // Leaves off the heading, the ETX and the check character: a frame of 10 bytes has 3 bytes of
    // text, at offsets 5 to 7.
    const std::string strText = strFrame.substr(BLOCK_HEADING, n - MIN_BLOCK);
    if (HasBareEtx(strText)) {
        strError = "ETX inside the text";
        return false;
    }
    block = CDataBlock();
    block.m_nAddress = static_cast<uint8_t>(strFrame[3]);
    block.m_nCheck = static_cast<uint8_t>(strFrame[n - 1]);
    block.m_nWantCheck = BlockCheck(strText);
    block.m_bCheckOk = block.m_nCheck == block.m_nWantCheck;
    DecodeBlockText(strText, block);
    return true;
}

size_t BlockBytes(const CDataBlock& block)
{
    // Capacities are added up and not sizes, since a string or vector holds its reserved memory
    // whether it is filled or not.
    size_t n = block.m_strText.capacity() + block.m_strLeading.capacity() +
               block.m_vFields.capacity() * sizeof(CBlockField);
    for (const CBlockField& field : block.m_vFields)
        n += field.m_strText.capacity();
    return n;
}

std::vector<std::string> DescribeBlock(const CDataBlock& block)
{
    std::vector<std::string> lines;
    if (block.m_nFunction != 0) {
        std::string str = "function " + std::to_string(block.m_nFunction);
        // Numbers 1 to 9 map to the letters A to I, so function 3 is shown as Ctrl+C.
        if (block.m_nFunction >= 1 && block.m_nFunction <= 9)
            str += std::string(" (Ctrl+") + static_cast<char>('A' + block.m_nFunction - 1) + ")";
        else
            str += " (not a function key number)";
        lines.push_back(str);
        return lines;
    }
    if (block.m_strText.empty()) {
        lines.push_back("empty block (no text between the start-of-message mark and the cursor)");
        return lines;
    }
    if (!block.m_strLeading.empty())
        lines.push_back("text before any field: \"" + ShowHostText(block.m_strLeading) + "\"");
    for (size_t i = 0; i < block.m_vFields.size(); ++i) {
        const CBlockField& field = block.m_vFields[i];
        // Trailing blanks are dropped from the description alone; the field keeps its full length,
        // which FormMismatch compares.
        lines.push_back("field " + std::to_string(i + 1) + (field.m_bFlashing ? ", flashing" : ", steady") +
                        ": \"" + ShowHostText(TrimTrailingSpaces(field.m_strText)) + "\"");
    }
    return lines;
}

void CReplyParser::Feed(const std::string& strBytes)
{
    for (char ch : strBytes)
        Step(static_cast<uint8_t>(ch));
}

bool CReplyParser::Next(CReply& reply)
{
    // With nothing queued the caller's reply is left as it was.
    if (m_queue.empty())
        return false;
    reply = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

bool CReplyParser::HasPartial() const
{
    return !m_strFrame.empty() || !m_strGarbage.empty();
}

void CReplyParser::Flush()
{
    // Noted before m_strFrame is emptied, because it chooses the reason below. The unfinished
    // frame joins the garbage before it, and both go out as one reply.
    const bool bCutOff = !m_strFrame.empty();
    m_strGarbage += m_strFrame;
    m_strFrame.clear();
    m_eState = HUNT;
    EmitGarbage(bCutOff ? "incomplete reply" : "bytes outside any reply");
}

void CReplyParser::Clear()
{
    m_strFrame.clear();
    m_strGarbage.clear();
    m_eState = HUNT;
    // Finished replies not yet taken by Next are dropped too, unlike in Flush, which keeps them
    // and adds the remainder.
    m_queue.clear();
}

size_t CReplyParser::HeldBytes() const
{
    size_t n = m_strFrame.capacity() + m_strGarbage.capacity();
    for (const CReply& reply : m_queue)
        n += sizeof reply + reply.m_strBytes.capacity() + reply.m_strError.capacity() + BlockBytes(reply.m_block);
    return n;
}

void CReplyParser::Emit(EReplyKind eKind, const std::string& strError)
{
    CReply reply;
    reply.m_eKind = eKind;
    reply.m_strBytes = m_strFrame;
    reply.m_strError = strError;
    // Queued ahead of this reply, so that the queue keeps the order in which the bytes arrived.
    EmitGarbage("bytes outside any reply");
    if (eKind == REPLY_ACK || eKind == REPLY_NAK)
        reply.m_nStatus = m_nFirst;
    // DecodeBlock writes its reason straight into the reply, so a block it refuses still goes out,
    // as a malformed one with its bytes.
    if (eKind == REPLY_BLOCK && !DecodeBlock(m_strFrame, reply.m_block, reply.m_strError))
        reply.m_eKind = REPLY_BAD_BLOCK;
    m_queue.push_back(std::move(reply));
    m_strFrame.clear();
    m_eState = HUNT;
}

void CReplyParser::EmitGarbage(const std::string& strReason)
{
    // Lets callers flush without asking first; no empty garbage reply is ever queued.
    if (m_strGarbage.empty())
        return;
    CReply reply;
    reply.m_eKind = REPLY_GARBAGE;
    reply.m_strBytes = m_strGarbage;
    reply.m_strError = strReason;
    m_queue.push_back(std::move(reply));
    m_strGarbage.clear();
}

void CReplyParser::StartFrame()
{
    m_strFrame.assign(1, static_cast<char>(SYN));
    m_eState = SYN1;
}

// A frame that went wrong becomes unrecognised bytes; the byte that broke it
// may itself begin the next frame.
void CReplyParser::Resync(uint8_t c)
{
    m_strGarbage += m_strFrame;
    m_strFrame.clear();
    m_eState = HUNT;
    if (c == SYN) {
        StartFrame();
        return;
    }
    AddGarbage(c);
}

void CReplyParser::AddGarbage(uint8_t c)
{
    m_strGarbage += static_cast<char>(c);
    // Bounds what a stream without any reply can pile up. A longer run of such bytes comes out as
    // several garbage replies.
    if (m_strGarbage.size() >= MAX_GARBAGE_BYTES)
        EmitGarbage("bytes outside any reply");
}

void CReplyParser::Step(uint8_t c)
{
    switch (m_eState) {
    case HUNT:
        if (c == SYN) {
            StartFrame();
            return;
        }
        AddGarbage(c);
        return;
    case SYN1:
        if (c != SYN) {
            Resync(c);
            return;
        }
        m_strFrame += static_cast<char>(c);
        m_eState = SYNCED;
        return;
    case SYNCED:
        // Extra SYNs are fill before the reply proper.
        if (c == SYN)
            return;
        // Fill was not stored, so the frame holds exactly two SYNs and its bytes lie where
        // DecodeBlock looks for them: after five SYNs, SOH is still at offset 2.
        m_strFrame += static_cast<char>(c);
        m_nFirst = c;
        m_eState = FIRST;
        return;
    case FIRST:
        m_strFrame += static_cast<char>(c);
        // A status byte followed by ACK or NAK is a short reply, even when the
        // status byte happens to equal SOH.
        if (c == ACK || c == NAK) {
            Emit(c == ACK ? REPLY_ACK : REPLY_NAK);
            return;
        }
        if (m_nFirst != SOH) {
            // Resync places c itself, as garbage or as the start of a new frame, so it must leave
            // the old frame first or it would be counted twice.
            m_strFrame.pop_back();
            Resync(c);
            return;
        }
        m_eState = BLOCK_STX;  // c was the block's address
        return;
    case BLOCK_STX:
        m_strFrame += static_cast<char>(c);
        // The offending byte stays in the malformed block and is not tried as the start of a new
        // frame, even if it is SYN.
        if (c != STX) {
            Emit(REPLY_BAD_BLOCK, "no STX after the block's address");
            return;
        }
        m_eState = BLOCK_TEXT;
        return;
    case BLOCK_TEXT:
        m_strFrame += static_cast<char>(c);
        if (c == ESC) {
            m_eState = BLOCK_ESC_ARG;
            return;
        }
        if (c == ETX) {
            m_eState = BLOCK_CHECK;
            return;
        }
        // The limit counts the whole frame, heading included. Once it is reached the parser hunts
        // again, and the rest of the overlong block is then taken as garbage until a SYN.
        if (m_strFrame.size() >= MAX_BLOCK_BYTES)
            Emit(REPLY_BAD_BLOCK, "block longer than " + std::to_string(MAX_BLOCK_BYTES) + " bytes without ETX");
        return;
    case BLOCK_ESC_ARG:
        // The function number, whatever its value.
        m_strFrame += static_cast<char>(c);
        // Back to the text without looking at the value, so an ETX or a second ESC here neither
        // ends the block nor starts another pair.
        m_eState = BLOCK_TEXT;
        return;
    case BLOCK_CHECK:
        // Any value is taken as the check character, even SYN or ETX, since the byte's place alone
        // tells what it is.
        m_strFrame += static_cast<char>(c);
        Emit(REPLY_BLOCK);
        return;
    }
}

std::string DescribeReply(const CReply& reply)
{
    switch (reply.m_eKind) {
    case REPLY_ACK: return "ACK, status " + DescribeStatus(reply.m_nStatus);
    case REPLY_NAK: return "NAK, status " + DescribeStatus(reply.m_nStatus);
    case REPLY_BAD_BLOCK: return "malformed block: " + reply.m_strError;
    case REPLY_GARBAGE: return "unrecognised bytes (" + reply.m_strError + ")";
    case REPLY_BLOCK: break;
    }
    std::string str = "block from station " + HexByte(reply.m_block.m_nAddress);
    if (!reply.m_block.m_bCheckOk)
        str += ", WRONG block check";
    for (const std::string& strLine : DescribeBlock(reply.m_block))
        str += "; " + strLine;
    return str;
}

}  // namespace vhost

namespace vhost {

// Compares a block's fields with the lengths of a form's fields, in order. An empty string means
// that they fit; otherwise it is the reason they do not.
std::string FormMismatch(const CDataBlock& block, const std::vector<int>& vLengths)
{
    // A function key sends no fields, so there is nothing to compare.
    if (block.m_nFunction != 0)
        return std::string();
    const size_t nFields = block.m_vFields.size();
    const std::string strCounts = "the block holds " + std::to_string(nFields) + " field(s), the form " +
                                  std::to_string(vLengths.size());
    // Fewer fields than the form has are accepted, since the block's text ends at the cursor. More
    // are refused here, which also keeps vLengths[i] below in range.
    if (nFields > vLengths.size())
        return strCounts;
    if (!block.m_strLeading.empty())
        return "the block holds text before its first field";
    for (size_t i = 0; i < nFields; ++i) {
        const size_t nLength = block.m_vFields[i].m_strText.size();
        const size_t nWant = static_cast<size_t>(vLengths[i]);
        const bool bLast = i + 1 == nFields;
        // The last field sent may be short, as the cursor can stand inside it; those before it
        // must match exactly. For a form of 10, 5 and 8, fields of 10 and 3 fit, while 7 and 5
        // fail at field 1.
        if (nLength == nWant || (bLast && nLength < nWant))
            continue;
        return strCounts + ", and field " + std::to_string(i + 1) + " is " + std::to_string(nLength) +
               " character(s) long where the form's is " + std::to_string(nWant);
    }
    return std::string();
}

}  // namespace vhost
