// Listeners of a terminal session that every front end may use: the line
// log, the recording of the operator's session, and the host's response
// time as the operator waits it. No toolkit in here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "recorder.h"
#include "session.h"

// Writes the line log (see linewords.h) into the terminal's log while it is
// open: every read, every reply and every line about the link.
class CLineLogListener : public CSessionListener {
public:
    explicit CLineLogListener(CVT7181Core& terminal) : m_terminal(terminal) {}

    void OnHostRead(const std::string& strRead) override;
    void OnReply(const CReply& reply) override;
    void OnLink(ELinkEvent eEvent, const std::string& strText) override;

private:
    CVT7181Core& m_terminal;
};

// Feeds the session recorder: the host's screens, the operator's typing,
// keys, functions and cursor placements.
class CRecordingListener : public CSessionListener {
public:
    CRecordingListener(CSessionRecorder& recorder, const CVDUCore& screen) : m_recorder(recorder), m_screen(screen) {}

    void OnScreenChanged(EChangeCause eCause) override;
    void OnTyped(int nValue) override;
    void OnKey(unsigned char nCode, bool bShift, bool bCtrl) override;
    void OnFunction(int nNumber) override;
    void OnCursorPlaced(int nRow, int nColumn) override;

private:
    CSessionRecorder& m_recorder;
    const CVDUCore& m_screen;
};

// The host's response time of a round trip. It starts when the operator
// presses transmit or a function key: the wait for the host's poll is part of
// what the operator waits for. It ends with the read that brings the host's
// answer to the screen: the first read, after the block has gone out in
// reply to a poll, that the terminal acknowledges and that changes the
// screen. Polls and acknowledgements change nothing, and a block the host
// asks for again (a wrong check) does not start a new trip.
class CRoundTripTimer : public CSessionListener {
public:
    // Milliseconds on the caller's clock.
    using Clock = std::function<int64_t()>;
    explicit CRoundTripTimer(Clock clock) : m_clock(std::move(clock)) {}

    // The response time of the last round trip, once; false when none has
    // completed since the last call.
    bool TakeResponseTime(int64_t& nMs);

    void OnHostRead(const std::string& strRead) override;
    void OnScreenChanged(EChangeCause eCause) override;
    void OnReply(const CReply& reply) override;
    void OnKey(unsigned char nCode, bool bShift, bool bCtrl) override;
    void OnFunction(int nNumber) override;

private:
    void Start();

    // A block waiting for its poll, then one gone and waiting for the host's
    // next screen.
    enum ETrip : unsigned char { TRIP_NONE, TRIP_BLOCK_READY, TRIP_BLOCK_SENT };
    Clock m_clock;
    ETrip m_eTrip = TRIP_NONE;
    bool m_bReadChanged = false;  // the read being handled changed the screen
    bool m_bResponseTaken = true;
    int64_t m_nTransmitMs = 0;
    int64_t m_nResponseMs = 0;
};
