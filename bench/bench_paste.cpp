// Cost of a paste of one whole screen's worth of text on a shown window:
// the text decoded as keys, every key written as a typed one, and the screen
// repainted, all carried out as the program does it; once from text in
// hand and once read from the clipboard, as the menu's Paste does.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/evtloop.h>

#include <chrono>
#include <string>
#include <thread>

#include "toolkit_main.h"
#include "velmarFrame.h"

namespace {

constexpr int SETTLE_MS = 800;
constexpr int PUMP_STEP_MS = 2;
constexpr int ROWS = 25, COLUMNS = 80;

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

// A screen's worth of text as a form's rows: 25 rows of 78 characters,
// each but the last ended by a line break, which the Return key turns into
// its mark and the end of the row.
std::string ScreenOfText()
{
    std::string text;
    for (int row = 0; row < ROWS; ++row) {
        for (int c = 0; c < COLUMNS - 2; ++c)
            text += static_cast<char>('A' + (row + c) % 26);
        if (row + 1 < ROWS)
            text += "\r\n";
    }
    return text;
}

struct CShownFrame {
    VelmarFrame* frame = new VelmarFrame();
    CShownFrame()
    {
        frame->Terminal()->VDU_Setup(CString(""));
        frame->Show();
        PumpFor(SETTLE_MS);
    }
    ~CShownFrame() { frame->Destroy(); }
};

void BM_PasteScreen(benchmark::State& state)
{
    CShownFrame shown;
    const std::string text = ScreenOfText();
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    size_t leftOut = 0;
    for (auto _ : state)
        leftOut += shown.frame->PasteText(text);
    state.counters["keys"] = static_cast<double>(text.size() - (ROWS - 1));
    state.counters["left_out"] = static_cast<double>(leftOut);
}
BENCHMARK(BM_PasteScreen)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PasteScreenFromClipboard(benchmark::State& state)
{
    CShownFrame shown;
    const std::string text = ScreenOfText();
    if (!wxTheClipboard->Open()) {
        state.SkipWithError("the clipboard cannot be opened");
        return;
    }
    wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text)));
    wxTheClipboard->Close();
    // The toolkit waits for the clipboard's answer in the running event loop,
    // as it does in the program.
    wxEventLoop loop;
    wxEventLoopActivator activate(&loop);
    // A paste that read nothing would be cheap: the screen must show it.
    CVT7181& terminal = *shown.frame->Terminal();
    terminal.Clear();
    shown.frame->PasteFrom(false);
    if (terminal.Address(0, 0)->GetChar() != text[0]) {
        state.SkipWithError("the paste did not reach the screen");
        return;
    }
    for (auto _ : state)
        shown.frame->PasteFrom(false);
}
BENCHMARK(BM_PasteScreenFromClipboard)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithToolkit(argc, argv);
}
