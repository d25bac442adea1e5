// Helpers for tests that need the toolkit: a bounded event pump and the
// assertion counter.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vdu.h"

// Runs the toolkit's pending events until pred() holds or timeoutMs passes.
// Returns pred()'s last value.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs);
// Runs pending events for about ms milliseconds.
void PumpFor(int ms);

class VelmarFrame;
// Runs the window's pass over a command line, the program path put first.
bool SetupFrameFromArgs(VelmarFrame& frame, const std::vector<std::wstring>& args);
// Destroys the frame and lets the toolkit delete it; the pointer is cleared.
void DestroyFrame(VelmarFrame*& frame);
