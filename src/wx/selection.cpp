// The X selection read on a thread of its own, within a deadline, with the
// selection protocol's large answers in parts (INCR) and the Latin-1 STRING
// of old owners.
#include "selection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "charset.h"

const wxEventTypeTag<wxCommandEvent> EVT_SELECTION_READ(wxNewEventType());

namespace {

using Clock = std::chrono::steady_clock;

// One conversation with the selection's owner over a private connection.
class CSelectionSession {
public:
    CSelectionSession(Display* display, bool primary, int deadlineMs, const std::atomic<bool>& cancelled)
        : m_pDisplay(display),
          m_nDeadlineMs(deadlineMs),
          m_bCancelled(cancelled),
          m_wholeEnd(Clock::now() + std::chrono::milliseconds(SELECTION_TOTAL_DEADLINE_MS))
    {
        m_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, m_window, PropertyChangeMask);
        m_selection = primary ? XA_PRIMARY : XInternAtom(display, "CLIPBOARD", False);
        m_property = XInternAtom(display, "_VELMAR_SELECTION", False);
        m_incr = XInternAtom(display, "INCR", False);
    }
    ~CSelectionSession() { XDestroyWindow(m_pDisplay, m_window); }
    CSelectionSession(const CSelectionSession&) = delete;
    CSelectionSession& operator=(const CSelectionSession&) = delete;

    ESelectionResult Read(std::string* bytes)
    {
        const ESelectionResult utf8 = Convert(XInternAtom(m_pDisplay, "UTF8_STRING", False), bytes);
        if (utf8 != SELECTION_EMPTY)
            return utf8;
        // An owner of old knows only Latin-1.
        std::string latin1;
        const ESelectionResult plain = Convert(XA_STRING, &latin1);
        *bytes = Latin1ToUtf8(latin1);
        return plain;
    }

private:
    ESelectionResult Convert(Atom target, std::string* bytes)
    {
        if (XGetSelectionOwner(m_pDisplay, m_selection) == None)
            return SELECTION_EMPTY;
        XConvertSelection(m_pDisplay, m_selection, target, m_property, m_window, CurrentTime);
        XFlush(m_pDisplay);
        XEvent event;
        if (!WaitFor(SelectionNotify, &event))
            return SELECTION_NO_ANSWER;
        if (event.xselection.property == None)
            return SELECTION_EMPTY;
        Atom type = None;
        if (!TakeProperty(bytes, &type))
            return SELECTION_EMPTY;
        if (type != m_incr)
            return bytes->empty() ? SELECTION_EMPTY : SELECTION_TEXT;
        // A large answer comes in parts, each announced by a new value of
        // the property and taken by deleting it; an empty part ends it.
        bytes->clear();
        for (;;) {
            if (!WaitFor(PropertyNotify, &event))
                return SELECTION_NO_ANSWER;
            std::string part;
            if (!TakeProperty(&part, &type))
                return SELECTION_EMPTY;
            if (part.empty())
                return bytes->empty() ? SELECTION_EMPTY : SELECTION_TEXT;
            if (bytes->size() + part.size() <= SELECTION_MAX_BYTES)
                *bytes += part;
        }
    }

    // Reads and deletes the property; false when there is none.
    bool TakeProperty(std::string* bytes, Atom* type)
    {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_pDisplay, m_window, m_property, 0, LONG_MAX / 4, True, AnyPropertyType, type,
                               &format, &count, &after, &data) != Success)
            return false;
        bytes->clear();
        if (data != nullptr && format == 8)
            bytes->assign(reinterpret_cast<const char*>(data), std::min<size_t>(count, SELECTION_MAX_BYTES));
        if (data != nullptr)
            XFree(data);
        return *type != None;
    }

    // The next event of a type for this window (a new value of the property
    // for PropertyNotify), within the deadline for this part and the one for
    // the whole answer.
    bool WaitFor(int type, XEvent* event)
    {
        const auto end = std::min(Clock::now() + std::chrono::milliseconds(m_nDeadlineMs), m_wholeEnd);
        for (;;) {
            // Checked on every pass, also while events keep coming: an owner
            // that keeps the queue full holds neither the reader nor the
            // closing window.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || m_bCancelled)
                return false;
            if (XPending(m_pDisplay) > 0) {
                XNextEvent(m_pDisplay, event);
                if (IsAwaited(type, *event))
                    return true;
                continue;
            }
            pollfd p{ConnectionNumber(m_pDisplay), POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    bool IsAwaited(int type, const XEvent& event) const
    {
        if (event.type != type)
            return false;
        return type != PropertyNotify ||
               (event.xproperty.atom == m_property && event.xproperty.state == PropertyNewValue);
    }

    Display* m_pDisplay;
    int m_nDeadlineMs;
    const std::atomic<bool>& m_bCancelled;
    const Clock::time_point m_wholeEnd;
    Window m_window = None;
    Atom m_selection = None;
    Atom m_property = None;
    Atom m_incr = None;
};

}  // namespace

CSelectionReader::ThreadCreateFn CSelectionReader::s_pfnThreadCreate = &pthread_create;

CSelectionReader::~CSelectionReader()
{
    m_bCancelled = true;
    if (m_bThread)
        pthread_join(m_hThread, nullptr);
}

bool CSelectionReader::Start(wxEvtHandler* handler, bool primary, int deadlineMs)
{
    if (m_bBusy)
        return false;
    if (m_bThread)
        pthread_join(m_hThread, nullptr);
    m_bThread = false;
    m_pHandler = handler;
    m_bPrimary = primary;
    m_nDeadlineMs = deadlineMs;
    m_bBusy = true;
    // pthread, not std::thread: a thread that cannot be made is a result
    // here, not an exception that ends the program.
    if (s_pfnThreadCreate(&m_hThread, nullptr, &CSelectionReader::ReadThread, this) != 0) {
        m_bBusy = false;
        Post(handler, SELECTION_NO_ANSWER, std::string());
        return true;
    }
    m_bThread = true;
    return true;
}

void* CSelectionReader::ReadThread(void* self)
{
    static_cast<CSelectionReader*>(self)->Run();
    return nullptr;
}

void CSelectionReader::Run()
{
    // Taken before the reader is free again, when Start may set the next.
    wxEvtHandler* const handler = m_pHandler;
    std::string bytes;
    ESelectionResult result = SELECTION_NO_DISPLAY;
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) {
        {
            CSelectionSession session(display, m_bPrimary, m_nDeadlineMs, m_bCancelled);
            result = session.Read(&bytes);
        }
        XCloseDisplay(display);
    }
    // Free for the next read before the window hears of this one, which may
    // ask for the next at once.
    m_bBusy = false;
    Post(handler, result, bytes);
}

void CSelectionReader::Post(wxEvtHandler* handler, ESelectionResult result, const std::string& bytes)
{
    if (m_bCancelled)
        return;
    wxCommandEvent event(EVT_SELECTION_READ);
    event.SetInt(result);
    event.SetString(wxString::From8BitData(bytes.data(), bytes.size()));
    wxPostEvent(handler, event);
}
