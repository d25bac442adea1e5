// The display core's reports of caller errors, caught for tests that run
// without the toolkit: what the window library would route into the
// toolkit's debug assertion is counted and its condition kept here.
#pragma once

#include <string>
#include <vector>

// Catches every report while it lives and sees those made since it began;
// captures may nest. When the last one goes, the core's own report on
// standard error is back. Not for tests with the window library, whose
// reports go to the toolkit.
class CAssertCapture {
public:
    CAssertCapture();
    ~CAssertCapture();
    CAssertCapture(const CAssertCapture&) = delete;
    CAssertCapture& operator=(const CAssertCapture&) = delete;

    // The condition texts reported since this capture began, in order.
    std::vector<std::string> Conditions() const;
    unsigned long Count() const;

private:
    size_t m_nFirst;
};
