// Helpers for tests that need the toolkit: a bounded event pump and the
// assertion counter.
#pragma once

#include <functional>

#include "vdu.h"

// Runs the toolkit's pending events until pred() holds or timeoutMs passes.
// Returns pred()'s last value.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs);
// Runs pending events for about ms milliseconds.
void PumpFor(int ms);
