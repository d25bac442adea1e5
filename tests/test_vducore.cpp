// Tests of the character display core without a window or a display: the
// cell store, cursor moves, writing, clearing and scrolling, the field flags
// of a cell, and the terminal's display translation on that store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support_asserts.h"
#include "support_frames.h"
#include "vducore.h"
#include "vt7181core.h"

namespace {

// Each test builds its own display store, brings it to a known state through the host or the
// public calls, performs one operation and compares cells, cursor and pointers with literal
// expectations. Two routes lead into the store: direct cell access, which leaves cursor and
// current attribute alone, and the display's own write calls, which use both. Filled rows and
// whole-store snapshots let a test show what stayed put as well as what changed. The later tests
// treat the screen as one run of cell numbers, row after row, and check the selection and the text
// read from it.
constexpr int ROWS = 25;
constexpr int COLUMNS = 80;

// Opens the protected members that some tests have to set directly.
template <class TScreen>
class COpen : public TScreen {
public:
    using TScreen::TScreen;
    using TScreen::m_pSOM;
};

// A display store set up as the window sets up its own.
template <class TScreen>
class CStoreHost {
public:
    // Init has to come before any other use, because the tests read cells and take cell addresses
    // straight after construction.
    CStoreHost() { m_screen.Init(); }

    TScreen* operator->() { return &m_screen; }
    TScreen& operator*() { return m_screen; }

    // Stores code and attribute straight into the cell, so the cursor does not move and the
    // current attribute plays no part. The position must be on the screen: Address gives null for
    // any other and the result is used unchecked.
    void Put(int row, int column, unsigned char code, unsigned short attr)
    {
        CCharCell* cell = m_screen.Address(static_cast<unsigned char>(column), static_cast<unsigned char>(row));
        cell->PutChar(code);
        cell->m_wAttr = attr;
    }

private:
    TScreen m_screen;
};

using CDisplayHost = CStoreHost<COpen<CVDUCore>>;
using CTerminalHost = CStoreHost<COpen<CVT7181Core>>;

// Fills every screen row with its own letter and its own attribute word, so
// a moved row shows where it came from.
void FillRows(CDisplayHost& host)
{
    // Row 0 gets 'A' with attribute 1 and row 24 gets 'Y' with 25. Starting the attributes at 1
    // keeps every filled row different from a blank one, whose attribute is 0.
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            host.Put(r, c, static_cast<unsigned char>('A' + r), static_cast<unsigned short>(r + 1));
}

// True when all 80 cells match in both character and attribute, so a move that carried the
// characters but left the attributes behind fails.
bool RowHolds(CDisplayHost& host, int row, char code, unsigned short attr)
{
    for (int c = 0; c < COLUMNS; ++c) {
        const CCharCell* cell = host->Address(static_cast<unsigned char>(c), static_cast<unsigned char>(row));
        if (cell->GetChar() != code || cell->GetAttr() != attr)
            return false;
    }
    return true;
}

// Blank means a space with attribute 0; a space that kept some attribute bit does not count.
bool RowIsBlank(CDisplayHost& host, int row)
{
    return RowHolds(host, row, ' ', 0);
}

// Holds what a refused operation must leave alone. The current attribute, the write and cursor
// pointers and the marker are not part of it, so tests that care about those check them
// separately.
struct CStoreImage {
    std::vector<std::pair<char, unsigned short>> cells;
    int row, column;
    bool operator==(const CStoreImage& other) const
    {
        return cells == other.cells && row == other.row && column == other.column;
    }
};

CStoreImage Snapshot(CVDUCore& screen)
{
    CStoreImage image{{}, screen.Row(), screen.Column()};
    // One row more than is visible, which takes in the spare row behind the screen: 26 * 80 = 2080
    // cells. A stray write just past the last visible row therefore shows up too.
    const int count = (screen.Rows() + 1) * screen.Columns();
    for (int i = 0; i < count; ++i)
        image.cells.emplace_back(screen.Cells()[i].GetChar(), screen.Cells()[i].GetAttr());
    return image;
}

}  // namespace

// ---------------------------------------------------------------------------
// The cell store, cursor and writing

TEST(ScreenModel, InitBlanksEveryCellAndHomesCursorMarkerAndWritePosition)
{
    CDisplayHost host;
    // The text and the cursor move dirty the store first; without them the checks below would pass
    // on the state left by the host's own Init.
    host->WriteString("junk", false);
    host->GotoRowCol(12, 40);
    const CCharCell* store = host->Cells();
    ASSERT_TRUE(host->Init());  // a repeated Init reuses the store and clears it again

    EXPECT_EQ(store, host->Cells());
    // ScreenEnd points one past the last visible cell, at cell 2000, which is where the spare row
    // begins.
    EXPECT_EQ(host->Cells() + ROWS * COLUMNS, host->ScreenEnd());
    for (int i = 0; i < (ROWS + 1) * COLUMNS; ++i) {  // the spare row too
        ASSERT_EQ(' ', host->Cells()[i].GetChar()) << "cell " << i;
        ASSERT_EQ(0, host->Cells()[i].GetAttr()) << "cell " << i;
    }
    EXPECT_EQ(host->Cells(), host->Current());
    EXPECT_EQ(host->Cells(), host->Cursor());
    EXPECT_EQ(host->Cells(), host->SOM());
    EXPECT_EQ(0, host->Row());
    EXPECT_EQ(0, host->Column());
}

// Start position of a single write and the position expected after it.
struct WriteCase {
    int row, column, wantRow, wantColumn;
};

TEST(ScreenModel, WriteAdvancesAndWrapsWithoutScrolling)
{
    const WriteCase cases[] = {
        {5, 3, 5, 4},     // an ordinary write moves one column on
        {0, 79, 1, 0},    // the last column continues at the start of the next row
        {24, 79, 0, 0},   // the bottom-right cell continues at the top left; nothing scrolls
    };
    for (const WriteCase& c : cases) {
        CDisplayHost host;
        host.Put(0, 0, 'T', VA_BRIGHT);  // a scroll would move this away
        // A new display starts with attribute 0, so adding the underline bit makes the current
        // attribute exactly VA_UNDERLINE, the value expected in the written cell.
        host->SetAttr(VA_UNDERLINE);
        ASSERT_TRUE(host->GotoRowCol(static_cast<unsigned char>(c.row), static_cast<unsigned char>(c.column)));
        EXPECT_TRUE(host->WriteChar('Q', false));

        const CCharCell* written = host->Address(static_cast<unsigned char>(c.column), static_cast<unsigned char>(c.row));
        EXPECT_EQ('Q', written->GetChar()) << c.row << "," << c.column;
        EXPECT_EQ(VA_UNDERLINE, written->GetAttr());
        EXPECT_EQ(c.wantRow, host->Row()) << c.row << "," << c.column;
        EXPECT_EQ(c.wantColumn, host->Column()) << c.row << "," << c.column;
        EXPECT_EQ(host->Address(static_cast<unsigned char>(c.wantColumn), static_cast<unsigned char>(c.wantRow)),
                  host->Current());
        // The write position and the cursor are separate pointers that must agree after a write;
        // Row and Column alone would not reveal a difference between them.
        EXPECT_EQ(host->Current(), host->Cursor());
        EXPECT_EQ('T', host->Address(0, 0)->GetChar());
    }
}

// Start position, the signed move in rows and columns, and the position expected after it.
struct MoveCase {
    int row, column, rows, columns, wantRow, wantColumn;
};

TEST(ScreenModel, MoveCursorWrapsOneStepWithoutCarryingTheOvershoot)
{
    // The row move counts first, then a column outside 0..79 shifts the row by one and lands on
    // the near edge. From 5,0 by -1,-1 the row becomes 4, column -1 takes it to 3, and the column
    // ends at 79. From 3,12 by 80 columns, column 92 gives row 4, column 0 and not column 12.
    const MoveCase cases[] = {
        {0, 0, 0, -1, 24, 79},   // left from home wraps to the bottom-right cell
        {0, 7, -1, 0, 24, 7},    // up from the top row wraps to the bottom row
        {3, 12, 0, 80, 4, 0},    // a whole row's move lands at the start of the next row
        {5, 0, -1, -1, 3, 79},   // left over the row start takes one more row up
        {7, 2, 0, -5, 6, 79},    // an overshoot to the left is not carried over
        {24, 10, 1, 0, 0, 10},   // down from the bottom row wraps to the top
        {24, 79, 0, 1, 0, 0},    // right from the last cell wraps to home
        {10, 10, 2, 3, 12, 13},  // an ordinary move
    };
    for (const MoveCase& c : cases) {
        CDisplayHost host;
        ASSERT_TRUE(host->GotoRowCol(static_cast<unsigned char>(c.row), static_cast<unsigned char>(c.column)));
        EXPECT_TRUE(host->MoveCursor(c.rows, c.columns));
        EXPECT_EQ(c.wantRow, host->Row()) << "from " << c.row << "," << c.column << " by " << c.rows << "," << c.columns;
        EXPECT_EQ(c.wantColumn, host->Column()) << "from " << c.row << "," << c.column << " by " << c.rows << "," << c.columns;
        EXPECT_EQ(host->Address(static_cast<unsigned char>(c.wantColumn), static_cast<unsigned char>(c.wantRow)),
                  host->Current());
        EXPECT_EQ(host->Current(), host->Cursor());
    }
}

TEST(ScreenModel, OffScreenPositionIsRefusedWithAnAssertion)
{
    CAssertCapture capture;
    struct Case {
        int row, column;
    };
    // The first row and the first column past the edge, then the largest values an unsigned char
    // can pass.
    const Case cases[] = {{25, 0}, {0, 80}, {255, 255}};
    for (const Case& c : cases) {
        CDisplayHost host;
        ASSERT_TRUE(host->GotoRowCol(6, 9));
        const CStoreImage before = Snapshot(*host);
        // The count runs on across the loop, so each case compares with the value taken just
        // before its own call.
        const unsigned long asserts = capture.Count();

        EXPECT_FALSE(host->GotoRowCol(static_cast<unsigned char>(c.row), static_cast<unsigned char>(c.column)));

        EXPECT_GT(capture.Count(), asserts) << c.row << "," << c.column;
        EXPECT_TRUE(before == Snapshot(*host));
        // The snapshot holds row and column but not the pointers, so both are checked here against
        // the position set before the refused move.
        EXPECT_EQ(host->Address(9, 6), host->Current());
        EXPECT_EQ(host->Address(9, 6), host->Cursor());
    }

    CDisplayHost host;
    const unsigned long asserts = capture.Count();
    // The last valid cell must be accepted without an assertion, which fixes the limits at exactly
    // 24 and 79.
    EXPECT_TRUE(host->GotoRowCol(24, 79));
    EXPECT_EQ(asserts, capture.Count());
    // The single-axis moves refuse on their own, and each leaves the position at 24,79.
    EXPECT_FALSE(host->GotoRow(25));
    EXPECT_FALSE(host->GotoCol(80));
    EXPECT_EQ(24, host->Row());
    EXPECT_EQ(79, host->Column());
    EXPECT_TRUE(host->Home());
    EXPECT_EQ(host->Cells(), host->Cursor());
}

TEST(ScreenModel, ClearRowBlanksEveryCellAndLeavesCursorAtStartOfNextRow)
{
    struct Case {
        int row, wantRow;
    };
    // Row 24 has no row below it, so the cursor goes on to row 0, the same wrap a write makes at
    // the bottom-right cell.
    const Case cases[] = {{10, 11}, {24, 0}};
    for (const Case& c : cases) {
        CDisplayHost host;
        FillRows(host);
        // Has to follow FillRows, which would otherwise overwrite the protected cell.
        host.Put(c.row, 5, 'P', VA_PROTECTED);  // field flags give no protection here

        host->ClearRow(static_cast<unsigned char>(c.row));

        for (int r = 0; r < ROWS; ++r) {
            const bool ok = r == c.row ? RowIsBlank(host, r)
                                       : RowHolds(host, r, static_cast<char>('A' + r), static_cast<unsigned short>(r + 1));
            EXPECT_TRUE(ok) << "clearing row " << c.row << ", row " << r;
        }
        EXPECT_EQ(c.wantRow, host->Row()) << c.row;
        EXPECT_EQ(0, host->Column()) << c.row;
    }
}

TEST(ScreenModel, ClearKeepsTheCurrentAttributeForLaterWrites)
{
    CDisplayHost host;
    FillRows(host);
    host->SetAttr(VA_BLINK);
    ASSERT_TRUE(host->GotoRowCol(9, 9));
    // Moves the marker off the first cell; a new display already has it there, so the check after
    // Clear would otherwise prove nothing.
    host->m_pSOM = host->Address(3, 3);

    host->Clear();

    for (int r = 0; r < ROWS; ++r)
        EXPECT_TRUE(RowIsBlank(host, r)) << r;
    EXPECT_EQ(host->Cells(), host->Current());
    EXPECT_EQ(host->Cells(), host->Cursor());
    EXPECT_EQ(host->Cells(), host->SOM());
    // Clear sets the attributes of the cells to 0 but leaves the attribute for coming writes, as
    // the next write shows by storing VA_BLINK.
    EXPECT_EQ(VA_BLINK, host->CurAttr());
    host->WriteChar('F', false);
    EXPECT_EQ(VA_BLINK, host->Address(0, 0)->GetAttr());
}

TEST(ScreenModel, AttributeOperationsSetAndClearTheirBits)
{
    CDisplayHost host;
    host->Reverse(true);
    host->Bright(true);
    host->Underline(true);
    host->Italic(true);
    host->Blink(true);
    EXPECT_EQ(VA_REVERSE | VA_BRIGHT | VA_UNDERLINE | VA_ITALIC | VA_BLINK, host->CurAttr());
    host->Bright(false);
    host->ClrAttr(VA_REVERSE | VA_ITALIC);
    EXPECT_EQ(VA_UNDERLINE | VA_BLINK, host->CurAttr());
    // SetAttr adds bits to the current attribute and does not replace it: underline and blink are
    // still there afterwards. Bits go away through ClrAttr or a switch call with false.
    host->SetAttr(VA_PROTECTED | VA_SKIP);
    EXPECT_EQ(VA_UNDERLINE | VA_BLINK | VA_PROTECTED | VA_SKIP, host->CurAttr());
}

// One scroll with the expected origin of each row. A range whose last row lies before its first is
// empty, which is how a case says that no row moved.
struct ScrollCase {
    int top, bottom, count;
    int firstMoved, lastMoved, shift;  // rows firstMoved..lastMoved now hold row + shift
    int firstBlank, lastBlank;
    int wantRow;
};

TEST(ScreenModel, ScrollRegionMovesTheBandUpAndBlanksItsFoot)
{
    // Top and bottom both 0 stand for the whole screen. In each case the cursor ends at the start
    // of the row after the first blanked one: blank rows 9..10 give row 10, and blank row 24 wraps
    // to row 0. For 5..10 by 9 the band has only six rows, so all of them go blank and the cursor
    // ends on row 6.
    const ScrollCase cases[] = {
        {0, 0, 1, 0, 23, 1, 24, 24, 0},     // whole screen by one row
        {0, 0, 2, 0, 22, 2, 23, 24, 24},    // whole screen by two rows
        {5, 10, 2, 5, 8, 2, 9, 10, 10},     // a band: rows outside it stay
        {5, 10, 9, 5, 4, 0, 5, 10, 6},      // a count past the band's height clears the band
    };
    for (const ScrollCase& c : cases) {
        CDisplayHost host;
        FillRows(host);
        // Row 7 lies inside every band tested, so the check at the end shows that the marker keeps
        // its cell address while the text under it moves.
        host->m_pSOM = host->Address(30, 7);

        EXPECT_TRUE(host->ScrollRegion(static_cast<unsigned char>(c.top), static_cast<unsigned char>(c.bottom),
                                       static_cast<unsigned char>(c.count)));

        const std::string name = std::to_string(c.top) + ".." + std::to_string(c.bottom) + " by " + std::to_string(c.count);
        for (int r = 0; r < ROWS; ++r) {
            if (r >= c.firstBlank && r <= c.lastBlank) {
                EXPECT_TRUE(RowIsBlank(host, r)) << name << " row " << r;
                continue;
            }
            // Rows outside the moved range are expected to hold their own letter, which catches a
            // scroll that spills over the top or bottom of its band.
            const int from = (r >= c.firstMoved && r <= c.lastMoved) ? r + c.shift : r;
            EXPECT_TRUE(RowHolds(host, r, static_cast<char>('A' + from), static_cast<unsigned short>(from + 1)))
                << name << " row " << r << " should hold row " << from;
        }
        EXPECT_EQ(c.wantRow, host->Row()) << name;
        EXPECT_EQ(0, host->Column()) << name;
        EXPECT_EQ(host->Address(30, 7), host->SOM()) << name;
    }
}

TEST(ScreenModel, ScrollRegionRefusesAnEmptyOrOffScreenBand)
{
    struct Case {
        int top, bottom;
    };
    // A band of one row is refused, as are a bottom past row 24 and a top below the bottom. The
    // pair 0,0 is the exception, accepted in the test above as the whole screen.
    const Case cases[] = {{5, 5}, {0, 25}, {6, 5}, {24, 24}};
    for (const Case& c : cases) {
        CDisplayHost host;
        FillRows(host);
        ASSERT_TRUE(host->GotoRowCol(3, 4));
        const CStoreImage before = Snapshot(*host);

        EXPECT_FALSE(host->ScrollRegion(static_cast<unsigned char>(c.top), static_cast<unsigned char>(c.bottom), 1))
            << c.top << ".." << c.bottom;
        EXPECT_TRUE(before == Snapshot(*host)) << c.top << ".." << c.bottom;
    }
}

TEST(ScreenModel, WriteReplacesAProtectedCellWholly)
{
    CDisplayHost host;
    host.Put(2, 2, 'L', VA_PROTECTED | VA_BRIGHT);
    host->GotoRowCol(2, 2);
    host->WriteChar('x', false);
    EXPECT_EQ('x', host->Address(2, 2)->GetChar());
    // The new attribute is the current one, here 0, so the old protection and brightness bits go
    // with the old character.
    EXPECT_EQ(0, host->Address(2, 2)->GetAttr());
}

TEST(CharCell, ClearSkipAndProtectionFollowTheFieldFlags)
{
    CCharCell fresh;
    EXPECT_EQ(' ', fresh.GetChar());
    EXPECT_EQ(0, fresh.GetAttr());

    CCharCell label;
    label.PutChar('L');
    label.m_wAttr = VA_PROTECTED | VA_BRIGHT;
    // With false a protected cell keeps both character and attribute; with true it is blanked
    // regardless.
    label.Clear(false);
    EXPECT_EQ('L', label.GetChar());
    EXPECT_EQ(VA_PROTECTED | VA_BRIGHT, label.GetAttr());
    label.Clear(true);
    EXPECT_EQ(' ', label.GetChar());
    EXPECT_EQ(0, label.GetAttr());

    CCharCell field;
    field.PutChar('d');
    field.m_wAttr = VA_UNPROTECTED | VA_BLINK;
    field.Clear(false);  // clearing drops the field flags too
    EXPECT_EQ(' ', field.GetChar());
    EXPECT_EQ(0, field.GetAttr());

    CCharCell skipped;
    skipped.PutChar('d');
    skipped.m_wAttr = VA_UNPROTECTED;
    EXPECT_EQ(0, skipped.IsSkip());
    // Skip blanks the character and adds its bit to the attribute, keeping the field flag that was
    // there, whereas Clear sets the attribute to 0.
    skipped.Skip();
    EXPECT_EQ(' ', skipped.GetChar());
    EXPECT_EQ(VA_UNPROTECTED | VA_SKIP, skipped.GetAttr());
    // The flag queries are compared with zero and not with 1, since only zero or nonzero matters
    // to the result.
    EXPECT_NE(0, skipped.IsSkip());
    EXPECT_EQ(0, skipped.IsProtected());

    CCharCell protectedCell;
    protectedCell.m_wAttr = VA_PROTECTED;
    EXPECT_NE(0, protectedCell.IsProtected());
    // A protected cell also counts as skipped, but not the other way round: the unprotected cell
    // above has VA_SKIP set and still reads as not protected.
    EXPECT_NE(0, protectedCell.IsSkip());
    protectedCell.PutChar(0xB6);
    // Where char is signed, a code above 0x7F comes back negative, so the expected value goes
    // through the same cast.
    EXPECT_EQ(static_cast<char>(0xB6), protectedCell.GetChar());
    EXPECT_EQ(VA_PROTECTED, protectedCell.GetAttr());
}

TEST(ScreenModel, AddressTakesTheColumnFirstAndRefusesOffScreenCells)
{
    CDisplayHost host;
    EXPECT_EQ(host->Cells(), host->Address(0, 0));
    EXPECT_EQ(host->Cells() + 1, host->Address(1, 0));
    EXPECT_EQ(host->Cells() + COLUMNS, host->Address(0, 1));
    EXPECT_EQ(host->Cells() + ROWS * COLUMNS - 1, host->Address(79, 24));
    // Column 80 of row 0 would work out to the first cell of row 1, and row 25 to the spare row.
    // Both lie inside the store, so the limits have to be checked for each axis and not on the
    // resulting address.
    EXPECT_EQ(nullptr, host->Address(80, 0));
    EXPECT_EQ(nullptr, host->Address(0, 25));
}

TEST(ScreenModel, CopyMovesCharacterAndAttributeOfCellsAndRows)
{
    CDisplayHost host;
    FillRows(host);
    // The source comes first and the target second, in CopyChar as in CopyRows. The neighbour at
    // column 1 still holding 'J' shows that a single cell was copied.
    host->CopyChar(host->Address(0, 4), host->Address(0, 9));
    EXPECT_EQ('E', host->Address(0, 9)->GetChar());
    EXPECT_EQ(5, host->Address(0, 9)->GetAttr());
    EXPECT_EQ('J', host->Address(1, 9)->GetChar());

    host->CopyRows(host->Address(0, 20), host->Address(0, 2), 2);
    EXPECT_TRUE(RowHolds(host, 2, 'U', 21));
    EXPECT_TRUE(RowHolds(host, 3, 'V', 22));
    // The row after the two copied ones keeps its own content, which pins the count as rows.
    EXPECT_TRUE(RowHolds(host, 4, 'E', 5));
}

TEST(Terminal, InitSetsTheDisplayTranslationEntries)
{
    struct Case {
        unsigned char code, shown;
    };
    // The entries must be applied once per character: 0x23 gives 0xA3, and a second pass would
    // turn that into 0x24.
    const Case cases[] = {
        {0x23, 0xA3},  // "#" shows as the pound sign
        {0xA3, 0x24},
        {0x5C, 0x23},
        {0x7E, 0x7C},
        {0x24, 0x24},  // "$" is not changed
        {0x20, 0x20},
        {0x41, 0x41},
    };
    CTerminalHost host;
    for (const Case& c : cases)
        EXPECT_EQ(c.shown, host->Xlate(c.code)) << std::hex << int(c.code);

    CDisplayHost plain;
    // The plain display maps every code below 0x80 to itself, so the changed entries come from the
    // terminal's Init.
    for (int i = 0; i < 0x80; ++i)
        ASSERT_EQ(i, plain->Xlate(static_cast<unsigned char>(i))) << std::hex << i;
}

TEST(Terminal, WriteTranslatesOnlyWhenAsked)
{
    CTerminalHost host;
    host->WriteString("#\\~$A", true);
    const char translated[] = {static_cast<char>(0xA3), '#', '|', '$', 'A'};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(translated[i], host->Address(static_cast<unsigned char>(i), 0)->GetChar()) << i;

    host->Home();
    // From home, the 256 codes run on over the row ends and fill cells 0 to 255, so a code is also
    // the number of its cell. Control codes are stored like any other character and do not move
    // the cursor.
    for (int code = 0; code < 0x100; ++code)
        host->WriteChar(static_cast<char>(code), false);
    for (int code = 0; code < 0x100; ++code)
        ASSERT_EQ(static_cast<char>(code), host->Cells()[code].GetChar()) << std::hex << code;

    host->Home();
    host->WriteString(CString("#"));  // the string form always translates
    EXPECT_EQ(static_cast<char>(0xA3), host->Address(0, 0)->GetChar());
}

TEST(ScreenModel, BaseProcessDataOnlyAsserts)
{
    CAssertCapture capture;
    CDisplayHost host;
    // Gives every visible cell content, so that any write or clear made by ProcessData would show
    // in the snapshot.
    FillRows(host);
    const CStoreImage before = Snapshot(*host);
    unsigned char data[] = {SYN, SYN, EOT, 0x20, 0x20, 0x05};
    const unsigned long asserts = capture.Count();

    host->ProcessData(data, sizeof data);

    EXPECT_GT(capture.Count(), asserts);
    EXPECT_TRUE(before == Snapshot(*host));
}

// ---------------------------------------------------------------------------
// The operator's selection and the screen as text

namespace {

// Writes text into the store from a cell on, codes as given.
void PutText(CVDUCore& screen, int row, int column, const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        CCharCell* cell = screen.Address(static_cast<unsigned char>(column + i), static_cast<unsigned char>(row));
        cell->PutChar(static_cast<unsigned char>(text[i]));
    }
}

// Number of a cell counted along the rows, as the selection calls use it: row 3, column 6 is 246.
// The row comes first here, the opposite of Address.
int Index(int row, int column)
{
    return row * COLUMNS + column;
}

}  // namespace

TEST(ScreenText, CellsReadAsTheScreenShowsThemOneLinePerRow)
{
    CVDUCore screen;
    screen.Init();
    PutText(screen, 0, 0, "Total  ");
    PutText(screen, 0, 7, std::string(1, static_cast<char>(0xA3)) + "12");  // the pound sign
    PutText(screen, 1, 2, std::string("end") + static_cast<char>(0xB6));     // the Return key's mark
    // The literal is split so that a hex escape does not swallow the letter after it: "\x0Ab"
    // would read as one longer escape. The length of 10 covers five letters or codes in pairs, up
    // to and including 0xE9.
    PutText(screen, 2, 0, std::string("a\x0A" "b\x01" "c\x7F" "d\x85" "e\xE9", 10));
    struct Case {
        int first, last;
        std::string text;
    };
    // Both ends are included, and the text comes back as UTF-8, so the one cell 0xA3 becomes the
    // two bytes C2 A3. Three blank rows give two line feeds, because a line feed stands between
    // rows and none follows the last.
    const Case kCases[] = {
        {Index(0, 0), Index(0, 9), "Total  \xC2\xA3" "12"},
        {Index(0, 2), Index(0, 4), "tal"},
        // Trailing blanks of every row are dropped, the rows joined by a line feed.
        {Index(0, 8), Index(1, 79), "12\n  end\xC2\xB6"},
        {Index(0, 40), Index(2, 1), "\n  end\xC2\xB6\na"},
        // Control codes and codes that show nothing read as blanks; the upper
        // half as ISO 8859-1.
        {Index(2, 0), Index(2, 79), "a b c d e\xC3\xA9"},
        {Index(5, 0), Index(5, 79), ""},
        {Index(3, 0), Index(5, 79), "\n\n"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(c.text, screen.Text(c.first, c.last)) << c.first << " to " << c.last;

    // Nothing selected: the whole screen, every row a line.
    const std::string all = screen.SelectionText();
    // 25 rows joined give 24 line feeds, blank rows at the foot included.
    EXPECT_EQ(ROWS - 1, std::count(all.begin(), all.end(), '\n'));
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the text.
    EXPECT_EQ(0u, all.rfind("Total  \xC2\xA3" "12\n  end\xC2\xB6\na b c d e\xC3\xA9\n", 0));
}

TEST(ScreenText, SelectionRunsInReadingOrderFromEitherEnd)
{
    CVDUCore screen;
    screen.Init();
    PutText(screen, 3, 0, "alpha beta  gamma");
    int first = 0, last = 0;
    EXPECT_FALSE(screen.HasSelection());
    EXPECT_FALSE(screen.SelectionRange(first, last));

    // The ends are cells 323 and 246; SelectionRange hands them back in ascending order. The text
    // takes row 3 from column 6 and then the blank start of row 4, hence the closing line feed.
    screen.Select(Index(4, 3), Index(3, 6));  // dragged backwards
    ASSERT_TRUE(screen.SelectionRange(first, last));
    EXPECT_EQ(Index(3, 6), first);
    EXPECT_EQ(Index(4, 3), last);
    EXPECT_EQ("beta  gamma\n", screen.SelectionText());
    // The selection is a run of cells and not a rectangle: column 79 of row 3 belongs to it
    // although the end column is 3.
    EXPECT_TRUE(screen.IsSelected(Index(3, 79)));
    EXPECT_FALSE(screen.IsSelected(Index(3, 5)));
    EXPECT_FALSE(screen.IsSelected(Index(4, 4)));

    // Off-screen ends are refused and leave the selection as it was.
    screen.Select(-1, 3);
    // Cell 2000 is the first number past the screen, so the upper limit is tested right at its
    // edge.
    screen.Select(0, ROWS * COLUMNS);
    EXPECT_EQ("beta  gamma\n", screen.SelectionText());

    screen.SelectAll();
    ASSERT_TRUE(screen.SelectionRange(first, last));
    EXPECT_EQ(0, first);
    EXPECT_EQ(ROWS * COLUMNS - 1, last);
    screen.ClearSelection();
    EXPECT_FALSE(screen.HasSelection());
}

TEST(ScreenText, SelectionGoesWhenACellUnderItChangesAndOnlyThen)
{
    // A change applied to a screen with "beta" selected, and whether the selection must then be
    // dropped.
    struct Case {
        const char* what;
        std::function<void(CVDUCore&)> change;
        bool goes;
    };
    // What counts is the content of the selected cells, not whether they were written. Writing 'b'
    // over 'b' with the same attribute keeps the selection, while 'a' over 'a' with VA_BRIGHT
    // drops it because the attribute differs.
    const Case kCases[] = {
        {"nothing", [](CVDUCore&) {}, false},
        {"the cursor moves over it", [](CVDUCore& s) { s.GotoRowCol(3, 7); }, false},
        {"a write elsewhere", [](CVDUCore& s) { s.GotoRowCol(9, 0); s.WriteChar('x', false); }, false},
        {"the same character again", [](CVDUCore& s) { s.GotoRowCol(3, 6); s.WriteChar('b', false); }, false},
        {"a write into it", [](CVDUCore& s) { s.GotoRowCol(3, 8); s.WriteChar('x', false); }, true},
        {"its last cell's look", [](CVDUCore& s) { s.GotoRowCol(3, 9); s.SetAttr(VA_BRIGHT); s.WriteChar('a', false); },
         true},
        {"a clear", [](CVDUCore& s) { s.Clear(); }, true},
        {"a scroll", [](CVDUCore& s) { s.ScrollRegion(0, ROWS - 1, 1); }, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        CVDUCore screen;
        screen.Init();
        PutText(screen, 3, 0, "alpha beta  gamma");
        // Cells 6 to 9 of the row hold "beta", so the writes at columns 6, 8 and 9 hit its first
        // cell, its inside and its last cell.
        screen.Select(Index(3, 6), Index(3, 9));
        c.change(screen);
        EXPECT_EQ(c.goes, screen.DropChangedSelection());
        EXPECT_EQ(!c.goes, screen.HasSelection());
        // Once compared, the same screen is not compared again.
        EXPECT_FALSE(screen.DropChangedSelection());
    }
}

TEST(ScreenText, WordIsTheRunOfCellsLikeTheOneClickedWithinItsRow)
{
    CVDUCore screen;
    screen.Init();
    PutText(screen, 3, 0, "alpha beta  gamma");
    PutText(screen, 3, 75, "edge!");
    PutText(screen, 4, 0, "next");
    struct Case {
        int column, first, last;
    };
    // A word is a run of nonblank cells, punctuation included: "edge!" fills columns 75 to 79.
    // "next" begins in the cell directly after it, so a search that ignored the row end would join
    // the two.
    const Case kCases[] = {
        {0, 0, 4},     // at the row's start
        {2, 0, 4},
        {7, 6, 9},
        {10, 10, 11},  // a blank takes the run of blanks
        {30, 17, 74},
        {79, 75, 79},  // a word at the row's end does not run into the next row
    };
    for (const Case& c : kCases) {
        // Neither -1 is a valid cell number, so an output that WordAt left unset would fail the
        // comparison.
        int first = -1, last = -1;
        screen.WordAt(Index(3, c.column), first, last);
        EXPECT_EQ(Index(3, c.first), first) << "column " << c.column;
        EXPECT_EQ(Index(3, c.last), last) << "column " << c.column;
    }
}
