// Main window: connection control, line framing and replies, the key path.
#include "velmarFrame.h"

#include "desk.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statusbr.h>
#include <wx/time.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include "keytable.h"
#include "linewords.h"

namespace {

constexpr int FIRST_CTRL_LETTER = 'A';
constexpr int LAST_CTRL_LETTER = 'I';
constexpr int FIRST_PRINTABLE = 32;
constexpr int LAST_PRINTABLE = 127;
// Names the file that the session is recorded into as a velmar-drive script.
constexpr const char* RECORD_VARIABLE = "VELMAR_RECORD";
// Names of one second that a new line log tries when others take them first.
constexpr int LINE_LOG_NAME_TRIES = 20;

// The key table names the window's keys by the toolkit's key codes.
static_assert(WINDOW_KEY_BACK == WXK_BACK && WINDOW_KEY_RETURN == WXK_RETURN && WINDOW_KEY_ESCAPE == WXK_ESCAPE &&
                  WINDOW_KEY_DELETE == WXK_DELETE && WINDOW_KEY_END == WXK_END && WINDOW_KEY_HOME == WXK_HOME &&
                  WINDOW_KEY_LEFT == WXK_LEFT && WINDOW_KEY_UP == WXK_UP && WINDOW_KEY_RIGHT == WXK_RIGHT &&
                  WINDOW_KEY_DOWN == WXK_DOWN && WINDOW_KEY_INSERT == WXK_INSERT && WINDOW_KEY_F1 == WXK_F1 &&
                  WINDOW_KEY_F1 + 11 == WXK_F12 && WINDOW_KEY_PAGEUP == WXK_PAGEUP &&
                  WINDOW_KEY_PAGEDOWN == WXK_PAGEDOWN,
              "the key table's window keys are the toolkit's key codes");

// The C library's atoi rules (white space, sign, digits up to the first
// non-digit, 0 without digits), but with an out-of-range value held at the
// int limits instead of being undefined.
int AtoiValue(const wxString& text)
{
    const wxScopedCharBuffer mb = text.mb_str();
    const char* s = mb.data() ? mb.data() : "";
    const long long value = std::strtoll(s, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

wxBEGIN_EVENT_TABLE(VelmarFrame, wxFrame)
    EVT_COMMAND(wxID_ANY, EVT_COMMS_DATARX, VelmarFrame::OnDataRx)
    EVT_COMMAND(wxID_ANY, EVT_COMMS_CONNECT, VelmarFrame::OnConnectEvt)
    EVT_COMMAND(wxID_ANY, EVT_COMMS_DISCONNECT, VelmarFrame::OnDisconnectEvt)
    EVT_COMMAND(wxID_ANY, EVT_SELECTION_READ, VelmarFrame::OnSelectionRead)
    EVT_TIMER(ID_BLINK_TIMER, VelmarFrame::OnBlinkTimer)
    EVT_TIMER(ID_CONNECT_TIMER, VelmarFrame::OnConnectTimer)
    EVT_TIMER(ID_NOTE_TIMER, VelmarFrame::OnNoteTimer)
    EVT_CLOSE(VelmarFrame::OnClose)
wxEND_EVENT_TABLE()

unsigned char wxKeyToKBCode(int keyCode)
{
    return KeyCodeForWindowKey(keyCode);
}

VelmarFrame::VelmarFrame()
    : wxFrame(nullptr, wxID_ANY, "Velmar Emulator", wxDefaultPosition,
              wxSize(START_FRAME_WIDTH, START_FRAME_HEIGHT)),
      m_blinkTimer(this, ID_BLINK_TIMER),
      m_connectTimer(this, ID_CONNECT_TIMER),
      m_noteTimer(this, ID_NOTE_TIMER)
{
    m_pTerminal = new CVT7181();
    m_pTerminal->CreateWx(this, wxID_ANY);
    m_pTerminal->Init();

    m_pTerminal->Bind(wxEVT_KEY_DOWN, &VelmarFrame::OnKeyDown, this);
    m_pTerminal->Bind(wxEVT_KEY_UP, &VelmarFrame::OnKeyUp, this);
    m_pTerminal->Bind(wxEVT_CHAR, &VelmarFrame::OnChar, this);
    // The mouse and the context menu; nothing here takes a key of the key path.
    m_pTerminal->Bind(wxEVT_LEFT_DOWN, &VelmarFrame::OnLeftDown, this);
    m_pTerminal->Bind(wxEVT_LEFT_DCLICK, &VelmarFrame::OnLeftDown, this);
    m_pTerminal->Bind(wxEVT_LEFT_UP, &VelmarFrame::OnLeftUp, this);
    m_pTerminal->Bind(wxEVT_MOTION, &VelmarFrame::OnMotion, this);
    m_pTerminal->Bind(wxEVT_MIDDLE_DOWN, &VelmarFrame::OnMiddleDown, this);
    m_pTerminal->Bind(wxEVT_RIGHT_DOWN, &VelmarFrame::OnRightDown, this);
    m_pTerminal->Bind(wxEVT_MOUSEWHEEL, &VelmarFrame::OnWheel, this);
    m_pTerminal->Bind(wxEVT_MOUSE_CAPTURE_LOST, &VelmarFrame::OnCaptureLost, this);
    m_pTerminal->Bind(wxEVT_SIZE, &VelmarFrame::OnTerminalSize, this);
    Bind(wxEVT_ACTIVATE, &VelmarFrame::OnActivate, this);
    Bind(wxEVT_MENU, &VelmarFrame::OnDeskCommand, this, ID_DESK_COPY, ID_DESK_LAST);

    m_socket.SetHandler(this);
    // A host flooding faster than the window handles reads waits in TCP,
    // not in this process's memory, and a close request is never stuck
    // behind a long queue of reads.
    m_socket.SetMaxPendingReads(MAX_PENDING_READS);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pTerminal, 1, wxEXPAND, 0);
    SetSizer(sizer);

    CreateStatusBar(STATUS_FIELDS);
    // The link's and the station's fields keep equal widths; a waiting
    // block needs few words.
    const int widths[STATUS_FIELDS] = {-2, -2, -1};
    SetStatusWidths(STATUS_FIELDS, widths);
    SetStatusText("Disconnected", 0);

    m_blinkTimer.Start(BLINK_INTERVAL_MS);
    UpdateTitle();
    // Keys go to the screen from the start, without a click into it.
    m_pTerminal->SetFocus();
}

VelmarFrame::~VelmarFrame()
{
    m_blinkTimer.Stop();
    m_connectTimer.Stop();
    m_noteTimer.Stop();
    m_socket.Close();
}

bool VelmarFrame::SetupFromArgs(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc)
            break;  // an option needs a value after it
        const wxString option(argv[i]);
        const wxString value(argv[i + 1]);
        if (option == "-h")
            m_strHost = value;
        else if (option == "-p")
            m_nPort = AtoiValue(value);
        else if (option == "-address")
            m_nAddress = static_cast<unsigned char>(AtoiValue(value) & 0xFF);
        else if (option == "-connect")
            m_bAutoConnect = value == "yes";
        else if (option == "-qlsa")
            m_pTerminal->m_nQLSA = static_cast<unsigned char>(AtoiValue(value) & 0xFF);
        else
            continue;
        ++i;  // the value is taken
    }
    m_pTerminal->VDU_Setup(CString(""));
    // The operator reads the host and address in use from the first moment.
    UpdateTitle();
    StartRecording();
    if (m_bAutoConnect)
        TryConnect();
    else
        m_connectTimer.StartOnce(CONNECT_DELAY_MS);
    return true;
}

void VelmarFrame::StartRecording()
{
    const char* path = std::getenv(RECORD_VARIABLE);
    if (!path || !*path)
        return;
    const wxScopedCharBuffer host = m_strHost.mb_str();
    m_recorder.Open(path, host.data() ? host.data() : "", m_nPort, m_pTerminal->m_nQLSA);
}

bool VelmarFrame::TryConnect()
{
    if (m_bConnected)
        return true;
    const wxScopedCharBuffer host = m_strHost.mb_str();
    // Only the low 16 bits of the port reach the link.
    const unsigned short port = static_cast<unsigned short>(m_nPort & 0xFFFF);
    const bool connected = m_socket.Connect(host.data() ? host.data() : "", port);
    if (connected)
        return true;
    LogLinkEvent(*m_pTerminal, "could not connect to " + HostAndPort() + ": " + m_socket.LastError());
    // No attempt of its own follows a failed one: the operator is told how
    // to make the next.
    ShowNote(ConnectFailureText() + "; right-click and choose Connect now to try again");
    return false;
}

wxString VelmarFrame::ConnectFailureText() const
{
    return "Could not connect to " + wxString::FromUTF8(HostAndPort()) + ": " + wxString::FromUTF8(m_socket.LastError());
}

std::string VelmarFrame::HostAndPort() const
{
    return std::string(m_strHost.utf8_str()) + ":" + std::to_string(m_nPort);
}

void VelmarFrame::UpdateTitle()
{
    SetTitle(wxString::Format(wxString::FromUTF8("Velmar \xE2\x80\x93 %s:%d addr=%02o %s"), m_strHost, m_nPort,
                              static_cast<unsigned>(m_nAddress), m_bConnected ? "[CONNECTED]" : "[offline]"));
}

void VelmarFrame::OnConnectEvt(wxCommandEvent&)
{
    if (m_nStaleConnects > 0) {
        --m_nStaleConnects;
        return;
    }
    m_bConnected = true;
    m_bOperatorOffline = false;
    ShowStatusField();
    UpdateTitle();
    m_connectTimer.Stop();
    m_pTerminal->ResetParser();
    LogLinkEvent(*m_pTerminal, "connected to " + HostAndPort());
}

void VelmarFrame::OnDisconnectEvt(wxCommandEvent&)
{
    if (m_bConnected)
        LogLinkEvent(*m_pTerminal, "disconnected");
    m_bConnected = false;
    ShowStatusField();
    UpdateTitle();
    if (!m_bOperatorOffline)
        m_connectTimer.StartOnce(CONNECT_DELAY_MS);
}

void VelmarFrame::OnBlinkTimer(wxTimerEvent&)
{
    m_pTerminal->BlinkTick();
    m_pTerminal->Timer();
    DropChangedSelection();
    ShowBlockField();
}

void VelmarFrame::OnConnectTimer(wxTimerEvent&)
{
    if (!m_bConnected && !m_bOperatorOffline)
        TryConnect();
}

bool VelmarFrame::ConnectNow()
{
    // A link whose connect event still waits in the queue is connected too:
    // a second attempt would only close it again.
    if (m_bConnected || m_socket.IsConnected())
        return true;
    if (TryConnect())
        return true;
    ShowNote(ConnectFailureText());
    return false;
}

void VelmarFrame::DisconnectByOperator()
{
    m_bOperatorOffline = true;
    m_connectTimer.Stop();
    // Connected on the link but not yet in the window: its connect event
    // is still on its way and must not bring the closed link back.
    if (m_socket.IsConnected() && !m_bConnected)
        ++m_nStaleConnects;
    m_socket.Close();
    if (!m_bConnected)
        return;
    // The link's own disconnect event may not come: a receive thread
    // between two reads ends without one.
    m_bConnected = false;
    LogLinkEvent(*m_pTerminal, "disconnected by the operator");
    ShowStatusField();
    UpdateTitle();
}

bool VelmarFrame::LineLogOn() const
{
    return m_pTerminal->m_log.IsOpen();
}

bool VelmarFrame::StartLineLog()
{
    if (LineLogOn())
        return true;
    const std::string folder = LineLogFolder();
    if (!MakeFolders(folder)) {
        ShowNote("Could not write " + wxString::FromUTF8(folder));
        return false;
    }
    // A folder someone else could write to would let them put a link where
    // the log is about to be written.
    const std::string refusal = PrivateFolderRefusal(folder);
    if (!refusal.empty()) {
        ShowNote("Could not write the line log in " + wxString::FromUTF8(folder) + ": " + refusal);
        return false;
    }
    // The name is taken by creating the file; one made meanwhile by anyone
    // else sends it on to the next name.
    std::string reason;
    for (int tries = 0; tries < LINE_LOG_NAME_TRIES; ++tries) {
        const std::string path = NewLineLogPath(folder, std::time(nullptr));
        if (path.empty())
            break;
        const int fd = OpenPrivateFile(path, O_EXCL, &reason);
        if (fd >= 0 && close(fd) != 0) {
            ShowNote("Could not write the line log " + wxString::FromUTF8(path) + ": " +
                     wxString::FromUTF8(std::strerror(errno)));
            return false;
        }
        if (fd >= 0)
            return OpenLineLog(path);
        if (errno != EEXIST)
            break;
    }
    ShowNote("Could not write the line log in " + wxString::FromUTF8(folder) + (reason.empty() ? "" : ": " + reason));
    return false;
}

void VelmarFrame::StartLineLogFromEnvironment()
{
    const char* path = std::getenv("VELMAR_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    const std::string file(path);
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0)
        MakeFolders(file.substr(0, slash));
    if (!OpenLineLog(file))
        std::fprintf(stderr, "velmar: could not write the line log %s: %s\n", path,
                     m_pTerminal->m_log.LastError().c_str());
}

bool VelmarFrame::OpenLineLog(const std::string& path)
{
    std::string warning;
    const unsigned long long limit = LogLimitFromEnvironment(&warning);
    if (!warning.empty())
        std::fprintf(stderr, "velmar: %s\n", warning.c_str());
    m_pTerminal->OpenLog(path, LINE_LOG_LEVEL);
    if (!LineLogOn()) {
        ShowNote("Could not write the line log " + wxString::FromUTF8(path) + ": " +
                 wxString::FromUTF8(m_pTerminal->m_log.LastError()));
        return false;
    }
    m_pTerminal->m_log.SetMaxBytes(limit);
    // The log stops itself when a write fails or it is full; the note comes
    // once the entry that stopped it is done.
    m_pTerminal->m_log.SetStopHandler([this, path](const std::string& reason) {
        CallAfter([this, path, reason] {
            ShowNote("The line log " + wxString::FromUTF8(path) + " stopped: " + wxString::FromUTF8(reason));
        });
    });
    m_strLineLog = path;
    LogLinkEvent(*m_pTerminal, m_bConnected ? "connected to " + HostAndPort() : "not connected");
    ShowNote("Line log: " + wxString::FromUTF8(path));
    return true;
}

void VelmarFrame::StopLineLog()
{
    if (!LineLogOn())
        return;
    if (!m_pTerminal->m_log.Close()) {
        ShowNote("Could not write the line log " + wxString::FromUTF8(m_strLineLog) + ": " +
                 wxString::FromUTF8(m_pTerminal->m_log.LastError()));
        return;
    }
    ShowNote("Line log closed: " + wxString::FromUTF8(m_strLineLog));
}

void VelmarFrame::ShowNote(const wxString& text)
{
    m_strNote = text;
    m_noteTimer.StartOnce(NOTE_DURATION_MS);  // a note already shown is replaced, its time begun again
    ShowStatusField();
}

void VelmarFrame::OnNoteTimer(wxTimerEvent&)
{
    m_strNote.clear();
    ShowStatusField();
}

void VelmarFrame::ShowStatusField()
{
    SetStatusText(m_strNote.empty() ? LinkStateText() : m_strNote, 0);
    ShowBlockField();
}

void VelmarFrame::ShowBlockField()
{
    // A dropped link takes the block's wait with it.
    if (!m_bConnected)
        m_bBlockWaiting = false;
    const wxString text = m_bBlockWaiting ? "Block waiting" : "";
    if (text == m_strBlockField)
        return;
    m_strBlockField = text;
    SetStatusText(text, BLOCK_FIELD);
}

void VelmarFrame::DoGiveHelp(const wxString& text, bool show)
{
    wxFrame::DoGiveHelp(text, show);
    // What the toolkit puts back may have gone stale while the menu was open.
    if (!show)
        ShowStatusField();
}

void VelmarFrame::OnClose(wxCloseEvent&)
{
    // The log ends here, with its trailer: events the closing link posts
    // may or may not be delivered while the window goes.
    LogLinkEvent(*m_pTerminal, "window closed");
    m_pTerminal->m_log.Close();
    m_blinkTimer.Stop();
    m_connectTimer.Stop();
    m_noteTimer.Stop();
    m_socket.Close();
    m_recorder.Close();
    Destroy();
}

// ---------------------------------------------------------------------------
// Line protocol

void VelmarFrame::OnDataRx(wxCommandEvent& event)
{
    m_socket.ReadHandled(event);
    // The link maps each byte to the character of the same code.
    const wxString& text = event.GetString();
    std::string bytes(text.length(), '\0');
#if wxUSE_UNICODE_WCHAR
    // One wide character per byte, read in place.
    const wchar_t* chars = text.wx_str();
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned long>(chars[i]) & 0xFF);
#else
    size_t i = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        bytes[i++] = static_cast<char>(static_cast<wxUniChar>(*it).GetValue() & 0xFF);
#endif

    LogHostRead(*m_pTerminal, bytes);
    const unsigned long changes = m_pTerminal->ChangeCount();
    const int code = HandleRead(bytes);
    if (m_pTerminal->ChangeCount() != changes)
        m_recorder.ScreenReceived(*m_pTerminal);
    SendProtocolResponse(code);
    DropChangedSelection();
    const StationEntry& keyboard = (*m_pTerminal->m_pStations)[m_pTerminal->m_nKbdStation];
    SetStatusText(wxString::Format("S:%02X", static_cast<unsigned>(keyboard.status)), 1);
    // The poll took the block, or a message or reset gave it up.
    if (code == RC_SEND_BLOCK || !(keyboard.status & ST_SEND))
        m_bBlockWaiting = false;
    ShowBlockField();
}

int VelmarFrame::HandleRead(const std::string& bytes)
{
    return CLineFraming::HandleRead(*m_pTerminal, bytes);
}

std::string VelmarFrame::ReplyFor(int code, const CVT7181& terminal)
{
    return CLineFraming::ReplyFor(code, terminal);
}

void VelmarFrame::SendProtocolResponse(int code)
{
    if (!m_bConnected)
        return;
    const std::string reply = ReplyFor(code, *m_pTerminal);
    if (reply.empty())
        return;
    m_socket.Send(reply.data(), static_cast<int>(reply.size()));
    LogReply(*m_pTerminal, reply);
}

// ---------------------------------------------------------------------------
// Keys

void VelmarFrame::OnKeyDown(wxKeyEvent& event)
{
    m_bFocusFresh = false;
    const int key = event.GetKeyCode();
    if (key == WXK_SHIFT || key == WXK_CONTROL) {
        (key == WXK_SHIFT ? m_bShift : m_bCtrl) = true;
        event.Skip();
        return;
    }
    if (key == WXK_MENU || key == WXK_WINDOWS_MENU) {
        // The terminal has no use for the Menu key: it opens the operator's
        // menu just below the cursor.
        const unsigned char below = static_cast<unsigned char>(m_pTerminal->Row() + 1);
        ShowDeskMenu(m_pTerminal->CellOrigin(below, m_pTerminal->Column()));
        return;
    }
    if (m_bCtrl && key >= FIRST_CTRL_LETTER && key <= LAST_CTRL_LETTER) {
        // The control key with A to I sends function numbers 1 to 9.
        const int function = key - FIRST_CTRL_LETTER + 1;
        m_pTerminal->KeyboardAction(KB_TRANSMIT, m_bShift, m_bCtrl, false, static_cast<unsigned char>(function));
        m_recorder.Function(function);
        AfterKey(KB_TRANSMIT);
        return;
    }
    const unsigned char code = wxKeyToKBCode(key);
    if (code == 0) {
        event.Skip();
        return;
    }
    m_pTerminal->KeyboardAction(code, m_bShift, m_bCtrl, false, 0);
    m_recorder.Key(code, m_bCtrl);
    AfterKey(code);
}

void VelmarFrame::AfterKey(unsigned char code)
{
    DropChangedSelection();
    if (code != KB_TRANSMIT)
        return;
    const StationEntry& keyboard = (*m_pTerminal->m_pStations)[m_pTerminal->m_nKbdStation];
    m_bBlockWaiting = m_bConnected && (keyboard.status & ST_SEND);
    ShowBlockField();
}

void VelmarFrame::DropChangedSelection()
{
    if (m_pTerminal->DropChangedSelection())
        m_pTerminal->UpdateWindow();
}

void VelmarFrame::OnKeyUp(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == WXK_SHIFT)
        m_bShift = false;
    else if (key == WXK_CONTROL)
        m_bCtrl = false;
    event.Skip();
}

void VelmarFrame::OnChar(wxKeyEvent& event)
{
    int value = static_cast<int>(event.GetUnicodeKey());
    if (value == 0)
        value = event.GetKeyCode();
    if (value < FIRST_PRINTABLE || value > LAST_PRINTABLE) {
        event.Skip();
        return;
    }
    TypeChar(value);
}

void VelmarFrame::TypeChar(int value)
{
    m_pTerminal->WriteChar(static_cast<char>(value), true);
    m_pTerminal->Invalidate(false);
    DropChangedSelection();
    m_pTerminal->UpdateWindow();
    m_recorder.CharTyped(value);
}

void VelmarFrame::PlaceCursor(unsigned char row, unsigned char column)
{
    if (!m_pTerminal->GotoRowCol(row, column))
        return;
    m_pTerminal->UpdateWindow();
    m_recorder.CursorPlaced(row, column);
}

// ---------------------------------------------------------------------------
// The operator's desk: mouse, clipboard, context menu, size and picture

namespace {

// Zoom steps, in points: fine where the eye tells a point apart, coarser above.
const int kZoomPoints[] = {8, 9, 10, 11, 12, 13, 14, 16, 18, 20, 22, 24, 28, 32, 36, 40};
constexpr int TENTHS_PER_POINT = 10;

// Text on the clipboard, or on the X primary selection.
bool PutOnClipboard(const std::string& utf8, bool primary)
{
    wxClipboard* clipboard = wxTheClipboard;
    clipboard->UsePrimarySelection(primary);
    const bool open = clipboard->Open();
    if (open) {
        clipboard->SetData(new wxTextDataObject(wxString::FromUTF8(utf8.data(), utf8.size())));
        clipboard->Close();
    }
    clipboard->UsePrimarySelection(false);
    return open;
}

wxString Plural(size_t count, const char* one, const char* many)
{
    return wxString::Format("%zu %s", count, count == 1 ? one : many);
}

}  // namespace

size_t VelmarFrame::PasteText(const std::string& utf8, size_t* written)
{
    const CPasteKeys keys = PasteKeys(utf8, static_cast<size_t>(m_pTerminal->CellCount()));
    if (written)
        *written = keys.strKeys.size();
    // Every key asks for its repaint at once; the paste is shown by one.
    m_pTerminal->HoldUpdates();
    for (const char key : keys.strKeys) {
        if (key == PASTE_RETURN) {
            m_pTerminal->KeyboardAction(KB_RETURN, m_bShift, m_bCtrl, false, 0);
            m_recorder.Key(KB_RETURN, m_bCtrl);
        } else
            TypeChar(static_cast<unsigned char>(key));
    }
    m_pTerminal->ReleaseUpdates();
    return keys.nLeftOut;
}

void VelmarFrame::PasteFrom(bool primary)
{
    // The owner of the selection answers when it will: the window goes on
    // answering the host meanwhile and pastes once the answer is here. A
    // paste asked for while one is on its way is the same paste, and the
    // operator is told why nothing more happens.
    if (!m_selection.Start(this, primary))
        ShowNote("A paste is still waiting for the clipboard");
}

void VelmarFrame::OnSelectionRead(wxCommandEvent& event)
{
    // The owner's bytes as it gave them: text that is not UTF-8 is counted
    // as left out, not turned into nothing.
    // The buffer may point into the string: the string is kept meanwhile.
    const wxString text = event.GetString();
    const wxScopedCharBuffer raw = text.To8BitData();
    const std::string bytes(raw.data() ? raw.data() : "", raw.length());
    if (event.GetInt() == SELECTION_NO_ANSWER) {
        ShowNote("The clipboard did not answer");
        return;
    }
    if (event.GetInt() != SELECTION_TEXT || bytes.empty()) {
        ShowNote("Nothing to paste");
        return;
    }
    size_t keys = 0;
    const size_t leftOut = PasteText(bytes, &keys);
    wxString note = "Pasted " + Plural(keys, "character", "characters");
    if (leftOut > 0)
        note += "; " + wxString::Format("%zu", leftOut) + " left out";
    ShowNote(note);
}

bool VelmarFrame::CopyScreen()
{
    const std::string text = m_pTerminal->SelectionText();
    const bool copied = PutOnClipboard(text, false);
    PutOnClipboard(text, true);
    const size_t characters = static_cast<size_t>(wxString::FromUTF8(text.data(), text.size()).length());
    ShowNote(copied ? "Copied " + Plural(characters, "character", "characters") : wxString("Could not copy"));
    return copied;
}

void VelmarFrame::SetPrimary()
{
    if (m_pTerminal->HasSelection())
        PutOnClipboard(m_pTerminal->SelectionText(), true);
}

void VelmarFrame::ZoomTo(int tenths)
{
    tenths = std::clamp(tenths, MIN_FONT_POINTS * TENTHS_PER_POINT, MAX_FONT_POINTS * TENTHS_PER_POINT);
    const bool fitted = !IsMaximized() && !IsFullScreen();
    // A frame round the grid never grows past the screen's work area.
    const wxSize parts = GetSize() - m_pTerminal->GetClientSize();
    const wxRect area = wxDisplay(this).GetClientArea();
    const bool asked_larger = tenths > m_nZoomTenths;
    while (fitted && tenths > MIN_FONT_POINTS * TENTHS_PER_POINT && !area.IsEmpty() &&
           !wxRect(area.GetSize()).Contains(wxRect(m_pTerminal->GridSizeFor(tenths) + parts)))
        tenths -= TENTHS_PER_POINT;
    const bool larger = tenths > m_nZoomTenths;
    // Zooming in where the screen has no room for more leaves the font and
    // the window as they are, rather than falling back to a smaller size.
    if (asked_larger && !larger) {
        ShowNote(wxString::Format("Font %d pt is the largest that fits the screen",
                                  m_nZoomTenths / TENTHS_PER_POINT));
        return;
    }
    m_nZoomTenths = tenths;
    m_pTerminal->SetFontSize(tenths);
    ShowNote(wxString::Format("Font %d pt", tenths / TENTHS_PER_POINT));
    const wxSize grid = m_pTerminal->GridSizeFor(tenths);
    if (!fitted || grid.GetWidth() <= 0 || grid.GetHeight() <= 0) {
        FitShownFont();
        return;
    }
    // The frame grows or shrinks by what the grid needs beyond the
    // terminal's present size: the status bar and the frame's own parts
    // stay. A larger font never leaves the operator a smaller window.
    const wxSize now = m_pTerminal->GetClientSize();
    const wxSize wanted = larger ? wxSize(std::max(grid.GetWidth(), now.GetWidth()),
                                          std::max(grid.GetHeight(), now.GetHeight()))
                                 : grid;
    SetClientSize(GetClientSize() + (wanted - now));
    Layout();
    FitShownFont();
}

void VelmarFrame::ZoomBy(int steps)
{
    const int points = m_nZoomTenths / TENTHS_PER_POINT;
    const int* const first = std::begin(kZoomPoints);
    const int* const last = std::end(kZoomPoints);
    // From a size between two steps, one step goes to the nearer of them.
    const int* step = steps > 0 ? std::upper_bound(first, last, points) - 1 : std::lower_bound(first, last, points);
    const int index = static_cast<int>(step - first) + steps;
    ZoomTo(kZoomPoints[std::clamp(index, 0, static_cast<int>(last - first) - 1)] * TENTHS_PER_POINT);
}

void VelmarFrame::NormalSize()
{
    m_nZoomTenths = NORMAL_FONT_TENTHS;
    m_pTerminal->SetFontSize(NORMAL_FONT_TENTHS);
    ShowNote(wxString::Format("Font %d pt", NORMAL_FONT_TENTHS / TENTHS_PER_POINT));
    if (!IsMaximized() && !IsFullScreen()) {
        SetSize(wxSize(START_FRAME_WIDTH, START_FRAME_HEIGHT));
        Layout();
    }
    FitShownFont();
}

void VelmarFrame::FitToWindow()
{
    const wxSize client = m_pTerminal->GetClientSize();
    int points = MAX_FONT_POINTS;
    while (points > MIN_FONT_POINTS && !GridFits(points * TENTHS_PER_POINT, client))
        --points;
    m_nZoomTenths = points * TENTHS_PER_POINT;
    m_pTerminal->SetFontSize(m_nZoomTenths);
    ShowNote(wxString::Format("Font %d pt", points));
}

bool VelmarFrame::GridFits(int tenths, const wxSize& client)
{
    const wxSize grid = m_pTerminal->GridSizeFor(tenths);
    return grid.GetWidth() <= client.GetWidth() && grid.GetHeight() <= client.GetHeight();
}

void VelmarFrame::FitShownFont()
{
    const wxSize client = m_pTerminal->GetClientSize();
    if (client.GetWidth() <= 0 || client.GetHeight() <= 0)
        return;
    // Rows drawn over each other are no display at all: a terminal too
    // small for the grid shows it smaller, down to the smallest font.
    int tenths = m_nZoomTenths;
    while (tenths > MIN_FONT_POINTS * TENTHS_PER_POINT && !GridFits(tenths, client))
        tenths -= TENTHS_PER_POINT;
    m_pTerminal->SetFontSize(tenths);
}

void VelmarFrame::OnTerminalSize(wxSizeEvent& event)
{
    event.Skip();
    FitShownFont();
}

bool VelmarFrame::SavePicture(wxString* path)
{
    // The folder's name is bytes as the system keeps them, UTF-8 or not;
    // only what is shown is made UTF-8.
    const std::string folder = PicturesFolder();
    const std::string stem = "velmar-" + wxDateTime::Now().Format("%Y%m%d-%H%M%S").ToStdString();
    *path = wxString::FromUTF8(DisplayName(ShortPath(folder + "/" + stem + ".png")));

    const wxImage picture = m_pTerminal->Picture();
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    // A folder that cannot be written is told in the status bar, not in a
    // dialog of the toolkit's log.
    wxLogNull quiet;
    wxMemoryOutputStream png;
    std::string reason = "the picture could not be made";
    std::string file;
    if (picture.IsOk() && picture.SaveFile(png, wxBITMAP_TYPE_PNG)) {
        std::string bytes(png.GetLength(), '\0');
        png.CopyTo(&bytes[0], bytes.size());
        if (MakeFolders(folder))
            file = WriteNewFile(folder, stem, ".png", bytes, &reason);
        else
            reason = std::strerror(errno);
    }
    if (!file.empty())
        *path = wxString::FromUTF8(DisplayName(ShortPath(file)));
    ShowNote(file.empty() ? "Could not write " + *path + ": " + wxString::FromUTF8(reason) : "Saved " + *path);
    return !file.empty();
}

void VelmarFrame::ShowDeskMenu(const wxPoint& where)
{
    const int points = m_nZoomTenths / TENTHS_PER_POINT;
    wxMenu menu;
    menu.Append(ID_DESK_COPY, "Copy");
    menu.Append(ID_DESK_PASTE, "Paste");
    menu.Append(ID_DESK_SELECT_ALL, "Select all");
    menu.AppendSeparator();
    menu.Append(ID_DESK_CONNECT, "Connect now");
    menu.Append(ID_DESK_DISCONNECT, "Disconnect");
    menu.AppendSeparator();
    menu.Append(ID_DESK_ZOOM_IN, "Zoom in");
    menu.Append(ID_DESK_ZOOM_OUT, "Zoom out");
    menu.Append(ID_DESK_NORMAL_SIZE, "Normal size");
    menu.Append(ID_DESK_FIT, "Fit to window");
    menu.AppendSeparator();
    menu.Append(ID_DESK_PICTURE, "Save screen as picture");
    menu.Append(ID_DESK_LINE_LOG, LineLogOn() ? "Stop line log" : "Start line log");
    menu.Enable(ID_DESK_CONNECT, !m_bConnected);
    menu.Enable(ID_DESK_DISCONNECT, m_bConnected);
    menu.Enable(ID_DESK_ZOOM_IN, points < MAX_FONT_POINTS);
    menu.Enable(ID_DESK_ZOOM_OUT, points > MIN_FONT_POINTS);
    m_bInMenu = true;
    m_pTerminal->PopupMenu(&menu, where);
    m_bInMenu = false;
}

void VelmarFrame::OnDeskCommand(wxCommandEvent& event)
{
    wxString path;
    switch (event.GetId()) {
    case ID_DESK_COPY: CopyScreen(); break;
    case ID_DESK_PASTE: PasteFrom(false); break;
    case ID_DESK_SELECT_ALL:
        m_pTerminal->SelectAll();
        SetPrimary();
        break;
    case ID_DESK_CONNECT:
        if (!m_bConnected)
            ConnectNow();
        break;
    case ID_DESK_DISCONNECT:
        // Also when the host dropped the link while the menu was open: the
        // operator's choice still stops the automatic retry.
        DisconnectByOperator();
        break;
    case ID_DESK_ZOOM_IN: ZoomBy(1); break;
    case ID_DESK_ZOOM_OUT: ZoomBy(-1); break;
    case ID_DESK_NORMAL_SIZE: NormalSize(); break;
    case ID_DESK_FIT: FitToWindow(); break;
    case ID_DESK_PICTURE: SavePicture(&path); break;
    case ID_DESK_LINE_LOG:
        if (LineLogOn())
            StopLineLog();
        else
            StartLineLog();
        break;
    default: event.Skip(); break;
    }
}

// ---------------------------------------------------------------------------
// The mouse

int VelmarFrame::CellIndex(const wxPoint& point) const
{
    unsigned char row = 0, column = 0;
    if (!m_pTerminal->CellAt(point, row, column))
        return -1;
    return row * m_pTerminal->Columns() + column;
}

int VelmarFrame::ClickCount(const wxMouseEvent& event, int index)
{
    const long time = event.GetTimestamp();
    const long gap = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
    const bool again = index == m_nLastClickCell && time - m_nLastClickTime <= (gap > 0 ? gap : 400);
    // A word, then a row, then a single cell again.
    m_nClicks = again ? m_nClicks % 3 + 1 : 1;
    m_nLastClickCell = index;
    m_nLastClickTime = time;
    return m_nClicks;
}

bool VelmarFrame::IsFocusClick()
{
    const bool fresh = m_bFocusFresh && wxGetUTCTimeMillis().GetValue() - m_nFocusGainedMs < FOCUS_CLICK_MS;
    m_bFocusFresh = false;
    return !IsActive() || fresh;
}

void VelmarFrame::OnActivate(wxActivateEvent& event)
{
    event.Skip();
    // The keyboard that the menu borrowed comes back from no other window.
    if (!event.GetActive()) {
        m_bLostToMenu = m_bInMenu;
        return;
    }
    m_bFocusFresh = !m_bLostToMenu;
    m_bLostToMenu = false;
    m_nFocusGainedMs = wxGetUTCTimeMillis().GetValue();
}

void VelmarFrame::OnLeftDown(wxMouseEvent& event)
{
    // The click that brings the keyboard to the window places nothing, so
    // the operator's first keys go where the host left the cursor; into a
    // window that has the keyboard, a click places the cursor.
    const bool focusClick = IsFocusClick();
    m_pTerminal->SetFocus();
    m_nPressCell = -1;
    if (focusClick)
        return;
    const int index = CellIndex(event.GetPosition());
    if (index < 0)
        return;
    // The toolkit may report the second press of a double click twice.
    if (event.GetEventType() == wxEVT_LEFT_DCLICK && event.GetTimestamp() == m_nLastClickTime &&
        index == m_nLastClickCell)
        return;
    const int columns = m_pTerminal->Columns();
    int first = index, last = index;
    m_nDragAnchor = -1;
    const int clicks = ClickCount(event, index);
    if (clicks == 2 && m_nCursorBefore >= 0) {
        // The first click of a double click placed the cursor: selecting
        // never moves it, so it goes back.
        PlaceCursor(static_cast<unsigned char>(m_nCursorBefore / columns),
                    static_cast<unsigned char>(m_nCursorBefore % columns));
        m_nCursorBefore = -1;
    }
    switch (clicks) {
    case 1:
        // Only a press and release on this cell, without a drag, places the
        // cursor: at the release.
        m_pTerminal->ClearSelection();
        m_nCursorBefore = -1;  // only this press's own release may set it
        m_nPressCell = m_nDragAnchor = index;
        m_bDragged = false;
        if (!m_pTerminal->HasCapture())
            m_pTerminal->CaptureMouse();
        return;
    case 2: m_pTerminal->WordAt(index, first, last); break;
    default:
        first = index - index % columns;
        last = first + columns - 1;
        break;
    }
    m_pTerminal->Select(first, last);
    m_pTerminal->UpdateWindow();
}

void VelmarFrame::OnMotion(wxMouseEvent& event)
{
    if (m_nDragAnchor < 0 || !event.LeftIsDown())
        return;
    const int index = CellIndex(event.GetPosition());
    if (index < 0 || (index == m_nDragAnchor && !m_pTerminal->HasSelection()))
        return;
    m_bDragged = true;
    m_pTerminal->Select(m_nDragAnchor, index);
    m_pTerminal->UpdateWindow();
}

void VelmarFrame::OnLeftUp(wxMouseEvent& event)
{
    if (m_pTerminal->HasCapture())
        m_pTerminal->ReleaseMouse();
    const int columns = m_pTerminal->Columns();
    if (m_nPressCell >= 0 && !m_bDragged && CellIndex(event.GetPosition()) == m_nPressCell) {
        m_nCursorBefore = m_pTerminal->Row() * columns + m_pTerminal->Column();
        PlaceCursor(static_cast<unsigned char>(m_nPressCell / columns),
                    static_cast<unsigned char>(m_nPressCell % columns));
    }
    m_nPressCell = -1;
    m_nDragAnchor = -1;
    SetPrimary();
}

void VelmarFrame::OnCaptureLost(wxMouseCaptureLostEvent&)
{
    m_nDragAnchor = m_nPressCell = -1;
}

void VelmarFrame::OnMiddleDown(wxMouseEvent&)
{
    m_bFocusFresh = false;
    m_pTerminal->SetFocus();
    PasteFrom(true);
}

void VelmarFrame::OnRightDown(wxMouseEvent& event)
{
    m_bFocusFresh = false;
    m_pTerminal->SetFocus();
    ShowDeskMenu(event.GetPosition());
}

void VelmarFrame::OnWheel(wxMouseEvent& event)
{
    if (!event.ControlDown() || event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL) {
        event.Skip();
        return;
    }
    const int delta = event.GetWheelDelta() > 0 ? event.GetWheelDelta() : 120;
    m_nWheel += event.GetWheelRotation();
    const int steps = m_nWheel / delta;
    m_nWheel -= steps * delta;
    if (steps != 0)
        ZoomBy(steps);
}
