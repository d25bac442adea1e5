// What the store says changed against what did: after every host message,
// key, typed character, click and selection of a long random run, each row
// whose cells, cursor, SOM or selection differ from before is among the
// rows TakeDamage gives. A row left out would stay stale in the window.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session.h"
#include "support_frames.h"

namespace {

// RandomTest steps poll this address, and the test stores it in m_nQLSA first, so the polls in the
// mix are meant for this very terminal.
constexpr unsigned char QLSA = 0x2C;
// Goes in front of the second byte in each host message that RandomStep sends.
constexpr unsigned char KBD_ADDRESS = 0x01;
constexpr unsigned char MESSAGE_B = 0x01;
// Steps for one seed. Three seeds give 12,000 comparisons of a screen before and after a step.
constexpr int STEPS = 4000;

// The screen as the window draws it.
struct CShot {
    // Copied out of the core, because the shot taken before a step has to outlive the step that
    // changes the core's own cells.
    std::vector<CCharCell> cells;
    // Cursor and SOM are indexes counted from the first cell, so they can be compared with the
    // loop index in ChangedRows. In a screen 80 columns wide, index 410 is row 5, column 10.
    int cursor = -1;
    int som = -1;
    // Both ends belong to the selection. A negative first index means that nothing is selected.
    int selFirst = -1;
    int selLast = -1;
};

// Turns the core's pointers into indexes and its cells into a copy, so two shots can be compared
// after the core has moved on. It takes no damage itself, which leaves that to the caller.
CShot Take(const CVT7181Core& core)
{
    CShot shot;
    shot.cells.assign(core.Cells(), core.Cells() + core.CellCount());
    shot.cursor = static_cast<int>(core.Cursor() - core.Cells());
    shot.som = static_cast<int>(core.SOM() - core.Cells());
    core.SelectionRange(shot.selFirst, shot.selLast);
    return shot;
}

bool Selected(const CShot& shot, int index)
{
    // The sign is tested first: with nothing selected the first index is negative, and an index at
    // or above it would otherwise pass the second test.
    return shot.selFirst >= 0 && index >= shot.selFirst && index <= shot.selLast;
}

// The rows that look different from one shot to the next.
std::vector<int> ChangedRows(const CShot& before, const CShot& after, int columns)
{
    std::vector<int> rows;
    // The shot after the step sets the loop's length and also indexes the shot before it, so both
    // must come from a screen of the same size.
    const int cells = static_cast<int>(after.cells.size());
    for (int i = 0; i < cells; ++i) {
        // A moved cursor or SOM makes two cells differ, the one it left and the one it reached. A
        // cursor going from row 2 to row 4 therefore asks for damage on both rows.
        const bool differs = before.cells[i].m_cChar != after.cells[i].m_cChar ||
                             before.cells[i].m_wAttr != after.cells[i].m_wAttr ||
                             (before.cursor == i) != (after.cursor == i) || (before.som == i) != (after.som == i) ||
                             Selected(before, i) != Selected(after, i);
        // Cells are visited in order, so the changed cells of one row follow each other and a look
        // at the last row pushed is enough to list each row once.
        if (differs && (rows.empty() || rows.back() != i / columns))
            rows.push_back(i / columns);
    }
    return rows;
}

// Host text: printable characters, the controls of a form and escape
// sequences, with cursor addresses anywhere.
std::string RandomText(std::mt19937& random)
{
    // The escape byte and the digit after it are separate literals because a hex escape takes all
    // the hex digits that follow: written together, 1B and 0 would be read as one number.
    static const std::vector<std::string> pieces = {
        "A", "Name:", "  ", "\x09", "\x0A", "\x0B", "\x0C", "\x11", "\x12", "\x13", "\x14", "\x1B" "0", "\x1B" "1",
        "\x1B" "2", "\x1B" "5", "\x1B" "6", "\x1B" "7", "\x1B" "8", "\x1B" "9", "\x1B" "3", "\x1B" "4", "\x7F", "z",
    };
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 12)(random);
    for (int k = 0; k < count; ++k) {
        // One piece in six, on average, is a cursor address. The rest come from the table, so text
        // often runs on from a random place and crosses row ends.
        if (std::uniform_int_distribution<int>(0, 5)(random) == 0)
            text += CursorTo(std::uniform_int_distribution<int>(0, 24)(random),
                             std::uniform_int_distribution<int>(0, 79)(random));
        else
            text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
    }
    return text;
}

void RandomStep(CTerminalSession& session, std::mt19937& random)
{
    static const unsigned char keys[] = {KB_TRANSMIT, KB_BACKSPACE, KB_RETURN, KB_HOME, KB_UP,     KB_PAGEUP,
                                         KB_LEFT,     KB_RIGHT,     KB_END,    KB_DOWN, KB_PAGEDOWN, KB_INSERT,
                                         KB_DELETE};
    CVT7181Core& core = session.Core();
    // Seven equally likely kinds of step. The value 6 has no case of its own and falls to the
    // default, the poll.
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
    case 0: session.Receive(HostMessage(KBD_ADDRESS, MESSAGE_B, RandomText(random))); return;
    case 1: {
        // The table holds single bytes, so its size in bytes is also its number of keys.
        const unsigned char key = keys[std::uniform_int_distribution<size_t>(0, sizeof keys - 1)(random)];
        // The last argument is true in one press out of four.
        session.Key(key, false, std::uniform_int_distribution<int>(0, 3)(random) == 0);
        return;
    }
    case 2: session.TypeChar(std::uniform_int_distribution<int>(0x20, 0x7E)(random)); return;
    case 3:
        session.PlaceCursor(static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 24)(random)),
                            static_cast<unsigned char>(std::uniform_int_distribution<int>(0, 79)(random)));
        return;
    case 4:
        // The two ends are drawn independently, so the second may lie before the first or on the
        // same cell.
        core.Select(std::uniform_int_distribution<int>(0, core.CellCount() - 1)(random),
                    std::uniform_int_distribution<int>(0, core.CellCount() - 1)(random));
        return;
    case 5: core.ClearSelection(); return;
    default: session.Receive(HostPoll(QLSA, 0x01)); return;
    }
}

TEST(Damage, EveryRowThatLooksDifferentIsDamaged)
{
    // Fixed seeds make a failure repeatable. SCOPED_TRACE puts the seed in the message, and the
    // assertion adds the step and the row.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        CTerminalSession session;
        CVT7181Core& core = session.Core();
        ASSERT_TRUE(core.Init());
        core.m_nQLSA = QLSA;
        core.VDU_Setup(CString(""));
        session.Connected("connected");
        std::mt19937 random(seed);
        // Setup has damaged rows of its own. Taking them here leaves the first step answerable for
        // its own changes only.
        core.TakeDamage();
        CShot before = Take(core);
        for (int step = 0; step < STEPS; ++step) {
            RandomStep(session, random);
            const CShot after = Take(core);
            // Taken after each step, even one that changed nothing. Damage left to pile up could
            // cover a row that a later step failed to report.
            const CVDUCore::CRowSet damaged = core.TakeDamage();
            // The check runs one way: a changed row must be damaged, while a damaged row that
            // looks the same is accepted.
            for (const int row : ChangedRows(before, after, core.Columns()))
                ASSERT_TRUE(damaged.test(static_cast<size_t>(row))) << "step " << step << ", row " << row;
            before = after;
        }
    }
}

TEST(Damage, NothingChangedNothingDamagedAndAWriteDamagesItsRowAlone)
{
    CTerminalSession session;
    CVT7181Core& core = session.Core();
    ASSERT_TRUE(core.Init());
    core.VDU_Setup(CString(""));
    // The first call empties what setup left, so the second shows that taking the damage also
    // clears it.
    core.TakeDamage();
    EXPECT_TRUE(core.TakeDamage().none());
    session.PlaceCursor(5, 10);
    // Placing the cursor may damage the row it left as well as row 5. That is dropped here, so the
    // count below is about the typed character alone.
    core.TakeDamage();
    session.TypeChar('x');
    const CVDUCore::CRowSet damaged = core.TakeDamage();
    EXPECT_TRUE(damaged.test(5));
    // The character lands at row 5, column 10, and the cursor steps to column 11, so cell and
    // cursor share one row and one row is all that may be damaged.
    EXPECT_EQ(damaged.count(), 1u);
    // A change from outside the store's own writes stands for everything.
    core.Invalidate(false);
    EXPECT_EQ(core.TakeDamage().count(), static_cast<size_t>(core.Rows()));
}

}  // namespace
