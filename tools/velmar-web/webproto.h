// The messages between velmar-web and its page, without any socket: what
// the page sends (keys, typed text, a paste, function keys, a click, connect
// and disconnect) parsed from its small JSON objects, and what the server
// sends back (the cells that changed since the page last heard, the cursor,
// the SOM, the status line and the title) written as JSON.
#pragma once

#include <string>
#include <vector>

class CVDUCore;

namespace vweb {

enum EPageMessage : unsigned char {
    PAGE_KEY,
    PAGE_TEXT,
    PAGE_PASTE,
    PAGE_FUNCTION,
    PAGE_CURSOR,
    PAGE_CONNECT,
    PAGE_DISCONNECT,
};

struct CPageMessage {
    EPageMessage eType = PAGE_KEY;
    unsigned char nKeyCode = 0;  // PAGE_KEY: the terminal's key code
    bool bCtrl = false;          // PAGE_KEY: with the control key
    std::string strText;         // PAGE_TEXT, PAGE_PASTE: UTF-8 as the page sent it
    int nOmitted = 0;            // PAGE_PASTE: characters the page cut off itself
    int nNumber = 0;             // PAGE_FUNCTION: 1 to 9
    int nRow = 0;                // PAGE_CURSOR
    int nColumn = 0;
};

// The largest text a page may send in one message, in bytes of UTF-8: a
// screen's worth of characters of up to four bytes each. A paste beyond a
// screen is cut by the page, as the window cuts its own.
constexpr size_t MAX_TEXT_BYTES = 8192;

// One message of the page. False, with the reason (for the close frame),
// when it is not one of the messages above exactly: not a JSON object, a
// field missing, unknown or twice, a key name the terminal does not have, a
// number out of range.
// A cursor message names a cell of a screen of nRows by nColumns: one off
// the screen is refused here, before the terminal sees it.
constexpr int MAX_CELL_NUMBER = 0xFF;
bool ParsePageMessage(const std::string& strJson, CPageMessage& message, std::string& strError,
                      int nRows = MAX_CELL_NUMBER + 1, int nColumns = MAX_CELL_NUMBER + 1);

// The parts of the page's status line and title that are not on the screen.
struct CPageState {
    std::string strLink;  // "Connected" or "Disconnected", as the window's status bar
    // Why the link is down and what the operator can do, until the link
    // changes again; empty while connected or after the operator's Disconnect.
    std::string strReason;
    int nStatus = 0;      // the keyboard station's status byte
    bool bBlockWaiting = false;
    std::string strTitle;
    // Told once, in a page's first message: the secret that takes this
    // terminal up again from a page of the same tab (empty: the page cannot
    // resume), and whether the page that asked to resume got its terminal
    // back (RESUME_NOT_ASKED: it did not ask).
    std::string strResumeKey;
    int nResumed = RESUME_NOT_ASKED;
    static constexpr int RESUME_NOT_ASKED = -1;
};

// What the page has been told, so that only changes go out. The first
// message is the whole screen.
class CScreenWatch {
public:
    // {"type":"screen",...} with what changed since the last call, or an
    // empty string when nothing did. strNote, when not empty, goes with it
    // as a note to show for a while (a failed connection attempt). The
    // watch takes the display's damage: only the rows it names are looked
    // at, so the display has no other taker of its damage.
    std::string Changes(CVDUCore& display, const CPageState& state, const std::string& strNote);

private:
    bool m_bSent = false;
    // Each cell's shown code and attributes as the page last heard them.
    std::vector<unsigned char> m_vCodes;
    std::vector<unsigned short> m_vAttrs;
    int m_nCursor = -1;
    int m_nSOM = -1;
    CPageState m_state;
};

}  // namespace vweb
