// Speed of the paths the host and the screen drive: interpreting host reads,
// building the transmit block, and painting the whole screen.
#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <cstdio>
#include <string>

#include "vt7181.h"

namespace {

std::string Message(const std::string& text)
{
    std::string frame = {char(SYN), char(SYN), char(SOH), 0x01, 0x01, char(STX)};
    unsigned char check = STX;
    for (char c : text)
        check ^= static_cast<unsigned char>(c);
    check ^= ETX;
    frame += text;
    frame.push_back(char(ETX));
    frame.push_back(char(check));
    return frame;
}

// A full form: labels and fields on every row.
std::string FormText()
{
    std::string text = {char(ESC), '5'};
    for (int row = 0; row < 25; ++row) {
        text += {char(VT), char(0x20 + row), char(HT), char(0x20)};
        text += {char(DC1)};
        text += "Label " + std::to_string(row) + ": ";
        text += {char(row % 2 ? DC3 : DC4)};
        text += std::string(30, 'x');
        text += {char(DC1)};
        text += " end of row";
    }
    return text;
}

struct Terminal {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "bench");
    CVT7181* vt = new CVT7181();
    Terminal()
    {
        vt->CreateWx(frame, wxID_ANY);
        vt->Init();
        vt->m_nQLSA = 0x2C;
        vt->VDU_Setup(CString(""));
    }
    ~Terminal() { frame->Destroy(); }
};

void BM_InterpretForm(benchmark::State& state)
{
    Terminal t;
    const std::string form = Message(FormText());
    for (auto _ : state)
        benchmark::DoNotOptimize(t.vt->ProcessData(static_cast<int>(form.size()), form));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(form.size()));
}
BENCHMARK(BM_InterpretForm);

void BM_Poll(benchmark::State& state)
{
    Terminal t;
    const std::string poll = {char(SYN), char(SYN), char(EOT), 0x2C, 0x01, 0x05};
    for (auto _ : state)
        benchmark::DoNotOptimize(t.vt->ProcessData(static_cast<int>(poll.size()), poll));
}
BENCHMARK(BM_Poll);

void BM_TransmitFullScreen(benchmark::State& state)
{
    Terminal t;
    const std::string form = Message(FormText());
    t.vt->ProcessData(static_cast<int>(form.size()), form);
    t.vt->GotoRowCol(24, 79);
    for (auto _ : state)
        t.vt->KeyboardAction(KB_TRANSMIT, false, false, false, 0);
    state.counters["block"] = t.vt->m_nTxLength;
}
BENCHMARK(BM_TransmitFullScreen);

void BM_PaintFullScreen(benchmark::State& state)
{
    Terminal t;
    const std::string form = Message(FormText());
    t.vt->ProcessData(static_cast<int>(form.size()), form);
    const wxSize size(1200, 700);
    wxBitmap bitmap(size);
    for (auto _ : state) {
        wxMemoryDC dc(bitmap);
        t.vt->PaintTo(dc, size);
    }
}
BENCHMARK(BM_PaintFullScreen)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "the toolkit could not start (no X display?)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    VelmarInstallAssertHandler();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
