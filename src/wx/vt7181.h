// The 7181 block-mode terminal as a window: the terminal core on the
// character display window, with the marker and cursor drawing.
#pragma once

#include "vdu.h"
#include "vt7181core.h"

class CVT7181 : public CVDU, public CVT7181Core {
public:
    CVT7181();
    CVT7181(unsigned char columns, unsigned char rows);
    ~CVT7181() override;

    using CVT7181Core::ClipboardCopy;
    using CVT7181Core::ProcessData;

    bool Init() override;
    void DrawSOM(CCharCell* cell, int x, int y) override;
    void DrawCursor(CCharCell* cell, int x, int y) override;
    void DrawInit() override;
};

// The smaller variant: 54 columns by 20 rows.
class CVT7153 : public CVT7181 {
public:
    CVT7153() : CVT7181(54, 20) {}
};
