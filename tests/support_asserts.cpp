// The assertion capture of the display core's reports.
#include "support_asserts.h"

#include <cstdio>

#include "vducore.h"

namespace {

// One list serves all captures and is not cleared; a capture is only a start index into it. With
// an outer capture begun at 0 and an inner one at 2, a third report gives counts of 3 and 1.
std::vector<std::string> g_conditions;
int g_nCaptures = 0;

void Record(const char* file, int line, const char* func, const char* cond, const char* msg)
{
    g_conditions.push_back(cond ? cond : "");
    std::fprintf(stderr, "caught assertion \"%s\" in %s at %s:%d%s%s\n", cond ? cond : "", func, file, line,
                 msg && *msg ? ": " : "", msg ? msg : "");
}

}  // namespace

CAssertCapture::CAssertCapture() : m_nFirst(g_conditions.size())
{
    // The outermost capture installs the hook; nested ones only raise the count.
    if (g_nCaptures++ == 0)
        VelmarSetAssertHook(Record);
}

CAssertCapture::~CAssertCapture()
{
    if (--g_nCaptures == 0)
        VelmarSetAssertHook(nullptr);
}

std::vector<std::string> CAssertCapture::Conditions() const
{
    return std::vector<std::string>(g_conditions.begin() + static_cast<long>(m_nFirst), g_conditions.end());
}

unsigned long CAssertCapture::Count() const
{
    return static_cast<unsigned long>(g_conditions.size() - m_nFirst);
}
