#!/usr/bin/env python3
"""Signs on to the demo host, fills the order form, transmits it and checks
that the confirmation echoes every field. Exit 0 when it does, 1 when it does
not (with the difference and the screen), 3 when the host does not answer.

    velmar-host --port 10001 &
    python3 demo_order.py --port 10001 [--drive PATH/velmar-drive]
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from velmar_drive import Drive, DriveError  # noqa: E402

SCREEN_TIMEOUT_MS = 10000

# (row, column) of each field on the form, what is typed there, and where
# the confirmation shows it: a "#" is typed as the pound sign, and the
# price follows the dollar sign on both screens.
ORDER = [
    ((5, 13), "Ada Lovelace", (5, 19), "Ada Lovelace"),
    ((7, 13), "Analytical Engines", (6, 19), "Analytical Engines"),
    ((9, 13), "12", (7, 19), "12"),
    ((11, 14), "99.50", (8, 19), "$99.50"),
    ((13, 13), "urgent #1", (9, 19), "urgent \u00a31"),
]


def fill_and_check(drive):
    """Returns the differences between the confirmation and the order."""
    # The demo host has no sign-on screen: its order form is the first screen.
    drive.wait_text("Order entry form", at=(0, 62), timeout_ms=SCREEN_TIMEOUT_MS)
    for (row, column), typed, _, _ in ORDER:
        drive.cursor(row, column)
        drive.type(typed)
    # The block runs from the SOM to the cursor, which is after the last entry.
    drive.key("transmit")
    drive.wait_text("Order received", at=(0, 64), timeout_ms=SCREEN_TIMEOUT_MS)
    screen = drive.screen()
    differences = []
    for _, _, (row, column), shown in ORDER:
        actual = screen.text(row, column, len(shown) + 10)
        if actual != shown:
            differences.append("row %d column %d: expected %r, actual %r" % (row, column, shown, actual))
    if differences:
        differences.append(str(screen))
    return differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--drive", help="the velmar-drive program (default: $VELMAR_DRIVE or the PATH)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=10001)
    args = parser.parse_args()
    try:
        with Drive(program=args.drive, host=args.host, port=args.port) as drive:
            differences = fill_and_check(drive)
    except DriveError as error:
        print("demo_order: %s" % error, file=sys.stderr)
        return error.code
    if differences:
        print("demo_order: the confirmation differs from the order:", file=sys.stderr)
        print("\n".join(differences), file=sys.stderr)
        return 1
    print("demo_order: the order was confirmed with every field")
    return 0


if __name__ == "__main__":
    sys.exit(main())
