// Entry for the benchmark programs that draw or build windows themselves:
// the toolkit starts without a main window, assertions go to standard error
// as in the program, then the benchmarks run.
#pragma once

#include <benchmark/benchmark.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

#include "vdu.h"

inline int RunBenchmarksWithToolkit(int argc, char** argv)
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
