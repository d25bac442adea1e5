"""Operators who fill the demo host's order form, as Locust users. Each
order is one request ("order"): from the transmit to the confirmation on the
screen, checked field by field; going back to the form is another
("back to form").

    velmar-host --sessions 100 --poll-ms 10 --port 10001 &
    locust -f demo_order_locust.py --headless --users 100 --spawn-rate 20 \\
        --run-time 1m --host 127.0.0.1:10001 --csv orders

velmar_locust comes with the velmar package; from the source tree, put
tools/velmar-drive on PYTHONPATH and the built velmar-drive in $VELMAR_DRIVE.
"""

from locust import constant, task

from velmar_locust import VelmarUser

# (row, column) of each field on the form, what is typed there, and where
# the confirmation shows it: "#" is typed as the pound sign, and the price
# follows the dollar sign on both screens. {n} is the operator's terminal.
ORDER = [
    ((5, 13), "Operator {n}", (5, 19), "Operator {n}"),
    ((7, 13), "Analytical Engines", (6, 19), "Analytical Engines"),
    ((9, 13), "12", (7, 19), "12"),
    ((11, 14), "99.50", (8, 19), "$99.50"),
    ((13, 13), "urgent #{n}", (9, 19), "urgent \u00a3{n}"),
]


class OrderClerk(VelmarUser):
    wait_time = constant(1)

    def on_start(self):
        super().on_start()
        # The demo host has no sign-on: its first screen is the order form.
        self.wait_text("Order entry form", at=(0, 62), timeout_ms=10000)
        self.expect_cursor(5, 13)

    @task
    def order(self):
        for (row, column), typed, _, _ in ORDER:
            self.cursor(row, column)
            self.type(typed)
        # The block runs from the SOM to the cursor, after the last entry.
        self.key("transmit")
        self.wait_text("Order received", at=(0, 64), timeout_ms=10000)
        for _, _, (row, column), shown in ORDER:
            self.expect_text(row, column, shown)
        self.key("transmit", name="back to form")
        self.wait_text("Order entry form", at=(0, 62), timeout_ms=10000)
