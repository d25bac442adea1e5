// The operator's session written down as a velmar-drive script while it
// happens: for each screen the host sends, a wait for text that identifies
// it, then the cursor placements, the typed text and the keys, and after each
// transmit an expectation of the screen that came back. Replayed against the
// same host, the script passes; against a changed host it shows the change.
// No toolkit: the window feeds it, and tests feed it without one.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "vducore.h"

// Waits written into a recording, in milliseconds.
constexpr int REC_WAIT_TIMEOUT_MS = 10000;
// A screen that has not changed for this long after a transmit is taken as
// the host's whole answer; longer when the host took longer in the recording.
constexpr int REC_MIN_QUIET_MS = 1000;
constexpr int REC_MAX_QUIET_MS = 10000;

// A screen as the host left it: the shown text of each row (in screen codes
// as the character set shows them, blanks for codes that show nothing) and
// which cells are protected.
struct CRecordedScreen {
    std::vector<std::string> rows;
    std::vector<std::vector<bool>> protectedCells;
    bool Empty() const { return rows.empty(); }
};

// Text that identifies a screen, and where it starts.
struct CScreenMark {
    bool bFound = false;
    int nRow = 0;
    int nColumn = 0;
    std::string strText;  // screen codes
};

class CSessionRecorder {
public:
    using Clock = unsigned long long (*)();

    CSessionRecorder();
    ~CSessionRecorder();
    CSessionRecorder(const CSessionRecorder&) = delete;
    CSessionRecorder& operator=(const CSessionRecorder&) = delete;

    // Creates the file and writes the header with the replay command. A file
    // that cannot be written is reported on standard error and the session
    // goes on unrecorded.
    bool Open(const std::string& path, const std::string& host, int port, unsigned char qlsa);
    bool IsOpen() const { return m_pFile != nullptr; }
    // Writes what is still pending (the expectation of the last screen) and
    // closes the file.
    void Close();
    // Milliseconds for measuring how long the host took to answer; tests set their own.
    void SetClock(Clock clock) { m_pClock = clock; }

    // A message from the host changed the screen.
    void ScreenReceived(const CVDUCore& screen);
    void CursorPlaced(unsigned char row, unsigned char column);
    // A typed or pasted character, as the keyboard gives it (before translation).
    void CharTyped(int value);
    // A key of the key table after its action; transmit among them.
    void Key(unsigned char code, bool ctrl);
    // Ctrl+A to Ctrl+I: a transmit of function number 1 to 9.
    void Function(int number);

    // The pieces, public for their tests.
    static CRecordedScreen Snapshot(const CVDUCore& screen);
    // The text that identifies screen: protected text before other text, text
    // that was not on previous at the same place before text that was, then
    // the topmost, the longest, the leftmost. Never text that contains one of
    // the operator's typed runs.
    static CScreenMark Identify(const CRecordedScreen& screen, const CRecordedScreen& previous,
                                const std::vector<std::string>& typed);
    // A script string for screen codes: the pound sign and the pilcrow in
    // UTF-8, quotes and backslashes escaped, other codes as \xHH.
    static std::string Quote(const std::string& shown);
    // The script name of a terminal key code, empty for keys the terminal
    // does nothing with.
    static const char* KeyName(unsigned char code, bool ctrl);

private:
    void WriteLine(const std::string& line);
    void FlushTyped();
    void FlushScreen();
    void WriteScreenComment(const CRecordedScreen& screen);
    int QuietMs() const;

    FILE* m_pFile = nullptr;
    std::string m_strPath;
    Clock m_pClock;
    CRecordedScreen m_current;   // the host's latest screen
    CRecordedScreen m_previous;  // the screen identified before it
    bool m_bScreenPending = false;  // a screen arrived and is not yet written
    bool m_bExpectPending = false;  // a transmit waits for the screen it brings
    unsigned long long m_nTransmitMs = 0;
    long long m_nAnswerMs = -1;  // transmit to the next screen, -1 before it came
    std::string m_strTyped;      // the typed run not yet written
    std::vector<std::string> m_typed;  // typed runs on the current screen
};
