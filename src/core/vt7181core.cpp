// The 7181 terminal: stations and status, the receive interpreter, key
// actions and the transmit block, field-aware clears.
#include "vt7181core.h"

#include <cstring>

namespace {

// Parse states of the receive interpreter.
enum : int {
    PS_IDLE = 0,
    PS_ONE_SYN = 1,
    PS_SYNCED = 2,
    PS_HEADING_A = 4,
    PS_HEADING_B = 5,
    PS_POLL = 6,
    PS_MESSAGE = 7,
    PS_TEXT = 8,
    PS_AFTER_ETX = 9,
};

// Status set-and-clear pairs.
constexpr unsigned short SETUP_SET = 0x60, SETUP_CLEAR = 0xFF;
constexpr unsigned short SELECT_CLEAR = 0x32;   // ST_SEND, 0x10, ST_ACCEPTED
constexpr unsigned short RECEIVE_CLEAR = 0x12;  // ST_SEND, 0x10
constexpr unsigned short LOCAL_CLEAR = 0x32;
constexpr unsigned short SEND_CLEAR = 0x31;     // ST_RECEIVE, 0x10, ST_ACCEPTED
constexpr unsigned short END_CLEAR = 0x11;      // ST_RECEIVE, 0x10

constexpr unsigned char ADDRESS_BIAS = 0x20;  // a space addresses row or column 0
constexpr unsigned char FIRST_DISPLAYABLE = 0x20;
constexpr int QLSA_SPAN = 4;
constexpr int EDIT_ROW_COUNT = 80;  // Insert and Delete with ctrl
constexpr int ROW_JUMP = 80;        // a line end moves a whole row on

bool IsLineEnd(unsigned char c)
{
    return c == LF || c == PILCROW;
}

}  // namespace

CVT7181Core::CVT7181Core() : CVT7181Core(80, 25) {}

CVT7181Core::CVT7181Core(unsigned char columns, unsigned char rows)
{
    // The display core is shared with the window when there is one: each
    // side gives it the size it was asked for.
    SetDimensions(columns, rows);
    m_pStations = &m_StationTable;
}

CVT7181Core::~CVT7181Core() = default;

bool CVT7181Core::Init()
{
    const bool result = CVDUCore::Init();
    // What a typed key shows is the character set's.
    for (size_t key = 0; key < m_XlateTable.size(); ++key)
        m_XlateTable[key] = KeyToScreen(static_cast<unsigned char>(key));
    return result;
}

void CVT7181Core::VDU_Setup(CString)
{
    m_pStations = &m_StationTable;
    std::memset(static_cast<void*>(&m_StationTable), 0, sizeof m_StationTable);
    m_nKbdStation = 0;
    m_nCurStation = 0;
    ChangeStatus(SETUP_SET, SETUP_CLEAR);
}

void CVT7181Core::ChangeStatus(unsigned short set, unsigned short clear)
{
    StationEntry* station = CurrentStation();
    if (!station)
        return;
    station->status = static_cast<unsigned char>((station->status & ~clear) | set);
}

StationEntry* CVT7181Core::CurrentStation()
{
    if (!m_pStations || m_nCurStation < 0 || m_nCurStation >= STATION_COUNT)
        return nullptr;
    return &(*m_pStations)[m_nCurStation];
}

bool CVT7181Core::Timer()
{
    if (!m_pStations)
        return false;
    // Tick counts wrap on 32 bits, about every 49.7 days.
    const unsigned int deadline = static_cast<unsigned int>(GetTickCount()) + static_cast<unsigned int>(m_nTimeout);
    (*m_pStations)[m_nKbdStation].deadline = static_cast<int>(deadline);
    return false;
}

void CVT7181Core::ResetParser()
{
    m_nParseState = PS_IDLE;
    m_cSeqCtrl = 0;
}

void CVT7181Core::KeyboardHandler(unsigned char) {}

// ---------------------------------------------------------------------------
// Receive interpreter

int CVT7181Core::ProcessData(int length, std::string data)
{
    if (length > static_cast<int>(data.size()))
        length = static_cast<int>(data.size());
    int result = RC_NONE;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (m_nParseState) {
        case PS_IDLE:
            if (c == SYN)
                m_nParseState = PS_ONE_SYN;
            break;
        case PS_ONE_SYN:
            // Anything between the two SYNs is passed over.
            if (c == SYN)
                m_nParseState = PS_SYNCED;
            break;
        case PS_SYNCED:
            if (c == EOT || c == SOH) {
                m_nNextState = c == EOT ? PS_POLL : PS_MESSAGE;
                m_nParseState = PS_HEADING_A;
            } else if (c != SYN) {
                m_nParseState = PS_IDLE;
            }
            break;
        case PS_HEADING_A:
            m_nHdrA = c;
            // Address 0x00 ends the heading at once, and the frame is a poll.
            m_nParseState = c == 0x00 ? PS_POLL : PS_HEADING_B;
            break;
        case PS_HEADING_B:
            m_nHdrB = c;
            m_nParseState = m_nNextState;
            break;
        case PS_POLL: {
            bool done = false;
            result = EvaluatePoll(done);
            if (done)
                return result;
            break;
        }
        case PS_MESSAGE:
            SelectMessage(i, length);
            break;
        case PS_TEXT:
            if (InterpretText(data, i, length, result))
                return result;
            break;
        case PS_AFTER_ETX:
            if (!EndOfMessage(result))
                return RC_NONE;
            break;
        default:
            m_nParseState = PS_IDLE;
            break;
        }
    }
    return result;
}

int CVT7181Core::FindStation(unsigned char address) const
{
    const unsigned char wanted = address & 0xFE;
    for (int s = 0; s < STATION_COUNT; ++s)
        if ((*m_pStations)[s].address == wanted)
            return s;
    return NO_STATION;
}

int CVT7181Core::EvaluatePoll(bool& done)
{
    const unsigned char a = m_nHdrA;
    m_bBlockReady = false;
    m_bQLSAPoll = false;
    m_bStatusPoll = (a & 0x01) != 0;
    m_nParseState = PS_IDLE;
    done = true;

    if (a >= m_nQLSA && a < m_nQLSA + QLSA_SPAN) {
        m_bQLSAPoll = true;
        if (m_nHdrB == 0x00) {
            m_nTxLength = 0;
            m_nLastQLSA = m_nQLSA;
            return RC_RESET;
        }
        if (a == m_nLastQLSA) {
            // The same address again: the host asks for the block once more.
            StationEntry* station = CurrentStation();
            if (station && (station->status & ST_SEND)) {
                station->sent = false;
                m_bBlockReady = true;
            }
        } else {
            m_nLastQLSA = a;
            if (m_bStatusPoll)
                VELMAR_ASSERT_MSG(false, "status poll of a new QLSA address");
            m_bBlockReady = FindBlockInScan();
        }
    } else {
        const int found = FindStation(a);
        if (found == NO_STATION)
            return RC_NONE;
        m_nCurStation = found;
        StationEntry& station = (*m_pStations)[found];
        if (station.status & ST_SEND) {
            m_bBlockReady = true;
            station.sent = false;
        }
    }

    if (m_bStatusPoll)
        return RC_STATUS;
    if (!m_bBlockReady)
        return m_bQLSAPoll ? RC_ACK_QLSA : RC_ACK_POLL;

    StationEntry* station = CurrentStation();
    int length = station ? station->txLength : 0;
    if (length < 0 || length > TX_BUFFER_SIZE)
        length = 0;
    m_nTxLength = length;
    m_strTxBlock.assign(reinterpret_cast<const char*>(m_TxBuffer), static_cast<size_t>(length));
    if (station)
        station->sent = true;
    done = false;  // the block stands; the walk goes on
    return RC_SEND_BLOCK;
}

bool CVT7181Core::FindBlockInScan()
{
    // Round from the station after the current one, stopping when back at it.
    const bool none = m_nCurStation >= STATION_COUNT || m_nCurStation < 0;
    const int first = none ? 0 : (m_nCurStation + 1) % STATION_COUNT;
    const int count = none ? STATION_COUNT : STATION_COUNT - 1;
    for (int k = 0; k < count; ++k) {
        const int s = (first + k) % STATION_COUNT;
        const StationEntry& station = (*m_pStations)[s];
        if (station.address != 0 && (station.status & ST_SEND) && !station.sent) {
            m_nCurStation = s;
            return true;
        }
    }
    return false;
}

void CVT7181Core::SelectMessage(int& i, int length)
{
    m_nCurStation = FindStation(m_nHdrA);
    if (m_nCurStation == m_nKbdStation) {
        ChangeStatus(ST_RECEIVE, SELECT_CLEAR);
        m_nParseState = PS_TEXT;
        return;
    }
    // No text store for other stations: skip to the read's last byte.
    m_nParseState = PS_AFTER_ETX;
    if (i < length - 2)
        i = length - 2;
}

bool CVT7181Core::InterpretText(const std::string& data, int& i, int length, int& result)
{
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= FIRST_DISPLAYABLE) {
        // Text comes in runs: the whole run goes to the screen in one pass,
        // with the station looked up once.
        const StationEntry* station = CurrentStation();
        const bool receiving = station && (station->status & ST_RECEIVE);
        for (;;) {
            if (receiving)
                ProcessChar(DisplayTranslate(c));
            if (i + 1 >= length || static_cast<unsigned char>(data[i + 1]) < FIRST_DISPLAYABLE)
                return false;
            c = static_cast<unsigned char>(data[++i]);
        }
    }
    // The parameter of HT, VT and ESC is the next byte, or 0x00 past the read.
    auto parameter = [&]() -> unsigned char {
        m_cSeqCtrl = c;
        if (i + 1 >= length)
            return 0x00;
        return static_cast<unsigned char>(data[++i]);
    };
    switch (c) {
    case ETX:
        if (i + 1 < length) {
            m_nParseState = PS_AFTER_ETX;
            return false;
        }
        m_nParseState = PS_IDLE;
        result = RC_NAK;
        return true;
    case HT: {
        // Off-screen addresses leave the cursor where it was.
        const unsigned char column = static_cast<unsigned char>(parameter() - ADDRESS_BIAS);
        if (column < m_nColumns)
            GotoCol(column);
        break;
    }
    case VT: {
        const unsigned char row = static_cast<unsigned char>(parameter() - ADDRESS_BIAS);
        if (row < m_nRows)
            GotoRow(row);
        break;
    }
    case LF:
        WriteChar(static_cast<char>(LF), false);
        // A mark in the last column has already wrapped to the next row's
        // start: no rest of the row is left, and that row is the next line.
        if (m_nColumn != 0)
            ClearToEol(true);
        break;
    case FF:
        Home();
        break;
    case DC1:
    case DC2:
    case DC3:
    case DC4:
        FieldControl(c);
        break;
    case ESC:
        EscCommand(parameter());
        break;
    default:
        break;  // NUL, BEL, CR, SYN and the unlisted controls are ignored
    }
    m_cSeqCtrl = 0;
    return false;
}

void CVT7181Core::FieldControl(unsigned char c)
{
    switch (c) {
    case DC1:  // protect steady
        SetAttr(VA_PROTECTED);
        ClrAttr(VA_BLINK | VA_UNPROTECTED);
        break;
    case DC2:  // protect flash
        SetAttr(VA_PROTECTED | VA_BLINK);
        ClrAttr(VA_UNPROTECTED);
        break;
    case DC3:  // unprotect flash
        ClrAttr(VA_PROTECTED);
        SetAttr(VA_BLINK | VA_UNPROTECTED);
        break;
    case DC4:  // unprotect steady
        ClrAttr(VA_PROTECTED | VA_BLINK);
        SetAttr(VA_UNPROTECTED);
        break;
    default:
        break;
    }
}

void CVT7181Core::EscCommand(unsigned char command)
{
    switch (command) {
    case '1':  // set receive
        ChangeStatus(ST_RECEIVE, RECEIVE_CLEAR);
        break;
    case '2':  // set local output
        ChangeStatus(ST_LOCAL_OUTPUT, LOCAL_CLEAR);
        break;
    case '3':  // set local input
        ChangeStatus(ST_LOCAL_INPUT, LOCAL_CLEAR);
        break;
    case '4': {  // set send
        ChangeStatus(ST_SEND, SEND_CLEAR);
        StationEntry* station = CurrentStation();
        if (station)
            station->sent = false;
        break;
    }
    case '5':  // clear screen
        Clear();
        break;
    case '6':  // set SOM
        m_pSOM = m_pCurrent;
        NoteMarksMoved();
        Invalidate(false);  // the marker is drawn at its new cell
        break;
    case '7':  // wrack up 2
        ScrollRegion(0, 0, 2);
        break;
    case '8':  // clear unprotected
        ClearUnprotected();
        break;
    default:
        break;
    }
}

void CVT7181Core::ClearUnprotected()
{
    // Every input position on the screen is blanked; labels stay, and so do
    // the write position, the cursor and the SOM.
    for (CCharCell* cell = m_pCells.get(); cell < m_pScreenEnd; ++cell)
        cell->Clear(false);
    DamageAll();
    Invalidate(false);
}

bool CVT7181Core::EndOfMessage(int& result)
{
    // Idle again in every case: a message for no station must not leave the
    // interpreter waiting here, deaf to every later frame.
    m_nParseState = PS_IDLE;
    if (m_nCurStation >= STATION_COUNT || m_nCurStation < 0)
        return false;
    if (m_nCurStation == m_nKbdStation) {
        ChangeStatus(ST_ACCEPTED, END_CLEAR);
        // A block prepared before the message is given up.
        (*m_pStations)[m_nCurStation].txLength = 0;
        result = RC_ACK;
    }
    return true;
}

void CVT7181Core::ProcessChar(unsigned char c)
{
    if (m_pCurrent && IsLineEnd(static_cast<unsigned char>(m_pCurrent->GetChar())))
        ClearToEol(false);
    WriteChar(static_cast<char>(c), false);
    m_pCursor = m_pCurrent;
}

unsigned char CVT7181Core::DisplayTranslate(unsigned char c)
{
    return HostToScreen(c);
}

unsigned char CVT7181Core::SendTranslate(unsigned char c)
{
    return ScreenToHost(c);
}

// ---------------------------------------------------------------------------
// Field-aware clears and the marks

void CVT7181Core::ClearToEol(bool skip)
{
    if (!m_pCurrent)
        return;
    CCharCell* rowEnd = m_pCells.get() + (m_nRow + 1) * m_nColumns;
    DamageRow(m_nRow);
    if (!skip) {
        // The rest of the field: stop before a protected cell.
        for (CCharCell* cell = m_pCurrent; cell < rowEnd; ++cell) {
            cell->Clear(false);
            if (cell + 1 < rowEnd && (cell + 1)->IsProtected())
                break;
        }
        return;
    }
    for (CCharCell* cell = m_pCurrent; cell < rowEnd; ++cell)
        if (!cell->IsProtected())
            cell->Skip();
    MoveCursor(0, ROW_JUMP);
}

void CVT7181Core::ClearToEndSC()
{
    if (m_pCurrent)
        DamageCells(m_pCurrent, m_pScreenEnd - 1);
    for (CCharCell* cell = m_pCurrent; cell && cell < m_pScreenEnd; ++cell)
        cell->Clear(false);
}


// ---------------------------------------------------------------------------
// Key actions and the transmit block

void CVT7181Core::KeyboardAction(unsigned char code, bool, bool ctrl, bool, unsigned char function)
{
    m_nCurStation = m_nKbdStation;
    if (!m_pCells)
        return;
    switch (code) {
    case KB_TRANSMIT:
        Transmit(function);
        break;
    case KB_RETURN:
        WriteChar(static_cast<char>(PILCROW), false);
        if (m_nColumn != 0)  // as for the host's LF: a mark in the last column has wrapped
            ClearToEol(true);
        break;
    case KB_HOME:
        if (ctrl) {
            m_pSOM = m_pCursor;
            NoteMarksMoved();
        } else {
            Clear();
        }
        break;
    case KB_UP: MoveCursor(-1, 0); break;
    case KB_PAGEUP: MoveCursor(-1, -1); break;
    case KB_LEFT: MoveCursor(0, -1); break;
    case KB_RIGHT: MoveCursor(0, 1); break;
    case KB_DOWN: MoveCursor(1, 0); break;
    case KB_END:
        if (ctrl)
            ClearToEndSC();
        else
            ClearToEol(false);
        break;
    case KB_INSERT:
        if (!InsertCells(ctrl ? EDIT_ROW_COUNT : 1, ctrl))
            return;
        break;
    case KB_DELETE:
        if (!DeleteCells(ctrl ? EDIT_ROW_COUNT : 1, ctrl))
            return;
        break;
    default:
        break;
    }
    Invalidate(false);
    UpdateWindow();
}

void CVT7181Core::Transmit(unsigned char function)
{
    StationEntry& station = (*m_pStations)[m_nKbdStation];
    int n = 0;
    m_TxBuffer[n++] = SYN;
    m_TxBuffer[n++] = SYN;
    m_TxBuffer[n++] = SOH;
    m_TxBuffer[n++] = station.address;
    m_TxBuffer[n++] = STX;
    unsigned char check = STX;  // the address byte is outside the check

    if (function != 0) {
        m_TxBuffer[n++] = ESC;
        m_TxBuffer[n++] = function;
        check ^= ESC ^ function;
    } else {
        n = GatherText(n, check);
    }
    m_TxBuffer[n++] = ETX;
    check ^= ETX;
    m_TxBuffer[n++] = check;

    m_nTxLength = n;
    station.txLength = n;
    // The length to send must never run past the block the reply reads; the
    // next poll copies the same bytes again.
    m_strTxBlock.assign(reinterpret_cast<const char*>(m_TxBuffer), static_cast<size_t>(n));
    ChangeStatus(ST_SEND, SEND_CLEAR);
}

int CVT7181Core::GatherText(int n, unsigned char& check)
{
    // Room for ETX and the check after the text, whatever the screen.
    const int limit = TX_BUFFER_SIZE - 2;
    const int cells = m_nRows * m_nColumns;
    const int from = CellIndex(m_pSOM);
    int to = CellIndex(m_pCursor);
    // A cursor before the SOM: the text runs on over the end of the screen
    // and from the top to the cursor, as cursor moves wrap.
    if (to < from)
        to += cells;

    bool started = m_pSOM->IsProtected() != 0;
    bool inField = false;
    auto put = [&](unsigned char b) {
        if (n < limit) {
            m_TxBuffer[n++] = b;
            check ^= b;
        }
    };
    for (int k = from; k < to; ++k) {
        const CCharCell& cell = m_pCells[k % cells];
        if (started && cell.IsSkip()) {
            inField = false;
            continue;
        }
        started = true;
        const unsigned short attr = cell.GetAttr();
        if ((attr & VA_UNPROTECTED) && !inField) {
            put((attr & VA_BLINK) ? DC3 : DC2);
            inField = true;
        }
        put(SendTranslate(static_cast<unsigned char>(cell.GetChar())));
    }
    return n;
}

int CVT7181Core::EditRun(bool wholeScreen, CCharCell*& first)
{
    first = m_pCurrent;
    CCharCell* limit = wholeScreen ? m_pScreenEnd : m_pCells.get() + (m_nRow + 1) * m_nColumns;
    int n = 0;
    while (first + n < limit && !first[n].IsProtected())
        ++n;
    // The run is about to be edited: its rows are drawn again.
    if (n > 0)
        DamageCells(first, first + n - 1);
    return n;
}

bool CVT7181Core::InsertCells(int count, bool wholeScreen)
{
    if (!m_pCurrent || m_pCurrent->IsSkip())
        return false;
    CCharCell* run = nullptr;
    const int n = EditRun(wholeScreen, run);
    for (int k = n - 1; k >= count; --k)
        CopyChar(&run[k - count], &run[k]);
    for (int k = 0; k < count && k < n; ++k)
        run[k].Clear(true);
    return true;
}

bool CVT7181Core::DeleteCells(int count, bool wholeScreen)
{
    if (!m_pCurrent || m_pCurrent->IsSkip())
        return false;
    CCharCell* run = nullptr;
    const int n = EditRun(wholeScreen, run);
    bool lineEnd = false;
    for (int k = 0; k < n; ++k) {
        CCharCell& cell = run[k];
        if (IsLineEnd(static_cast<unsigned char>(cell.GetChar()))) {
            cell.Clear(true);
            lineEnd = true;
        } else if (lineEnd && cell.IsSkip()) {
            cell.Clear(true);
        } else {
            if (k + count < n)
                CopyChar(&run[k + count], &cell);
            else
                cell.Clear(true);
            lineEnd = false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Diagnostic log

void CVT7181Core::OpenLog(std::string path, int level)
{
    m_log.Open(path.c_str(), false);
    m_log.SetFlush(true);
    m_log.SetLevel(static_cast<unsigned int>(level));
    m_log.SetTimeStamping(true);
    m_nLogLevel = level;
}

void CVT7181Core::Vlog(unsigned int level, CString text)
{
    m_log.Log(level, text);
}
