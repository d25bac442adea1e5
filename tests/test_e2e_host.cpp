// End-to-end tests of the companion host against the real terminal: the
// demo's form shows in the window, text typed into it through the X server
// comes back to the host decoded into fields, the confirmation screen follows,
// and a --check run of a shipped example passes or fails by the keys typed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_e2e.h"
#include "support_process.h"

namespace {

// Generous bounds: on a busy machine the program, the X server and the
// captures share two processors, and a dozen keys with a repaint each have
// taken more than ten seconds to show. A passing wait ends at once.
constexpr int SCREEN_TIMEOUT_MS = 15000;
// Keys reach the program some time after xdotool has sent them, and the
// host collects the block on its next poll.
constexpr int BLOCK_TIMEOUT_MS = 20000;
constexpr int PAINT_TIMEOUT_MS = 20000;
constexpr int CHECK_TIMEOUT_MS = 30000;
constexpr int CHECK_EXIT_TIMEOUT_MS = CHECK_TIMEOUT_MS + 10000;

constexpr int EXIT_CHECK_PASSED = 0;
constexpr int EXIT_CHECK_FAILED = 1;

// Colour tolerance per channel: glyph cores are drawn in the pure colour,
// their anti-aliased edges are not counted.
constexpr int COLOUR_TOLERANCE = 12;
// Even a short label leaves more core pixels than this.
constexpr int MIN_TEXT_PIXELS = 20;

// Where the demo form puts things.
constexpr int FORM_TITLE_ROW = 0;
constexpr int FORM_LABEL_COLUMN = 2, FORM_LABEL_LENGTH = 10;
constexpr int FORM_FIELD_COLUMN = 13, FORM_NAME_LENGTH = 30;
constexpr int FORM_NAME_ROW = 5, FORM_COMPANY_ROW = 7;
struct FormField {
    int row, column, length;
};
const FormField kFormFields[] = {
    {5, 13, 30},  // Name
    {7, 13, 30},  // Company
    {9, 13, 6},   // Quantity, flashing
    {11, 14, 10}, // Price, after the dollar sign
    {13, 13, 40}, // Remark
};
// Where the confirmation screen puts the echoed fields, and its cursor.
constexpr int ECHO_COLUMN = 19;
constexpr int ECHO_NAME_ROW = 5, ECHO_COMPANY_ROW = 6;
constexpr int CONFIRM_CURSOR_ROW = 14, CONFIRM_CURSOR_COLUMN = 47;
constexpr int LAST_FORM_ROW = 16;

const std::string kExamples = std::string(VELMAR_SOURCE_DIR) + "/tools/velmar-host/examples/";

class HostEndToEnd : public CEndToEndTest {
protected:
    HostEndToEnd() : CEndToEndTest(VELMAR_BIN) {}

    void TearDown() override
    {
        CEndToEndTest::TearDown();
        m_host.Stop();
    }

    // Starts the host with args, then the terminal connected to it, and
    // waits for the window and for the terminal to accept the first screen.
    void StartBoth(const std::vector<std::string>& hostArgs)
    {
        ASSERT_TRUE(m_host.Start(hostArgs)) << m_host.Output();
        CVelmarProcess* velmar = nullptr;
        unsigned long id = 0;
        ASSERT_TRUE(StartWithWindow({"-h", "127.0.0.1", "-p", std::to_string(m_host.Port()), "-connect", "yes"},
                                    &velmar, &id))
            << velmar->StdErr();
        m_pVelmar = velmar;
        m_window = std::make_unique<CXWindow>(Display(), id);
        ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of", 1, SCREEN_TIMEOUT_MS)) << m_host.Output();
    }

    CHostProcess m_host;
    CVelmarProcess* m_pVelmar = nullptr;
    std::unique_ptr<CXWindow> m_window;
};

// Where the window shows the cursor right now, for failure messages.
std::string ShownCursor(const CXWindow& window)
{
    wxImage image;
    CCellGeometry g;
    if (!window.Capture(&image) || !FindCellGeometry(image, 0, 0, &g) || g.nCharWidth <= 0 || g.nRowHeight <= 0)
        return "the cursor is not shown";
    return "the cursor is shown at row " + std::to_string((g.nTop - E2E_TEXT_ORIGIN) / g.nRowHeight) + ", column " +
           std::to_string((g.nLeft - E2E_TEXT_ORIGIN) / g.nCharWidth);
}

int TextPixels(const wxImage& image, const CCellGeometry& g, int row, int column, int count)
{
    return CountColour(image, g.Cells(row, column, count), E2E_NORMAL_RGB, COLOUR_TOLERANCE);
}

TEST_F(HostEndToEnd, DemoFormShowsItsLabelsBlankFieldsAndTheCursorAtTheFirstField)
{
    ASSERT_NO_FATAL_FAILURE(StartBoth({}));
    const std::string title =
        "Velmar \xE2\x80\x93 127.0.0.1:" + std::to_string(m_host.Port()) + " addr=54 [CONNECTED]";
    EXPECT_EQ(m_window->WaitForTitle(title, PAINT_TIMEOUT_MS), title);

    // The cursor is found by its two bright lines; it waits at the SOM on the
    // Name field. Each line spans the cell and a pixel more, its ends blended.
    wxImage form;
    CCellGeometry g;
    ASSERT_TRUE(CaptureWithCursorAt(*m_window, FORM_NAME_ROW, FORM_FIELD_COLUMN, PAINT_TIMEOUT_MS, &form, &g))
        << "the form's cursor did not show at the Name field: " << ShownCursor(*m_window);
    EXPECT_GE(CountColour(form, g.Cell(FORM_NAME_ROW, FORM_FIELD_COLUMN), E2E_BRIGHT_RGB, COLOUR_TOLERANCE),
              2 * (g.nCharWidth - 1))
        << "the cursor lines are not in the bright colour";

    EXPECT_GE(TextPixels(form, g, FORM_TITLE_ROW, 0, 16), MIN_TEXT_PIXELS) << "no heading \"VELMAR DEMO HOST\"";
    for (const FormField& f : kFormFields) {
        EXPECT_GE(TextPixels(form, g, f.row, FORM_LABEL_COLUMN, FORM_LABEL_LENGTH), MIN_TEXT_PIXELS)
            << "no label on row " << f.row;
        // The field is blank. Its first two cells are left out: the SOM mark
        // and the cursor line reach into them on the Name field.
        EXPECT_EQ(TextPixels(form, g, f.row, f.column + 2, f.length - 2), 0)
            << "the field on row " << f.row << " is not blank";
    }
    EXPECT_EQ(TextPixels(form, g, LAST_FORM_ROW + 2, 0, 80), 0) << "text below the form";
}

TEST_F(HostEndToEnd, TypedFieldsComeBackDecodedAndTheConfirmationEchoesThem)
{
    ASSERT_NO_FATAL_FAILURE(StartBoth({}));
    wxImage form;
    CCellGeometry g;
    ASSERT_TRUE(CaptureWithCursorAt(*m_window, FORM_NAME_ROW, FORM_FIELD_COLUMN, PAINT_TIMEOUT_MS, &form, &g));
    ASSERT_TRUE(m_window->Focus());

    const std::string name = "Ada Lovelace";
    const std::string company = "Analytical Engines";
    ASSERT_TRUE(m_window->Type(name));
    // Two rows down lands in the Company field, then back to its first cell.
    std::vector<std::string> toCompany = {"Down", "Down"};
    toCompany.insert(toCompany.end(), name.size(), "Left");
    ASSERT_TRUE(m_window->Keys(toCompany));
    ASSERT_TRUE(m_window->Type(company));

    // The window shows the typed text before anything is sent.
    const int companyEnd = FORM_FIELD_COLUMN + static_cast<int>(company.size());
    // On a failure here go on: the block shows what the program took in.
    wxImage typed;
    const bool followed = CaptureWithCursorAt(*m_window, FORM_COMPANY_ROW, companyEnd, PAINT_TIMEOUT_MS, &typed, &g);
    EXPECT_TRUE(followed) << "the cursor did not follow the typed text: " << ShownCursor(*m_window);
    if (followed) {
        EXPECT_GE(TextPixels(typed, g, FORM_NAME_ROW, FORM_FIELD_COLUMN, static_cast<int>(name.size())),
                  MIN_TEXT_PIXELS);
    }
    EXPECT_EQ(m_host.Output().find("block received"), std::string::npos) << "a block went before transmit";

    ASSERT_TRUE(m_window->Keys({"Escape"}));
    ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 2 of 2 (order received)", 1, BLOCK_TIMEOUT_MS))
        << m_host.Output();
    const std::string out = m_host.Output();
    EXPECT_NE(out.find("block received after screen 1 of 2 (order form):"), std::string::npos) << out;
    EXPECT_NE(out.find("field 1, steady: \"" + name + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("field 2, steady: \"" + company + "\""), std::string::npos) << out;
    EXPECT_EQ(out.find("field 3"), std::string::npos) << "the block ran past the cursor:\n" << out;
    EXPECT_NE(out.find("check ok: form 30 30 6 10 40"), std::string::npos) << "the fields do not fit the form:\n" << out;

    // The confirmation replaces the form, with the fields echoed on rows
    // that the form left blank.
    wxImage confirmation;
    ASSERT_TRUE(CaptureWithCursorAt(*m_window, CONFIRM_CURSOR_ROW, CONFIRM_CURSOR_COLUMN, PAINT_TIMEOUT_MS,
                                    &confirmation, &g))
        << "the confirmation screen's cursor did not show: " << ShownCursor(*m_window);
    const wxRect text = g.Cells(0, 0, 80).Union(g.Cells(LAST_FORM_ROW, 0, 80));
    EXPECT_GT(ImageDistance(form, text, confirmation, text), 0) << "the screen did not change";
    EXPECT_EQ(TextPixels(form, g, ECHO_COMPANY_ROW, 0, 80), 0);
    EXPECT_GE(TextPixels(confirmation, g, ECHO_COMPANY_ROW, ECHO_COLUMN, static_cast<int>(company.size())),
              MIN_TEXT_PIXELS)
        << "the company is not echoed";
    EXPECT_GE(TextPixels(confirmation, g, ECHO_NAME_ROW, ECHO_COLUMN, static_cast<int>(name.size())), MIN_TEXT_PIXELS)
        << "the name is not echoed";

    // Transmit on the confirmation brings the form back.
    ASSERT_TRUE(m_window->Keys({"Escape"}));
    ASSERT_TRUE(m_host.WaitForOutput("terminal accepted screen 1 of 2 (order form)", 2, BLOCK_TIMEOUT_MS))
        << m_host.Output();
    wxImage again;
    ASSERT_TRUE(CaptureWithCursorAt(*m_window, FORM_NAME_ROW, FORM_FIELD_COLUMN, PAINT_TIMEOUT_MS, &again, &g))
        << "the form did not come back: " << ShownCursor(*m_window);
    EXPECT_EQ(TextPixels(again, g, FORM_NAME_ROW, FORM_FIELD_COLUMN + 2, FORM_NAME_LENGTH - 2), 0)
        << "the form came back with the old text";
}

// What the operator does in a --check run: text to type, then xdotool key names.
struct OperatorStep {
    const char* text;
    std::vector<std::string> keys;
};

struct CheckCase {
    const char* name;
    const char* script;
    std::vector<OperatorStep> steps;
    int wantExit;
    const char* wantLine;
};

const CheckCase kCheckCases[] = {
    {"LoginAsGuestPasses", "login.script", {{"guest", {"Escape"}}}, EXIT_CHECK_PASSED, "check passed: 2 of 2"},
    {"LoginAsAnotherUserFails", "login.script", {{"admin", {"Escape"}}}, EXIT_CHECK_FAILED, "check FAILED"},
    {"MenuAnsweredWithCtrlBPasses", "menu.script", {{"", {"ctrl+b"}}}, EXIT_CHECK_PASSED, "check passed: 1 of 1"},
    {"MenuAnsweredWithCtrlCFails", "menu.script", {{"", {"ctrl+c"}}}, EXIT_CHECK_FAILED, "check FAILED"},
    // The second price is typed in the row below, back at its field's start.
    {"PricesEnteredInBothFieldsPass",
     "prices.script",
     {{"12.50", {"Down", "Left", "Left", "Left", "Left", "Left"}}, {"15.00", {"Escape"}}},
     EXIT_CHECK_PASSED,
     "check passed: 2 of 2"},
    {"PricesWithAWrongSecondAmountFail",
     "prices.script",
     {{"12.50", {"Down", "Left", "Left", "Left", "Left", "Left"}}, {"15.01", {"Escape"}}},
     EXIT_CHECK_FAILED,
     "check FAILED"},
};

class HostCheckEndToEnd : public HostEndToEnd, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HostCheckEndToEnd, CheckRunExitsByTheKeysTyped)
{
    const CheckCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        StartBoth({"--check", "--timeout-ms", std::to_string(CHECK_TIMEOUT_MS), kExamples + c.script}));
    ASSERT_TRUE(m_window->Focus());
    for (const OperatorStep& step : c.steps) {
        if (*step.text) {
            ASSERT_TRUE(m_window->Type(step.text));
        }
        ASSERT_TRUE(m_window->Keys(step.keys));
    }
    int status = -1;
    ASSERT_TRUE(m_host.WaitExit(CHECK_EXIT_TIMEOUT_MS, &status)) << "the check run did not end\n" << m_host.Output();
    EXPECT_EQ(status, c.wantExit) << m_host.Output();
    EXPECT_NE(m_host.Output().find(c.wantLine), std::string::npos) << m_host.Output();
    // The terminal outlives its host.
    EXPECT_TRUE(m_pVelmar->IsRunning()) << m_pVelmar->StdErr();
}

INSTANTIATE_TEST_SUITE_P(Examples, HostCheckEndToEnd, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
