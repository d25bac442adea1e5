// The 7181 block-mode terminal without a window, on the display core: its
// station table and status bytes, the receive interpreter for host polls and
// messages, the key actions with the transmit block and the field-aware
// clears. The terminal window and programs without a display build on it.
#pragma once

#include <string>

#include "charset.h"
#include "logutils.h"
#include "vducore.h"

// Line control characters (7-bit).
constexpr unsigned char NUL = 0x00;
constexpr unsigned char SOH = 0x01;
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char BEL = 0x07;
constexpr unsigned char HT = 0x09;
constexpr unsigned char LF = 0x0A;
constexpr unsigned char VT = 0x0B;
constexpr unsigned char FF = 0x0C;
constexpr unsigned char CR = 0x0D;
constexpr unsigned char DC1 = 0x11;
constexpr unsigned char DC2 = 0x12;
constexpr unsigned char DC3 = 0x13;
constexpr unsigned char DC4 = 0x14;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char SYN = 0x16;
constexpr unsigned char ESC = 0x1B;

// POUND and PILCROW, the screen codes of the pound sign and of the Return
// key's line-end mark (host text stores LF), come with the character set.

// Result codes of the receive interpreter; they select the reply.
constexpr int RC_NONE = 0;
constexpr int RC_RESET = 1;
constexpr int RC_ACK_QLSA = 11;
constexpr int RC_ACK_POLL = 12;
constexpr int RC_STATUS = 13;
constexpr int RC_SEND_BLOCK = 22;
constexpr int RC_ACK = 30;
constexpr int RC_NAK = 31;
// Added by the line framing: the block check failed.
constexpr int RC_BAD_BCC = 32;

// Station status bits.
constexpr unsigned char ST_RECEIVE = 0x01;
constexpr unsigned char ST_SEND = 0x02;
constexpr unsigned char ST_LOCAL_OUTPUT = 0x04;
constexpr unsigned char ST_LOCAL_INPUT = 0x08;
constexpr unsigned char ST_ACCEPTED = 0x20;

// Terminal key codes (PC scan-code set 1 make codes).
constexpr unsigned char KB_TRANSMIT = 0x01;
constexpr unsigned char KB_BACKSPACE = 0x0E;
constexpr unsigned char KB_RETURN = 0x1C;
constexpr unsigned char KB_HOME = 0x47;
constexpr unsigned char KB_UP = 0x48;
constexpr unsigned char KB_PAGEUP = 0x49;
constexpr unsigned char KB_LEFT = 0x4B;
constexpr unsigned char KB_RIGHT = 0x4D;
constexpr unsigned char KB_END = 0x4F;
constexpr unsigned char KB_DOWN = 0x50;
constexpr unsigned char KB_PAGEDOWN = 0x51;
constexpr unsigned char KB_INSERT = 0x52;
constexpr unsigned char KB_DELETE = 0x53;

constexpr int STATION_COUNT = 8;      // entries 0 to 7
constexpr int NO_STATION = 8;         // the ninth entry: no station
constexpr int TX_BUFFER_SIZE = 4000;  // the keyboard station's block

struct StationEntry {
    unsigned char address;
    unsigned char status;
    int txLength;
    int deadline;
    bool sent;
};

struct StationTable {
    StationEntry entries[STATION_COUNT + 1];
    StationEntry& operator[](int i) { return entries[i]; }
    const StationEntry& operator[](int i) const { return entries[i]; }
};

class CVT7181Core : public virtual CVDUCore {
public:
    CVT7181Core();
    CVT7181Core(unsigned char columns, unsigned char rows);
    ~CVT7181Core() override;

    using CVDUCore::ClipboardCopy;
    using CVDUCore::ProcessData;

    bool Init() override;
    void ClearToEndSC() override;
    void ClearToEol(bool skip) override;
    void KeyboardHandler(unsigned char code) override;
    virtual int ProcessData(int length, std::string data);
    virtual void KeyboardAction(unsigned char code, bool shift, bool ctrl, bool, unsigned char function);
    virtual bool ClipboardCopy(bool copy) { return copy; }
    virtual void ChangeStatus(unsigned short set, unsigned short clear);

    void VDU_Setup(CString setup);
    bool Timer();
    // A new connection starts from the idle parse state: a frame cut off by a
    // dropped link must not swallow the next host's polls.
    void ResetParser();

    void ProcessChar(unsigned char c);
    static unsigned char DisplayTranslate(unsigned char c);
    static unsigned char SendTranslate(unsigned char c);

    void OpenLog(std::string path, int level);
    void Vlog(unsigned int level, CString text);

    // The current station's entry, or null when there is none.
    StationEntry* CurrentStation();

    unsigned char m_cSeqCtrl = 0;
    std::string m_strTxBlock;
    int m_nTxLength = 0;
    unsigned char m_nQLSA = 0;
    int m_nCurStation = 0;
    bool m_bQLSAPoll = false;
    unsigned char m_nLastQLSA = 0;
    bool m_bStatusPoll = false;
    bool m_bBlockReady = false;
    CLogger m_log;
    unsigned char m_nHdrA = 0;
    unsigned char m_nHdrB = 0;
    int m_nParseState = 0;
    int m_nNextState = 0;
    int m_nLogLevel = 0;
    int m_nTimeout = 30000;
    StationTable* m_pStations = nullptr;
    unsigned char m_TxBuffer[TX_BUFFER_SIZE] = {};
    int m_nKbdStation = 0;
    StationTable m_StationTable{};

private:
    int EvaluatePoll(bool& done);
    bool FindBlockInScan();
    int FindStation(unsigned char address) const;
    void SelectMessage(int& i, int length);
    bool InterpretText(const std::string& data, int& i, int length, int& result);
    void FieldControl(unsigned char c);
    void EscCommand(unsigned char command);
    bool EndOfMessage(int& result);
    void ClearUnprotected();
    void Transmit(unsigned char function);
    int GatherText(int n, unsigned char& check);
    bool InsertCells(int count, bool wholeScreen);
    bool DeleteCells(int count, bool wholeScreen);
    int EditRun(bool wholeScreen, CCharCell*& first);
};

