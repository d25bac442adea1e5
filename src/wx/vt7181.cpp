// The 7181 terminal window: the terminal core (src/core/vt7181core.cpp,
// where the interpreter and the key actions are) on the display window,
// with the marker and the cursor drawn over the cells.
#include "vt7181.h"

#include <wx/pen.h>

CVT7181::CVT7181() : CVT7181(80, 25) {}

CVT7181::CVT7181(unsigned char columns, unsigned char rows) : CVDU(columns, rows), CVT7181Core(columns, rows) {}

CVT7181::~CVT7181() = default;

bool CVT7181::Init()
{
    return CVT7181Core::Init();
}

void CVT7181::DrawSOM(CCharCell*, int x, int y)
{
    if (!m_pDC)
        return;
    m_pDC->SetPen(wxPen(CRtoWx(m_crBright), 1, wxPENSTYLE_DOT));
    m_pDC->DrawLine(x, y, x, y + m_nRowHeight);
    m_pDC->SetPen(wxNullPen);
}

void CVT7181::DrawCursor(CCharCell*, int x, int y)
{
    if (!m_pDC)
        return;
    m_pDC->SetPen(wxPen(CRtoWx(m_crBright), 1, wxPENSTYLE_SOLID));
    m_pDC->DrawLine(x, y, x + m_nCharWidth, y);
    m_pDC->DrawLine(x, y + m_nRowHeight - 1, x + m_nCharWidth, y + m_nRowHeight - 1);
    m_pDC->SetPen(wxNullPen);
}

void CVT7181::DrawInit() {}
