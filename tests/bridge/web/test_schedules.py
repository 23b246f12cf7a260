"""The schedules view in headless Chromium on a phone's screen, against the real quessa-bridge
on a clock the test sets (an offset in a file its environment names) and a simulated board:
make a weekly schedule, see its next time in the list and under the relay, see it fire."""

import datetime
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

rig.skip_without_browser()

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

# The service's zone and the browser's alike, so that both show the same wall time.
os.environ["TZ"] = "UTC"
CLOCK_DIR = tempfile.mkdtemp(prefix="quessa-clock-")
CLOCK_FILE = os.path.join(CLOCK_DIR, "clock")
os.environ["QUESSA_TEST_CLOCK_FILE"] = CLOCK_FILE

DEVICES = [
    {"kind": "board", "id": "garden", "settings": "relays=4",
     "config": ["name = Garden", "relay_names = Valve, Lamp",
                "[schedule]", "timezone = UTC", "clock_sync = none"]},
]


def set_clock(when):
    """The service's clock reads `when` (UTC) now and runs on from it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    offset_ms = int((when - now).total_seconds() * 1000)
    part = CLOCK_FILE + ".new"
    with open(part, "w", encoding="utf-8") as f:
        f.write(f"{offset_ms}\n")
    os.replace(part, CLOCK_FILE)


class SchedulesTest(rig.PageTest):
    @classmethod
    def setUpClass(cls):
        # A Monday, 06:59:20: the schedule made for 07:00 fires some forty seconds later.
        set_clock(datetime.datetime(2026, 6, 15, 6, 59, 20, tzinfo=datetime.timezone.utc))

        def driver():
            cls.rig.wait_online(["garden"])
            browser = rig.browser(width=390, height=844)
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 390, "height": 844, "deviceScaleFactor": 2,
                                     "mobile": True})
            browser.get(cls.rig.url)
            return browser
        cls.start(lambda: rig.Rig(DEVICES, poll_ms=300), driver)

    def test_make_a_weekly_schedule_and_see_it_fire(self):
        d = self.driver
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#schedule-relay option"),
                  "the relays to choose from")
        self.el("#schedule-name").send_keys("Morning lamp")
        Select(self.el("#schedule-relay")).select_by_value("garden:2")
        for day in ("sat", "sun"):  # weekdays only
            self.el(f'input[data-day="{day}"]').click()
        # A time field takes its digits as typed on a keyboard in the browser's locale.
        d.execute_script("document.querySelector('#schedule-at').value = '07:00'")
        Select(self.el("#schedule-action")).select_by_value("on")
        save = self.el("#schedule-save")
        d.execute_script("arguments[0].scrollIntoView()", save)
        save.click()

        item = '#schedules-list li[data-schedule="Morning lamp"]'
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, item), "the new schedule listed")
        self.assertIn("garden:2 on at 07:00 mon,tue,wed,thu,fri", self.el(item).text)
        self.assertIn("07:00", self.el(f"{item} .schedule-next").text)
        self.assertIn("07:00", self.el("#schedule-note").text)
        # Under the relay too, from the service.
        lamp = '.card[data-device-id="garden"] .tile[data-relay="2"]'
        self.wait(lambda d: self.el(f"{lamp} .tile-next").text == "on at 07:00",
                  "the relay to say what comes next")
        self.assertEqual(self.el(lamp).get_attribute("data-state"), "off")
        # The page fits the phone's width.
        widest = d.execute_script(
            "return Math.max(...[...document.querySelectorAll('#schedules *')]"
            ".map((e) => e.getBoundingClientRect().right))")
        self.assertLessEqual(widest, 390)

        # It fires: the board switches, the tile shows it, the next one is tomorrow.
        rig.wait_until(lambda: self.rig.device("garden")["relays"][1] is True, timeout=90,
                       what="the schedule to switch the relay on")
        self.wait(lambda d: self.el(lamp).get_attribute("data-state") == "on", "the tile on")
        self.wait(lambda d: "tomorrow 07:00" in self.el(f"{lamp} .tile-next").text,
                  "the next firing: tomorrow")
        audit = open(os.path.join(self.rig.out_dir, "bridge.log"), encoding="utf-8").read()
        self.assertIn('user="schedule: Morning lamp"', audit)


if __name__ == "__main__":
    unittest.main(verbosity=2)
