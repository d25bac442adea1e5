// The operator's desk on the main window: the mouse (cursor placement,
// selection, the middle-button paste), the context menu and its commands,
// zoom and fit, copy and paste through the clipboard, the picture of the
// screen and the line log started and stopped from the menu. The window's
// own set-up, link and keys are in velmarFrame.cpp.
#include "velmarFrame.h"

#include "desk.h"
#include "linewords.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/datetime.h>
#include <wx/display.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/time.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

// ---------------------------------------------------------------------------
// Copy and paste, the context menu, size and picture

namespace {

// Names of one second that a new line log tries when others take them first.
constexpr int LINE_LOG_NAME_TRIES = 20;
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
        if (key == PASTE_RETURN)
            m_pSession->Key(KB_RETURN, m_bShift, m_bCtrl);
        else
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
// The line log from the menu: a new file under a fresh name, and its close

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
