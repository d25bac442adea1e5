// Main window: connection control, line framing and replies, the key path.
#include "velmarFrame.h"

#include <wx/sizer.h>
#include <wx/statusbr.h>

#include <climits>
#include <cstring>
#include <cstdlib>

namespace {

// Ties the socket, the terminal and the keyboard together. Received bytes go from OnDataRx through
// HandleRead into the terminal, and the code that comes back selects the reply to send. Keys reach
// the terminal as keyboard actions from OnKeyDown or as characters from OnChar. The connect and
// disconnect events alone change m_bConnected, which gates replies and new attempts, and a
// one-shot timer makes the delayed attempts. SetupFromArgs applies the options before it starts
// the first attempt or its delay.
constexpr int FIRST_CTRL_LETTER = 'A';
constexpr int LAST_CTRL_LETTER = 'I';
constexpr int FIRST_PRINTABLE = 32;
constexpr int LAST_PRINTABLE = 127;

struct KeyMap {
    int wxKey;
    unsigned char code;
};

const KeyMap kKeyTable[] = {
    {WXK_BACK, KB_BACKSPACE}, {WXK_RETURN, KB_RETURN}, {WXK_ESCAPE, KB_TRANSMIT},
    {WXK_DELETE, KB_DELETE},  {WXK_END, KB_END},       {WXK_HOME, KB_HOME},
    {WXK_LEFT, KB_LEFT},      {WXK_UP, KB_UP},         {WXK_RIGHT, KB_RIGHT},
    {WXK_DOWN, KB_DOWN},      {WXK_INSERT, KB_INSERT}, {WXK_F1, 0x3B},
    {WXK_F2, 0x3C},           {WXK_F3, 0x3D},          {WXK_F4, 0x3E},
    {WXK_F5, 0x3F},           {WXK_F6, 0x40},          {WXK_F7, 0x41},
    {WXK_F8, 0x42},           {WXK_F9, 0x43},          {WXK_F10, 0x44},
    {WXK_F11, 0x57},          {WXK_F12, 0x58},         {WXK_PAGEUP, KB_PAGEUP},
    {WXK_PAGEDOWN, KB_PAGEDOWN},
};

// The C library's atoi rules (white space, sign, digits up to the first
// non-digit, 0 without digits), but with an out-of-range value held at the
// int limits instead of being undefined.
int AtoiValue(const wxString& text)
{
    const wxScopedCharBuffer mb = text.mb_str();
    const char* s = mb.data() ? mb.data() : "";
    // strtoll holds a number too long for it at its own limits, so the tests below still see the
    // right side: 99999999999 ends as INT_MAX, "12abc" as 12.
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
    EVT_TIMER(ID_BLINK_TIMER, VelmarFrame::OnBlinkTimer)
    EVT_TIMER(ID_CONNECT_TIMER, VelmarFrame::OnConnectTimer)
    EVT_TIMER(ID_NOTE_TIMER, VelmarFrame::OnNoteTimer)
    EVT_CLOSE(VelmarFrame::OnClose)
wxEND_EVENT_TABLE()

unsigned char wxKeyToKBCode(int keyCode)
{
    for (const KeyMap& entry : kKeyTable)
        if (entry.wxKey == keyCode)
            return entry.code;
    // Zero means no entry, so no key in the table may map to code 0.
    return 0;
}

VelmarFrame::VelmarFrame()
    : wxFrame(nullptr, wxID_ANY, "Velmar Emulator", wxDefaultPosition, wxSize(1200, 750)),
      m_blinkTimer(this, ID_BLINK_TIMER),
      m_connectTimer(this, ID_CONNECT_TIMER),
      m_noteTimer(this, ID_NOTE_TIMER)
{
    // The terminal comes first: the binds, the sizer and the focus call below all use it.
    m_pTerminal = new CVT7181();
    m_pTerminal->CreateWx(this, wxID_ANY);
    m_pTerminal->Init();

    // Key events go to the window with the focus and do not travel up to its parent, so the frame
    // has to listen on the terminal itself.
    m_pTerminal->Bind(wxEVT_KEY_DOWN, &VelmarFrame::OnKeyDown, this);
    m_pTerminal->Bind(wxEVT_KEY_UP, &VelmarFrame::OnKeyUp, this);
    m_pTerminal->Bind(wxEVT_CHAR, &VelmarFrame::OnChar, this);

    m_socket.SetHandler(this);
    // A host flooding faster than the window handles reads waits in TCP,
    // not in this process's memory, and a close request is never stuck
    // behind a long queue of reads.
    m_socket.SetMaxPendingReads(MAX_PENDING_READS);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pTerminal, 1, wxEXPAND, 0);
    SetSizer(sizer);

    // Field 0 shows the connection state or a passing note, field 1 the status of the keyboard's
    // station.
    CreateStatusBar(2);
    SetStatusText("Disconnected", 0);

    m_blinkTimer.Start(BLINK_INTERVAL_MS);
    UpdateTitle();
    // Keys go to the screen from the start, without a click into it.
    m_pTerminal->SetFocus();
}

VelmarFrame::~VelmarFrame()
{
    // Repeats the shutdown in OnClose, because a frame can also be deleted without a close event.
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
        // The address and the QLSA value keep their low 8 bits, so 256 becomes 0. Only the exact
        // word "yes" turns auto-connect on.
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
        // An unknown word moves on by one and skips this step, so in "-x -p 23" the -p is still
        // found and takes 23.
        ++i;  // the value is taken
    }
    // Runs after the loop, so a -qlsa value is already in the terminal when its setup starts.
    m_pTerminal->VDU_Setup(CString(""));
    // Both branches lead to an attempt: at once, or when the timer fires.
    if (m_bAutoConnect)
        TryConnect();
    else
        m_connectTimer.StartOnce(CONNECT_DELAY_MS);
    return true;
}

bool VelmarFrame::TryConnect()
{
    if (m_bConnected)
        return true;
    // The named buffer keeps the converted host text alive until Connect returns. The result does
    // not set m_bConnected; that waits for the connect event.
    const wxScopedCharBuffer host = m_strHost.mb_str();
    // Only the low 16 bits of the port reach the link.
    return m_socket.Connect(host.data() ? host.data() : "", static_cast<unsigned short>(m_nPort & 0xFFFF));
}

void VelmarFrame::UpdateTitle()
{
    // The address is shown in octal with at least two digits: 9 appears as 11.
    SetTitle(wxString::Format(wxString::FromUTF8("Velmar \xE2\x80\x93 %s:%d addr=%02o %s"), m_strHost, m_nPort,
                              static_cast<unsigned>(m_nAddress), m_bConnected ? "[CONNECTED]" : "[offline]"));
}

void VelmarFrame::OnConnectEvt(wxCommandEvent&)
{
    m_bConnected = true;
    SetStatusText("Connected", 0);
    UpdateTitle();
    // Drops a delayed attempt that is no longer needed.
    m_connectTimer.Stop();
    m_pTerminal->ResetParser();
}

void VelmarFrame::OnDisconnectEvt(wxCommandEvent&)
{
    m_bConnected = false;
    SetStatusText("Disconnected", 0);
    UpdateTitle();
    // Arms a single attempt. OnConnectTimer does not arm the timer again.
    m_connectTimer.StartOnce(CONNECT_DELAY_MS);
}

void VelmarFrame::OnBlinkTimer(wxTimerEvent&)
{
    m_pTerminal->BlinkTick();
    m_pTerminal->Timer();
}

void VelmarFrame::OnConnectTimer(wxTimerEvent&)
{
    if (!m_bConnected)
        TryConnect();
}

bool VelmarFrame::ConnectNow()
{
    return TryConnect();
}

void VelmarFrame::DisconnectByOperator()
{
    // Stopped before the link closes, so an attempt already waiting cannot reopen it.
    m_connectTimer.Stop();
    m_socket.Close();
}

bool VelmarFrame::LineLogOn() const
{
    return false;
}

bool VelmarFrame::StartLineLog()
{
    return false;
}

void VelmarFrame::StopLineLog() {}

void VelmarFrame::ShowNote(const wxString& text)
{
    SetStatusText(text, 0);
    // A new note restarts the time, so it gets its full duration even when it replaces another.
    m_noteTimer.StartOnce(NOTE_DURATION_MS);
}

void VelmarFrame::OnNoteTimer(wxTimerEvent&)
{
    // The text comes from the state at this moment, not from what the note covered, as the link
    // may have changed meanwhile.
    SetStatusText(m_bConnected ? "Connected" : "Disconnected", 0);
}

void VelmarFrame::OnClose(wxCloseEvent&)
{
    m_blinkTimer.Stop();
    m_connectTimer.Stop();
    m_noteTimer.Stop();
    m_socket.Close();
    // The toolkit deletes a frame later, not inside this call, so the timers and the socket are
    // stopped first.
    Destroy();
}

// ---------------------------------------------------------------------------
// Line protocol

void VelmarFrame::OnDataRx(wxCommandEvent& event)
{
    // Called once for each event, before the bytes are looked at, to match the limit on pending
    // reads set in the constructor.
    m_socket.ReadHandled();
    // The link maps each byte to the character of the same code.
    const wxString& text = event.GetString();
    std::string bytes(text.length(), '\0');
#if wxUSE_UNICODE_WCHAR
    // One wide character per byte, read in place.
    const wchar_t* chars = text.wx_str();
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(static_cast<unsigned long>(chars[i]) & 0xFF);
#else
    // Here a character may take several storage units, so the text is walked by iterator and not
    // by index.
    size_t i = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        bytes[i++] = static_cast<char>(static_cast<wxUniChar>(*it).GetValue() & 0xFF);
#endif

    SendProtocolResponse(HandleRead(bytes));
    // Read after HandleRead, so the field shows the status this read left behind.
    const StationEntry& keyboard = (*m_pTerminal->m_pStations)[m_pTerminal->m_nKbdStation];
    SetStatusText(wxString::Format("S:%02X", static_cast<unsigned>(keyboard.status)), 1);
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
    // A read queued before a disconnect may be handled after it; its bytes still reach the
    // terminal, but no reply goes out.
    if (!m_bConnected)
        return;
    const std::string reply = ReplyFor(code, *m_pTerminal);
    // An empty reply means that this code is not answered.
    if (reply.empty())
        return;
    m_socket.Send(reply.data(), static_cast<int>(reply.size()));
}

// ---------------------------------------------------------------------------
// Keys

void VelmarFrame::OnKeyDown(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (key == WXK_SHIFT || key == WXK_CONTROL) {
        (key == WXK_SHIFT ? m_bShift : m_bCtrl) = true;
        event.Skip();
        return;
    }
    // Tested before the key table. Returning without Skip also keeps the letter from arriving in
    // OnChar: control with C sends 67 - 65 + 1 = 3.
    if (m_bCtrl && key >= FIRST_CTRL_LETTER && key <= LAST_CTRL_LETTER) {
        // The control key with A to I sends function numbers 1 to 9.
        m_pTerminal->KeyboardAction(KB_TRANSMIT, m_bShift, m_bCtrl, false,
                                    static_cast<unsigned char>(key - FIRST_CTRL_LETTER + 1));
        return;
    }
    const unsigned char code = wxKeyToKBCode(key);
    if (code == 0) {
        // Skip lets the toolkit go on to make the character event, which is how printable keys
        // reach OnChar. Keys in the table stop here and are handled once.
        event.Skip();
        return;
    }
    m_pTerminal->KeyboardAction(code, m_bShift, m_bCtrl, false, 0);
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
    // A key without a Unicode character gives 0, so its key code is tried instead.
    if (value == 0)
        value = event.GetKeyCode();
    if (value < FIRST_PRINTABLE || value > LAST_PRINTABLE) {
        event.Skip();
        return;
    }
    // The character goes to the display only; nothing is sent to the host here.
    m_pTerminal->WriteChar(static_cast<char>(value), true);
    m_pTerminal->Invalidate(false);
    m_pTerminal->UpdateWindow();
}
