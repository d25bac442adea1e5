// The line log, the recorder and the round-trip timing as listeners of a
// terminal session.
#include "sessionlisteners.h"

#include "linewords.h"

// These listeners turn session events into log lines, recorder calls and a response time. The log
// and the recorder pass each event on, while the timer is a small state machine: transmit starts
// it, a block reply moves it on and an acknowledged read that changed the screen ends it. It
// depends on the session's order of read, change, reply within one host read.
void CLineLogListener::OnHostRead(const std::string& strRead)
{
    LogMaskedHostRead(m_terminal, strRead);
}

void CLineLogListener::OnReply(const CReply& reply)
{
    LogReply(m_terminal, reply.strBytes);
}

void CLineLogListener::OnLink(ELinkEvent, const std::string& strText)
{
    LogLinkEvent(m_terminal, strText);
}

void CRecordingListener::OnScreenChanged(EChangeCause eCause)
{
    // The recording waits for the host's screens; the operator's own
    // changes are written as the keys that made them.
    if (eCause == CHANGE_HOST)
        m_recorder.ScreenReceived(m_screen);
}

void CRecordingListener::OnTyped(int nValue)
{
    m_recorder.CharTyped(nValue);
}

void CRecordingListener::OnKey(unsigned char nCode, bool, bool bCtrl)
{
    m_recorder.Key(nCode, bCtrl);
}

void CRecordingListener::OnFunction(int nNumber)
{
    m_recorder.Function(nNumber);
}

void CRecordingListener::OnCursorPlaced(int nRow, int nColumn)
{
    m_recorder.CursorPlaced(static_cast<unsigned char>(nRow), static_cast<unsigned char>(nColumn));
}

bool CRoundTripTimer::TakeResponseTime(int64_t& nMs)
{
    // True from the start, so nothing is handed out before a first trip completes; nMs is then
    // left untouched.
    if (m_bResponseTaken)
        return false;
    m_bResponseTaken = true;
    nMs = m_nResponseMs;
    return true;
}

void CRoundTripTimer::Start()
{
    // A transmit during an unfinished trip starts the timing afresh.
    m_eTrip = TRIP_BLOCK_READY;
    m_nTransmitMs = m_clock();
}

void CRoundTripTimer::OnKey(unsigned char nCode, bool, bool)
{
    if (nCode == KB_TRANSMIT)
        Start();
}

void CRoundTripTimer::OnFunction(int)
{
    Start();
}

void CRoundTripTimer::OnHostRead(const std::string&)
{
    // Cleared for each read, so an earlier read's change cannot end the trip.
    m_bReadChanged = false;
}

void CRoundTripTimer::OnScreenChanged(EChangeCause eCause)
{
    if (eCause == CHANGE_HOST)
        m_bReadChanged = true;
}

void CRoundTripTimer::OnReply(const CReply& reply)
{
    if (m_eTrip == TRIP_BLOCK_READY && reply.eKind == REPLY_BLOCK) {
        m_eTrip = TRIP_BLOCK_SENT;
        return;
    }
    // A block sent again stops here too, with the state and start time kept.
    if (m_eTrip != TRIP_BLOCK_SENT || !m_bReadChanged || reply.eKind != REPLY_ACK)
        return;
    m_eTrip = TRIP_NONE;
    // Transmit at 1000 and the answer at 1850 give 850.
    m_nResponseMs = m_clock() - m_nTransmitMs;
    m_bResponseTaken = false;
}
