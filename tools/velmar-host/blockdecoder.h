// Reading what the terminal sends back: the reply stream parser splits the
// bytes of the connection into short replies, data blocks and unrecognised
// bytes; the block decoder turns a data block into its fields.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vhost {

// One run of text that follows a field mark in a data block.
struct CBlockField {
    bool m_bFlashing = false;  // DC3 mark (flashing field) rather than DC2 (steady)
    std::string m_strText;     // host codes, as sent; LF marks a line end
};

struct CDataBlock {
    uint8_t m_nAddress = 0;
    bool m_bCheckOk = false;
    uint8_t m_nCheck = 0;      // the check character received
    uint8_t m_nWantCheck = 0;  // the check the text and ETX call for
    int m_nFunction = 0;       // 1..9 for Ctrl+A..I, 0 for a screen text
    std::string m_strText;     // the whole text between STX and ETX
    std::string m_strLeading;  // text before the first field mark, if any
    std::vector<CBlockField> m_vFields;

    // Field 0 is the leading text without a mark; fields from 1 on follow a mark.
    bool HasField(int nField) const;
    std::string FieldText(int nField) const;
    // The field's text without the spaces left at its end by blank cells.
    std::string TrimmedField(int nField) const;
};

// The bytes a block holds in its texts and fields, for bounds on memory.
size_t BlockBytes(const CDataBlock& block);

// Decodes a whole data block (SYN SYN SOH addr STX text ETX bcc). Returns
// false, with the reason in strError, when the framing is wrong; a block with
// a wrong check character decodes (m_bCheckOk false).
bool DecodeBlock(const std::string& strFrame, CDataBlock& block, std::string& strError);

// Decodes the fields of a block's text.
void DecodeBlockText(const std::string& strText, CDataBlock& block);

// Several lines of plain words: the fields with their kind and text, or the
// function number.
std::vector<std::string> DescribeBlock(const CDataBlock& block);

std::string TrimTrailingSpaces(const std::string& str);

// Whether a screen text block fits a form whose fields have these lengths, in
// order: empty when it does, else why not in plain words. The block ends at
// the cursor, so it may hold fewer fields than the form, its last one cut
// short; every field before that has the form's length. Text typed outside a
// field comes back as a field of its own, which shows as a field too many or
// of the wrong length. A function key fits any form.
std::string FormMismatch(const CDataBlock& block, const std::vector<int>& vLengths);

enum EReplyKind {
    REPLY_ACK,       // SYN SYN status ACK
    REPLY_NAK,       // SYN SYN status NAK
    REPLY_BLOCK,     // a data block with correct framing (its check may be wrong)
    REPLY_BAD_BLOCK, // a block whose framing went wrong
    REPLY_GARBAGE,   // bytes that belong to no reply
};

struct CReply {
    EReplyKind m_eKind = REPLY_GARBAGE;
    uint8_t m_nStatus = 0;  // for ACK and NAK
    std::string m_strBytes; // the bytes as received
    CDataBlock m_block;     // for REPLY_BLOCK
    std::string m_strError; // for REPLY_BAD_BLOCK and REPLY_GARBAGE
};

// One reply in plain words, as the trace shows it: "ACK, status 0x60 (...)",
// or a block with its fields.
std::string DescribeReply(const CReply& reply);

// Splits the byte stream from the terminal into replies. Replies may arrive
// in pieces or several in one read; memory stays bounded whatever arrives.
class CReplyParser {
public:
    void Feed(const std::string& strBytes);
    // Takes the next complete reply; false when none is waiting.
    bool Next(CReply& reply);
    // True while part of a reply (or unrecognised bytes) is held back.
    bool HasPartial() const;
    // Gives up what is held back: a reply that did not come whole within the
    // reply time-out is reported as unrecognised bytes.
    void Flush();
    // Drops what is held back and every reply not yet taken.
    void Clear();
    // The bytes held: the reply being read, unrecognised bytes and the
    // replies not yet taken.
    size_t HeldBytes() const;

    // A block longer than any screen can produce is broken off here.
    static constexpr size_t MAX_BLOCK_BYTES = 4096;
    // Unrecognised bytes are reported in pieces of at most this size.
    static constexpr size_t MAX_GARBAGE_BYTES = 256;

private:
    enum EState { HUNT, SYN1, SYNCED, FIRST, BLOCK_STX, BLOCK_TEXT, BLOCK_ESC_ARG, BLOCK_CHECK };

    void Step(uint8_t c);
    void StartFrame();
    void Emit(EReplyKind eKind, const std::string& strError = std::string());
    void EmitGarbage(const std::string& strReason);
    void Resync(uint8_t c);
    // Keeps a byte outside any reply, reporting the run when it grows long.
    void AddGarbage(uint8_t c);

    EState m_eState = HUNT;
    std::string m_strFrame;    // bytes of the reply being read
    std::string m_strGarbage;  // bytes that belong to no reply
    uint8_t m_nFirst = 0;      // the byte after SYN SYN
    std::deque<CReply> m_queue;
};

}  // namespace vhost
