// One terminal without a window and without a socket: a terminal session
// (the terminal's own interpreter, key actions and transmit block, with the
// line framing and the replies) as the window drives it. Bytes come in
// through Receive and the reply goes back as its result; time comes from the
// caller.
#pragma once

#include <cstdint>
#include <string>

#include "drivescreen.h"
#include "linkcontroller.h"
#include "session.h"
#include "sessionlisteners.h"
#include "vt7181core.h"

namespace vdrive {

// The driver's connection makes its one attempt itself and reports it here;
// the link controller keeps the state and its words as every front end
// does, with no attempt after a drop.
class CDriveTerminal : private CLinkPort {
public:
    explicit CDriveTerminal(unsigned char nQLSA);
    CDriveTerminal(const CDriveTerminal&) = delete;
    CDriveTerminal& operator=(const CDriveTerminal&) = delete;

    // The connection is up: a new connection starts from the idle parse
    // state. While it is down nothing is answered.
    void Connected(int64_t nNowMs);
    void Disconnected();
    bool IsConnected() const { return m_link.IsConnected(); }

    // One read of the connection: framed, checked and interpreted; returns
    // the one reply it calls for, empty for none.
    std::string Receive(const std::string& strBytes, int64_t nNowMs);
    // The window's 250 ms tick: the terminal stamps its station time-out.
    void Tick(int64_t nNowMs);
    // When Tick is next due.
    int64_t TickDue() const { return m_nNextTickMs; }

    // The keyboard path: characters as typed, keys of the key table, and
    // Ctrl+A to Ctrl+I as function keys 1 to 9.
    void Type(const std::string& strText, int64_t nNowMs);
    void Key(unsigned char nCode, bool bCtrl, int64_t nNowMs);
    void Function(int nNumber, int64_t nNowMs);
    bool PlaceCursor(int nRow, int nColumn, int64_t nNowMs);

    // Screen codes as shown from a cell on; false when the text does not fit.
    bool TextAt(int nRow, int nColumn, const std::string& strCodes) const;
    bool TextAnywhere(const std::string& strCodes) const;
    std::string ShownFrom(int nRow, int nColumn, size_t nCount) const;
    // Screen codes as shown from a cell to the end of its field (the cells
    // after it as protected or unprotected as it is) or of its row, whichever
    // comes first, trailing blanks dropped.
    std::string FieldFrom(int nRow, int nColumn) const;
    int Status() const;
    CDriveScreen Screen() const;

    // When the screen last changed, as seen by this driver; and a count that
    // moves with every change.
    int64_t LastChangeMs() const { return m_nLastChangeMs; }
    unsigned long ChangeCount() const { return m_core.ChangeCount(); }

    // The host's response time of the last round trip, once: from the
    // transmit or function key to the first message after the block that
    // changed the screen (see Receive). False when none has completed since
    // the last call.
    bool TakeResponseTime(int64_t& nMs);
    // Reads from the host, and how many of them failed the block check.
    long Reads() const { return m_nReads; }
    long BadChecks() const { return m_nBadChecks; }
    int64_t LastReadMs() const { return m_nLastReadMs; }

    const CVT7181Core& Core() const { return m_core; }

private:
    // The driver's connection opens and closes itself and keeps no timer
    // for the link: there is no Connect now and no attempt after a drop.
    void OpenLink() override {}
    void CloseLink() override {}
    void ArmTimer(ELinkTimer, int) override {}
    void CancelTimer(ELinkTimer) override {}
    int64_t NowMs() const override { return m_nNowMs; }
    static CLinkRules LinkRules();

    void NoteChange(int64_t nNowMs);
    std::string ShownScreen() const;

    CTerminalSession m_session;
    CLinkController m_link;
    CVT7181Core& m_core;
    // The time of the call being handled, for the round-trip timer.
    int64_t m_nNowMs = 0;
    CRoundTripTimer m_roundTrip;
    unsigned long m_nSeenChanges = 0;
    int64_t m_nLastChangeMs = 0;
    int64_t m_nNextTickMs = 0;
    long m_nReads = 0;
    long m_nBadChecks = 0;
    int64_t m_nLastReadMs = 0;
};

}  // namespace vdrive
