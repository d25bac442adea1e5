// The built-in demo: an order form with protected labels and steady and
// flashing unprotected fields, then a screen that shows what the host
// received, then the form again. A block whose fields do not fit the form
// (text typed beside a field comes back as a field of its own) is reported,
// and shown in order rather than under labels it does not belong to. The
// terminal sends only what lies between the start of the form and the
// cursor, so the form says where to press Esc, and the confirmation says how
// many of the form's fields arrived when fewer did: text typed further on is
// not lost without a word.
#include "hostscript.h"

namespace vhost {

const char* DemoScriptText()
{
    // Rows 5 to 13 are first filled with protected blanks, so that the block
    // holds only the fields: cells that are neither protected nor in a field
    // would be sent as text too. The form ends with {field} because the
    // terminal writes typed characters with the attribute the host set last;
    // protected, they would be left out of the block.
    return R"SCRIPT(# Built-in demo of velmar-host.
screen inline order form
{clear}
{at 0 0}{protect}VELMAR DEMO HOST{at 0 62}Order entry form
{at 1 0}==============================================================================
{at 2 2}Click a field, or move to it with the arrow keys, and type into it.
{at 3 2}Esc (Transmit) sends the fields from Name up to the cursor, no further:
{at 4 2}to send the whole form, press Esc in Remark, the last field, after its text.
{at 5 0}{sp 720}
{at 5 2}{protect}Name     : {field}{sp 30}
{at 7 2}{protect}Company  : {field}{sp 30}
{at 9 2}{protect}Quantity : {field flash}{sp 6}{protect}   (a flashing field)
{at 11 2}{protect}Price    : ${field}{sp 10}
{at 13 2}{protect}Remark   : {field}{sp 40}
{at 16 2}{protect flash}Ctrl+A to Ctrl+I send function keys 1 to 9 instead of the form.
{at 5 13}{field}{som}
end
expect form 30 30 6 10 40
screen inline order received
{clear}
{at 0 0}{protect}VELMAR DEMO HOST{at 0 64}Order received
{at 1 0}==============================================================================
{at 3 2}The host received:
{at 12 4}{form 30 30 6 10 40}
{at 5 4}Name         : {echo 1}
{at 6 4}Company      : {echo 2}
{at 7 4}Quantity     : {echo 3}
{at 8 4}Price        : ${echo 4}
{at 9 4}Remark       : {echo 5}
{at 11 4}Function key : {function}
{at 14 2}{protect flash}Press Esc (Transmit) to go back to the form.
{at 14 47}{som}
end
)SCRIPT";
}

}  // namespace vhost
