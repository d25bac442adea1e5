// The main window: owns the terminal and the link to the host, decides when
// to connect, hands what the host sends to the terminal's session and sends
// the reply it gives, carries the operator's keys to the session, and keeps
// the operator's desk (mouse, context menu, zoom, clipboard, picture, line
// log). The link and keys are in velmarFrame.cpp, the desk in
// velmarFrame-desk.cpp.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <memory>
#include <string>

#include "commssocket-wx.h"
#include "linkcontroller.h"
#include "recorder.h"
#include "selection.h"
#include "session.h"
#include "sessionlisteners.h"
#include "vt7181.h"

constexpr int ID_BLINK_TIMER = 6001;
constexpr int ID_CONNECT_TIMER = 6002;
constexpr int ID_NOTE_TIMER = 6003;
constexpr int BLINK_INTERVAL_MS = TICK_MS;
constexpr int CONNECT_DELAY_MS = LINK_WAIT_MS;
// How long a short note stays in the status bar before its usual text returns.
constexpr int NOTE_DURATION_MS = 4000;
// Reads of at most 4096 bytes each that may wait for the window at once.
constexpr int MAX_PENDING_READS = 64;

// The context menu's commands.
enum {
    ID_DESK_COPY = 6100,
    ID_DESK_PASTE,
    ID_DESK_SELECT_ALL,
    ID_DESK_CONNECT,
    ID_DESK_DISCONNECT,
    ID_DESK_ZOOM_IN,
    ID_DESK_ZOOM_OUT,
    ID_DESK_NORMAL_SIZE,
    ID_DESK_FIT,
    ID_DESK_PICTURE,
    ID_DESK_LINE_LOG,
    ID_DESK_LAST = ID_DESK_LINE_LOG,
};

// The frame's size at start-up, which Normal size gives back.
constexpr int START_FRAME_WIDTH = 1200;
constexpr int START_FRAME_HEIGHT = 750;
// A click this soon after the window got the keyboard, with no key or click
// between, is the one that brought the keyboard: it places nothing.
constexpr long FOCUS_CLICK_MS = 1000;
// The status bar's fields: the link or a note, the station status, a waiting block.
constexpr int STATUS_FIELDS = 3;
constexpr int BLOCK_FIELD = 2;

// Font sizes the operator may choose, in points; the normal one is 14.
constexpr int MIN_FONT_POINTS = 8;
constexpr int MAX_FONT_POINTS = 40;
constexpr int NORMAL_FONT_TENTHS = 140;

// Toolkit key code to terminal key code; 0 for keys the terminal has no use for.
unsigned char wxKeyToKBCode(int keyCode);

// The window hears its own session (a typed character drops the selection
// it wrote over before the repaint) and is the link controller's front end:
// its socket and connect timer, its status bar and title.
class VelmarFrame : public wxFrame, private CSessionListener, private CLinkPort, private CLinkListener {
public:
    VelmarFrame();
    ~VelmarFrame() override;

    bool SetupFromArgs(int argc, wchar_t** argv);
    bool TryConnect();
    void UpdateTitle();

    // The operator's control of the link: one attempt now, as the timer's;
    // a disconnect after which nothing reconnects until the operator asks.
    bool ConnectNow();
    void DisconnectByOperator();
    // The record of the line: every read and every reply, in hex and in words.
    bool LineLogOn() const;
    bool StartLineLog();
    void StopLineLog();
    // The line log on the file that VELMAR_LOG names, if it names one.
    void StartLineLogFromEnvironment();
    const std::string& LineLogPath() const { return m_strLineLog; }
    // A short result in the status bar's first field; its usual text returns
    // after a few seconds.
    void ShowNote(const wxString& text);

    // Every placement of the cursor by the mouse, and every character typed
    // or pasted, passes here.
    void PlaceCursor(unsigned char row, unsigned char column);
    void TypeChar(int value);

    // Writes UTF-8 text at the cursor as the keyboard would type it, at most
    // one screen's worth; returns the count of characters left out, and the
    // count of keys written in *written.
    size_t PasteText(const std::string& utf8, size_t* written = nullptr);
    // Pastes the clipboard, or the X primary selection, once its owner
    // answers; a note tells the operator what was written and what was left
    // out, or that the owner did not answer within SELECTION_DEADLINE_MS.
    void PasteFrom(bool primary);
    void OnSelectionRead(wxCommandEvent& event);
    // The selection, or the whole screen when nothing is selected, onto the
    // clipboard and the primary selection.
    bool CopyScreen();
    // The font in tenths of a point; the frame is fitted round the grid
    // unless it is maximised.
    void ZoomTo(int tenths);
    void ZoomBy(int steps);
    // The start-up look: the normal font in the start-up frame.
    void NormalSize();
    // The largest font at which the whole grid fits the window as it is.
    void FitToWindow();
    // A PNG of the screen in the pictures folder; the path written to *path.
    bool SavePicture(wxString* path);
    // The context menu at a point of the terminal window.
    void ShowDeskMenu(const wxPoint& where);

    void OnDataRx(wxCommandEvent& event);
    void OnConnectEvt(wxCommandEvent& event);
    void OnDisconnectEvt(wxCommandEvent& event);
    void OnBlinkTimer(wxTimerEvent& event);
    void OnConnectTimer(wxTimerEvent& event);
    void OnNoteTimer(wxTimerEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnMiddleDown(wxMouseEvent& event);
    void OnRightDown(wxMouseEvent& event);
    void OnWheel(wxMouseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);
    void OnActivate(wxActivateEvent& event);
    void OnTerminalSize(wxSizeEvent& event);
    void OnDeskCommand(wxCommandEvent& event);
    // The session's reply to a read onto the line; nothing for none.
    void SendProtocolResponse(const CReply& reply);
    // The toolkit's menu help borrows the first status field while a menu is
    // open, then puts back what it found there.
    void DoGiveHelp(const wxString& text, bool show) override;

    // Frames one read, tests its block check and hands it to the terminal;
    // returns the result code that selects the reply. Nothing is sent, and
    // the session's listeners (line log, recording) hear nothing of it.
    int HandleRead(const std::string& bytes);
    // The reply bytes for a result code: empty when none is due.
    static std::string ReplyFor(int code, const CVT7181& terminal);

    CVT7181* Terminal() const { return m_pTerminal; }
    bool IsConnected() const { return m_bConnected; }
    const wxString& Host() const { return m_strHost; }
    int Port() const { return m_nPort; }
    unsigned char Address() const { return m_nAddress; }
    bool AutoConnect() const { return m_bAutoConnect; }
    bool ConnectTimerRunning() const { return m_connectTimer.IsRunning(); }

private:
    // Opens the recording that VELMAR_RECORD names, once the settings are known.
    void StartRecording();
    wxString LinkStateText() const { return m_bConnected ? "Connected" : "Disconnected"; }
    // Field 0 shows the note while one runs, else the link's state.
    void ShowStatusField();
    bool OpenLineLog(const std::string& path);
    // The host, port and address the link controller connects to and shows.
    void LinkTarget();

    // What the link controller asks of the window, and what it shows.
    void OpenLink() override;
    void CloseLink() override;
    void ArmTimer(ELinkTimer timer, int ms) override;
    void CancelTimer(ELinkTimer timer) override;
    int64_t NowMs() const override;
    void OnLinkShown() override;
    void OnConnectFailed(const CLinkFailure& failure) override;

    CVT7181* m_pTerminal = nullptr;
    CCommsSocket m_socket;
    wxTimer m_blinkTimer;
    wxTimer m_connectTimer;
    wxTimer m_noteTimer;
    bool m_bConnected = false;
    wxString m_strHost = "localhost";
    int m_nPort = 10001;
    unsigned char m_nAddress = 44;
    bool m_bAutoConnect = false;
    bool m_bShift = false;
    bool m_bCtrl = false;
    // Writes the session as a velmar-drive script when VELMAR_RECORD names a file.
    CSessionRecorder m_recorder;
    // The terminal on the line: framing, replies and keys; the line log and
    // the recording listen to it.
    std::unique_ptr<CTerminalSession> m_pSession;
    std::unique_ptr<CLineLogListener> m_pLineLog;
    std::unique_ptr<CRecordingListener> m_pRecording;
    // When to connect and what the operator reads of the link.
    std::unique_ptr<CLinkController> m_pLink;
    // Connect events of connections the operator closed before the window
    // saw them: they are passed over when they come.
    int m_nStaleConnects = 0;
    wxString m_strNote;  // empty when no note is shown
    std::string m_strLineLog;
    // Reads the clipboard for a paste; declared after the handler's state,
    // so it is gone (its thread joined) before that.
    CSelectionReader m_selection;

    // Counts the presses of a double or triple click.
    int ClickCount(const wxMouseEvent& event, int index);
    int CellIndex(const wxPoint& point) const;
    void SetPrimary();
    // True for the press that brings the keyboard to the window.
    bool IsFocusClick();
    // The highlight goes when the cells under it change.
    void DropChangedSelection();
    void OnTyped(int value) override;
    // "Block waiting" while a transmitted block waits for the host's poll;
    // shown whenever the link controller says what it shows.
    void ShowBlockField();
    // The font shown: the operator's size, or the largest below it at which
    // the grid fits the terminal as it is.
    void FitShownFont();
    bool GridFits(int tenths, const wxSize& client);
    // The size that zoom, Normal size and the menu start from, in tenths.
    int m_nZoomTenths = NORMAL_FONT_TENTHS;
    long long m_nFocusGainedMs = 0;
    bool m_bFocusFresh = false;  // no key or click since the keyboard came
    // The desk menu is open: the keyboard it takes comes back from no other window.
    bool m_bInMenu = false;
    bool m_bLostToMenu = false;
    wxString m_strBlockField;
    int m_nPressCell = -1;     // cell of a plain press; -1 when none
    int m_nCursorBefore = -1;  // cell of the cursor before the last plain press
    bool m_bDragged = false;
    int m_nDragAnchor = -1;    // cell where a drag started; -1 when none
    int m_nClicks = 0;
    int m_nLastClickCell = -1;
    long m_nLastClickTime = 0;
    int m_nWheel = 0;          // wheel rotation not yet turned into steps

    wxDECLARE_EVENT_TABLE();
};
