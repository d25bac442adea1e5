// Cost of getting the screen onto the window under the X server: a whole
// repaint of a busy screen and of a typical form, each asked for and carried
// out as the program does it, beside a window whose paint only copies one
// window-sized bitmap (the limit of getting pixels on screen this way). The
// real time of a round depends on when the X server gets a core; the CPU time
// of this program's thread and of the X server per round does not.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/evtloop.h>
#include <wx/frame.h>

#include <chrono>
#include <memory>
#include <thread>

#include "forms.h"
#include "procfs.h"
#include "toolkit_main.h"
#include "velmarFrame.h"

namespace {

constexpr int SETTLE_MS = 800;
constexpr int PUMP_STEP_MS = 2;

void PumpFor(int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 1000 && loop.Pending(); ++i)
            loop.Dispatch();
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(PUMP_STEP_MS));
    }
}

// A repaint as the program asks for it: whole window, then at once. The
// toolkit waits for the X server before it paints, so every round also pays
// for the server's share of the round before; that share's CPU time per round
// is the xserver_cpu_us counter.
long RepaintRounds(benchmark::State& state, wxWindow* window)
{
    const pid_t server = benchproc::XServerPid();
    const double serverCpu = benchproc::ProcessCpuSeconds(server);
    // The count outlives this call: the window may still be painted while it
    // waits for its deletion.
    auto paints = std::make_shared<long>(0);
    window->Bind(wxEVT_PAINT, [paints](wxPaintEvent& event) {
        ++*paints;
        event.Skip();
    });
    for (auto _ : state) {
        window->Refresh(false);
        window->Update();
    }
    if (server > 0 && serverCpu >= 0 && state.iterations() > 0)
        state.counters["xserver_cpu_us"] =
            (benchproc::ProcessCpuSeconds(server) - serverCpu) * 1e6 / static_cast<double>(state.iterations());
    return *paints;
}

// The frame of the program with a screen on it, shown and settled.
struct CShownTerminal {
    VelmarFrame* frame = new VelmarFrame();
    CShownTerminal()
    {
        frame->Terminal()->m_nQLSA = 0x2C;
        frame->Terminal()->VDU_Setup(CString(""));
        frame->Show();
    }
    ~CShownTerminal() { frame->Destroy(); }
    void Settle() { PumpFor(SETTLE_MS); }
};

void ReportPaints(benchmark::State& state, long paints)
{
    state.counters["paints_per_round"] = state.iterations() ? double(paints) / double(state.iterations()) : 0.0;
}

void BM_PaintTypicalForm(benchmark::State& state)
{
    CShownTerminal shown;
    const std::string form = benchforms::Message(benchforms::TypicalFormText());
    shown.frame->HandleRead(form);
    shown.Settle();
    ReportPaints(state, RepaintRounds(state, shown.frame->Terminal()));
}
BENCHMARK(BM_PaintTypicalForm)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PaintBusyScreen(benchmark::State& state)
{
    CShownTerminal shown;
    benchforms::FillBusy(*shown.frame->Terminal());
    shown.Settle();
    ReportPaints(state, RepaintRounds(state, shown.frame->Terminal()));
}
BENCHMARK(BM_PaintBusyScreen)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The limit: a window of the terminal's size whose paint copies one bitmap of
// its whole client area through the same kind of paint context.
class CBitmapWindow : public wxWindow {
public:
    CBitmapWindow(wxWindow* parent, const wxSize& size) : wxWindow(parent, wxID_ANY, wxDefaultPosition, size)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        m_bitmap = wxBitmap(size);
        wxMemoryDC dc(m_bitmap);
        m_screen.Init();
        benchforms::FillBusy(m_screen);
        m_screen.PaintTo(dc, size);
        Bind(wxEVT_PAINT, &CBitmapWindow::OnPaint, this);
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        dc.DrawBitmap(m_bitmap, 0, 0);
    }

    CVT7181 m_screen;
    wxBitmap m_bitmap;
};

void BM_BitmapCopyLimit(benchmark::State& state)
{
    wxSize client;
    {
        CShownTerminal shown;
        shown.Settle();
        client = shown.frame->Terminal()->GetClientSize();
    }
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bitmap copy");
    auto* window = new CBitmapWindow(frame, client);
    frame->SetClientSize(client);
    frame->Show();
    PumpFor(SETTLE_MS);
    ReportPaints(state, RepaintRounds(state, window));
    state.counters["width"] = client.GetWidth();
    state.counters["height"] = client.GetHeight();
    frame->Destroy();
}
BENCHMARK(BM_BitmapCopyLimit)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The drawing alone, into an off-screen bitmap: what the paint costs before
// the X server sees any of it.
void BM_DrawBusyScreenToBitmap(benchmark::State& state)
{
    CVT7181 screen;
    screen.Init();
    benchforms::FillBusy(screen);
    const wxSize size(1184, 660);
    wxBitmap bitmap(size);
    for (auto _ : state) {
        wxMemoryDC dc(bitmap);
        screen.PaintTo(dc, size);
    }
}
BENCHMARK(BM_DrawBusyScreenToBitmap)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithToolkit(argc, argv);
}
