// The host's script for the benchmarks with many operators: a sign-on form,
// and a welcome that echoes the user, filled with protected blanks so that
// the block holds the field.
#pragma once

namespace benchsignon {

const char kHostScript[] =
    "screen inline signon\n"
    "{clear}{protect}SIGN ON{at 0 67}velmar-host{at 3 0}{sp 80}\n"
    "{at 3 4}User : {field}{sp 12}{at 3 11}{field}{som}\n"
    "end\n"
    "screen inline welcome\n"
    "{clear}{protect}WELCOME{at 0 67}velmar-host\n"
    "{at 3 4}Hello {echo 1}, you are signed on.{at 5 4}Press Esc to sign off.{at 5 38}{som}\n"
    "end\n";

}  // namespace benchsignon
