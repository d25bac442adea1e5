// The main window and its link: construction, the command line, connection
// control, the status bar and title, the timers, the host's reads handed to
// the terminal's session with the replies it gives sent back, and the key
// path. The operator's desk (mouse, menu, zoom, clipboard, picture) is in
// velmarFrame-desk.cpp.
#include "velmarFrame.h"

#include <wx/sizer.h>
#include <wx/statusbr.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "charset.h"
#include "keytable.h"
#include "linewords.h"

namespace {

constexpr int FIRST_CTRL_LETTER = 'A';
constexpr int LAST_CTRL_LETTER = 'I';
// Names the file that the session is recorded into as a velmar-drive script.
constexpr const char* RECORD_VARIABLE = "VELMAR_RECORD";
// After a failed attempt of the window's own, the note says how to make the next.
constexpr const char* RETRY_HINT = "right-click and choose Connect now to try again";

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
    m_pSession.reset(new CTerminalSession(*m_pTerminal));
    m_pLineLog.reset(new CLineLogListener(*m_pTerminal));
    m_pRecording.reset(new CRecordingListener(m_recorder, *m_pTerminal));
    m_pSession->AddListener(*this);
    m_pSession->AddListener(*m_pLineLog);
    m_pSession->AddListener(*m_pRecording);
    CLinkRules rules;
    rules.strRetryHint = RETRY_HINT;
    m_pLink.reset(new CLinkController(*m_pSession, *this, rules));
    LinkTarget();
    m_pLink->AddListener(*this);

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
    LinkTarget();
    // The operator reads the host and address in use from the first moment.
    UpdateTitle();
    StartRecording();
    m_pLink->Start(m_bAutoConnect);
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

void VelmarFrame::LinkTarget()
{
    m_pLink->SetTarget(std::string(m_strHost.utf8_str()), m_nPort, m_nAddress);
}

bool VelmarFrame::TryConnect()
{
    if (m_bConnected)
        return true;
    m_pLink->Attempt();
    return m_pLink->State() == LINK_STATE_CONNECTING || m_pLink->IsConnected();
}

void VelmarFrame::OpenLink()
{
    const wxScopedCharBuffer host = m_strHost.mb_str();
    // Only the low 16 bits of the port reach the link.
    const unsigned short port = static_cast<unsigned short>(m_nPort & 0xFFFF);
    if (!m_socket.Connect(host.data() ? host.data() : "", port))
        m_pLink->LinkFailed(m_socket.LastError());
}

void VelmarFrame::CloseLink()
{
    // Connected on the link but not yet in the window: its connect event
    // is still on its way and must not bring the closed link back. The
    // link's own disconnect event may not come: a receive thread between
    // two reads ends without one.
    if (m_socket.IsConnected() && !m_bConnected)
        ++m_nStaleConnects;
    m_socket.Close();
}

void VelmarFrame::ArmTimer(ELinkTimer timer, int ms)
{
    // The link's own limit bounds each attempt, and Connect now waits for
    // nothing: the connect timer is the window's only one.
    if (timer == LINK_TIMER_WAIT)
        m_connectTimer.StartOnce(ms);
}

void VelmarFrame::CancelTimer(ELinkTimer timer)
{
    if (timer == LINK_TIMER_WAIT)
        m_connectTimer.Stop();
}

int64_t VelmarFrame::NowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void VelmarFrame::OnLinkShown()
{
    m_bConnected = m_pLink->IsConnected();
    ShowStatusField();
    UpdateTitle();
}

void VelmarFrame::OnConnectFailed(const CLinkFailure& failure)
{
    // The operator who asked needs no hint how to ask again.
    const std::string text = failure.bAskedByOperator ? m_pLink->FailureText(failure.strWhy) : m_pLink->Reason();
    ShowNote(wxString::FromUTF8(text));
}

void VelmarFrame::UpdateTitle()
{
    SetTitle(wxString::FromUTF8(m_pLink->Title()));
}

void VelmarFrame::OnConnectEvt(wxCommandEvent&)
{
    if (m_nStaleConnects > 0) {
        --m_nStaleConnects;
        return;
    }
    m_pLink->LinkOpened();
}

void VelmarFrame::OnDisconnectEvt(wxCommandEvent&)
{
    m_pLink->LinkLost(true, std::string());
}

void VelmarFrame::OnBlinkTimer(wxTimerEvent&)
{
    m_pTerminal->BlinkTick();
    m_pLink->Tick();
    DropChangedSelection();
}

void VelmarFrame::OnConnectTimer(wxTimerEvent&)
{
    m_pLink->TimerExpired(LINK_TIMER_WAIT);
}

bool VelmarFrame::ConnectNow()
{
    m_pLink->ConnectNow();
    return m_pLink->State() == LINK_STATE_CONNECTING || m_pLink->IsConnected();
}

void VelmarFrame::DisconnectByOperator()
{
    m_pLink->Disconnect();
}

bool VelmarFrame::LineLogOn() const
{
    return m_pTerminal->m_log.IsOpen();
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
    m_pSession->NoteLink(m_bConnected ? "connected to " + m_pLink->HostAndPort() : "not connected");
    ShowNote("Line log: " + wxString::FromUTF8(path));
    return true;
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
    const wxString text = m_pLink->BlockWaiting() ? "Block waiting" : "";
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
    m_pSession->NoteLink("window closed");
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

    const CReply reply = m_pLink->Receive(bytes);
    SendProtocolResponse(reply);
    DropChangedSelection();
    SetStatusText(wxString::Format("S:%02X", static_cast<unsigned>(m_pSession->KeyboardStatus())), 1);
}

int VelmarFrame::HandleRead(const std::string& bytes)
{
    return m_pSession->Interpret(bytes);
}

std::string VelmarFrame::ReplyFor(int code, const CVT7181& terminal)
{
    return CTerminalSession::ReplyFor(code, terminal).strBytes;
}

void VelmarFrame::SendProtocolResponse(const CReply& reply)
{
    // The session answers nothing while the link is down.
    if (reply.strBytes.empty())
        return;
    m_socket.Send(reply.strBytes.data(), static_cast<int>(reply.strBytes.size()));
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
        m_pSession->Function(function, m_bShift);
        DropChangedSelection();
        return;
    }
    const unsigned char code = wxKeyToKBCode(key);
    if (code == 0) {
        event.Skip();
        return;
    }
    m_pSession->Key(code, m_bShift, m_bCtrl);
    DropChangedSelection();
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
    if (!IsKeyboardChar(value)) {
        event.Skip();
        return;
    }
    TypeChar(value);
}

void VelmarFrame::TypeChar(int value)
{
    m_pSession->TypeChar(value);
}

void VelmarFrame::OnTyped(int)
{
    DropChangedSelection();
}

void VelmarFrame::PlaceCursor(unsigned char row, unsigned char column)
{
    m_pSession->PlaceCursor(row, column);
}
