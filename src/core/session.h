// One terminal on a line, without a window: the terminal core with the line
// framing, the replies it owes the host and the operator's keys. Every front
// end (the window, velmar-drive) drives a terminal through it unchanged: a
// host read goes in and the reply to send comes out as a value; keys go in;
// listeners hear what happened (the line log, the recorder, timings, a
// window's status bar). No toolkit and no socket in here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lineframing.h"
#include "vt7181core.h"

// The terminal's tick, as every front end runs it: the flash phase turns
// and the keyboard station's time-out is stamped again (CTerminalSession::Tick).
constexpr int TICK_MS = 250;

// The reply to one host read.
struct CReply {
    EReplyKind eKind = REPLY_NONE;
    int nCode = RC_NONE;   // the interpreter's result code, or RC_BAD_BCC
    std::string strBytes;  // what goes on the line; empty for none
};

// What made the screen change.
enum EChangeCause : unsigned char { CHANGE_HOST, CHANGE_KEYBOARD };

// Lines about the link: it came up, it went down, or a note (a failed
// attempt, the window closing) that changes nothing.
enum ELinkEvent : unsigned char { LINK_CONNECTED, LINK_DISCONNECTED, LINK_NOTE };

// Hears what happens in a session; each method does nothing unless
// overridden. Over one host read the order is: the read, the change of the
// screen (when it changed), the reply (when one goes out).
class CSessionListener {
public:
    virtual ~CSessionListener() = default;
    // A host read, each byte masked to 7 bits as the framing sees it.
    virtual void OnHostRead(const std::string& /*strRead*/) {}
    virtual void OnScreenChanged(EChangeCause /*eCause*/) {}
    // A reply to send; only while connected, never an empty one.
    virtual void OnReply(const CReply& /*reply*/) {}
    // A character typed or pasted, as the keyboard gives it; heard before
    // the window repaints.
    virtual void OnTyped(int /*nValue*/) {}
    // A key of the key table after its action, transmit among them.
    virtual void OnKey(unsigned char /*nCode*/, bool /*bShift*/, bool /*bCtrl*/) {}
    // A transmit of function number 1 to 9 (Ctrl+A to Ctrl+I).
    virtual void OnFunction(int /*nNumber*/) {}
    virtual void OnCursorPlaced(int /*nRow*/, int /*nColumn*/) {}
    virtual void OnLink(ELinkEvent /*eEvent*/, const std::string& /*strText*/) {}
};

class CTerminalSession {
public:
    // A session with a terminal core of its own.
    CTerminalSession();
    // A session on a terminal that lives elsewhere (the window's terminal is
    // a window and a core at once); it must outlive the session.
    explicit CTerminalSession(CVT7181Core& core);
    CTerminalSession(const CTerminalSession&) = delete;
    CTerminalSession& operator=(const CTerminalSession&) = delete;

    CVT7181Core& Core() { return m_core; }
    const CVT7181Core& Core() const { return m_core; }

    // Listeners are not owned; each hears events in the order added.
    void AddListener(CSessionListener& listener);
    void RemoveListener(CSessionListener& listener);

    // A new connection starts from the idle parse state: a frame cut off by
    // a dropped link must not swallow the next host's polls. While the link
    // is down reads are still interpreted, but nothing is answered. A
    // disconnect of a link that was not up is not heard.
    void Connected(const std::string& strText);
    void Disconnected(const std::string& strText);
    bool IsConnected() const { return m_bConnected; }
    // A line about the link that changes nothing.
    void NoteLink(const std::string& strText);

    // One read of the connection: framed, checked and interpreted; the reply
    // it calls for, of kind REPLY_NONE with no bytes when none is due.
    CReply Receive(const std::string& strBytes);
    // Frames, checks and interprets a read as Receive does, but tells no
    // listener and answers nothing: for callers that want only what the read
    // does to the terminal. Returns the result code.
    int Interpret(const std::string& strBytes);
    // The reply bytes a result code selects on a terminal, whatever the link.
    static CReply ReplyFor(int nCode, const CVT7181Core& core);

    // The keyboard path. A typed character is written at the cursor as the
    // keyboard writes it; a key of the key table acts with the modifiers
    // held; a function key 1 to 9 transmits with the control key held.
    void TypeChar(int nValue);
    void Key(unsigned char nCode, bool bShift, bool bCtrl);
    void Function(int nNumber, bool bShift = false);
    // False, and nothing heard, when the cell is off the screen; the core's
    // check reports that on standard error, so callers hold the cell to the
    // screen first.
    bool PlaceCursor(unsigned char nRow, unsigned char nColumn);
    // The 250 ms tick: the keyboard station's time-out is stamped again.
    void Tick();
    // The keyboard station's status byte: ST_SEND while a block waits for
    // the host's poll.
    int KeyboardStatus() const;

private:
    // Masks a read to 7 bits into m_strRead: once, for the listeners and the framing.
    void Mask(const std::string& strBytes);
    template <typename F>
    void Tell(F event);
    void TellIfChanged(unsigned long nChangesBefore, EChangeCause eCause);

    std::unique_ptr<CVT7181Core> m_pOwnCore;
    CVT7181Core& m_core;
    CLineFraming m_framing;
    bool m_bConnected = false;
    std::string m_strRead;  // the read being handled, masked
    std::vector<CSessionListener*> m_listeners;
};
