"""The schedules view in headless Chromium on a phone's screen, against the real quessa-bridge
on a clock the test sets (an offset in a file its environment names) and a simulated board:
make a weekly schedule, see its next time in the list and under the relay, see it fire; make a
scene and an interlock group, apply the scene, export everything to a file and import one."""

import datetime
import json
import os
import re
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
                "[schedule]", "timezone = UTC", "clock_sync = none",
                "latitude = 52.52", "longitude = 13.40",
                # One of each kind of rule, so every text of the list is shown.
                "[scene:Evening]", "set = garden:1 on",
                "[schedule:Dusk]", "relay = garden:1", "days = sat,sun", "at = sunset-15min",
                "action = off",
                "[schedule:Dawn]", "relay = garden:1", "at = sunrise+20min", "action = pulse 500",
                "[schedule:Night]", "scene = Evening", "days = mon-fri", "at = 18:00"]},
]

# What may stay in Latin letters in the Chinese page: the names given in the config and by the
# test, the relay's ID, and what the browser writes of a time.
NAMES = {"Garden", "Valve", "Lamp", "Dusk", "Dawn", "Night", "Evening", "Supper", "Morning", "lamp",
         "garden", "AM", "PM"}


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
        self.click(save)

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

    def click(self, element):
        """Clicks an element shown in the middle of the screen, clear of the sticky bar."""
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def add_rows(self, kind, rows):
        d = self.driver
        for row in rows:
            self.click(self.el(f"#{kind}-add"))
            line = d.find_elements(By.CSS_SELECTOR, f"#{kind}-rows .auto-row")[-1]
            Select(line.find_element(By.CSS_SELECTOR, ".auto-relay")).select_by_value(row[0])
            if len(row) > 1:
                Select(line.find_element(By.CSS_SELECTOR, ".auto-state")).select_by_value(row[1])

    def save(self, kind):
        self.click(self.el(f"#{kind}-save"))

    def test_scene_interlock_export_and_import(self):
        d = self.driver
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#scene-form"), "the scenes form")
        self.el("#scene-name").send_keys("Supper")
        self.add_rows("scene", [("garden:3", "on"), ("garden:4", "on")])
        self.save("scene")
        scene = '#scenes-list li[data-scene="Supper"]'
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, scene), "the new scene listed")
        self.click(self.el(f'{scene} button[data-act="apply"]'))
        # Per relay, what was confirmed.
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, f"{scene} .scene-result")) == 2,
                  "the scene's outcome per relay")
        codes = [e.get_attribute("data-code")
                 for e in d.find_elements(By.CSS_SELECTOR, f"{scene} .scene-result")]
        self.assertEqual(codes, ["confirmed", "confirmed"])
        relays = self.rig.device("garden")["relays"]
        self.assertTrue(relays[2] and relays[3])

        self.el("#interlock-name").send_keys("Valves")
        self.add_rows("interlock", [("garden:1",), ("garden:3",)])
        self.save("interlock")
        group = '#interlocks-list li[data-interlock="Valves"]'
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, group), "the new group listed")
        self.assertIn("garden:1 / garden:3", self.el(group).text)
        # A relay in two groups: the service says which, and nothing is made.
        d.find_element(By.CSS_SELECTOR, "#interlock-name").clear()
        self.el("#interlock-name").send_keys("Again")
        for button in d.find_elements(By.CSS_SELECTOR, "#interlock-rows button[data-remove]"):
            self.click(button)
        self.add_rows("interlock", [("garden:2",), ("garden:3",)])
        self.save("interlock")
        self.wait(lambda d: "relays[1]" in self.el("#interlock-note").text,
                  "the refusal naming the field")
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, '[data-interlock="Again"]'))
        widest = d.execute_script(
            "return Math.max(...[...document.querySelectorAll('#automation *')]"
            ".map((e) => e.getBoundingClientRect().right))")
        self.assertLessEqual(widest, 390)

        # Export: a file, holding what was made.
        downloads = tempfile.mkdtemp(prefix="quessa-downloads-")
        d.execute_cdp_cmd("Page.setDownloadBehavior",
                          {"behavior": "allow", "downloadPath": downloads})
        self.click(self.el("#automation-export"))
        path = os.path.join(downloads, "quessa-automation.json")
        rig.wait_until(lambda: os.path.exists(path), what="the exported file")
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual([s["name"] for s in doc["scenes"]], ["Supper"])
        self.assertEqual(doc["interlocks"], [{"name": "Valves",
                                              "relays": ["garden:1", "garden:3"]}])

        # Import: a bad file changes nothing and says which entry; a good one replaces.
        def upload(document, name):
            file = os.path.join(downloads, name)
            with open(file, "w", encoding="utf-8") as f:
                json.dump(document, f)
            self.el("#automation-import").send_keys(file)

        bad = dict(doc, scenes=[{"name": "Night",
                                 "set": [{"device": "garden", "relay": 9, "state": "on"}]}])
        upload(bad, "bad.json")
        self.wait(lambda d: "scenes[0].set[0].relay" in self.el("#automation-note").text,
                  "the refused entry named")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, scene))
        doc["scenes"][0]["name"] = "Night"
        upload(doc, "good.json")
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, '[data-scene="Night"]'),
                  "the imported scene listed")
        self.assertFalse(d.find_elements(By.CSS_SELECTOR, scene))
        self.assertIn("Imported", self.el("#automation-note").text)


    def test_chinese_leaves_no_english(self):
        """Switched to Chinese, every text of the schedules view is Chinese: headings, the form,
        the days, the actions, the sun times with their offsets, the next firings; and so is
        what comes next under a relay."""
        d = self.driver
        self.wait(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#schedules-list li")) >= 3,
                  "the configured schedules listed")
        self.el("#lang").click()
        self.addCleanup(lambda: self.el("#lang").click())  # the other tests read English
        self.wait(lambda d: d.execute_script("return document.documentElement.lang") == "zh-CN",
                  "the page in Chinese")
        dusk = '#schedules-list li[data-schedule="Dusk"]'
        self.wait(lambda d: "日落前 15 分钟" in self.el(dusk).text, "the sun rule in Chinese")
        self.assertIn("周六、周日", self.el(dusk).text)
        self.assertIn("关", self.el(f"{dusk} .schedule-what").text)
        self.assertIn("日出后 20 分钟", self.el('#schedules-list li[data-schedule="Dawn"]').text)
        self.assertIn("每天", self.el('#schedules-list li[data-schedule="Dawn"]').text)
        self.assertIn("脉冲", self.el('#schedules-list li[data-schedule="Dawn"]').text)
        self.assertIn("场景“Evening”", self.el('#schedules-list li[data-schedule="Night"]').text)
        self.assertIn("下次：", self.el(dusk).text)
        # Every text of the view, the hidden ones too (the options of a list, a note), and what
        # is said to a screen reader.
        texts = d.execute_script("""
            const root = document.querySelector('#schedules');
            const out = [];
            const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
            while (walker.nextNode()) out.push(walker.currentNode.textContent);
            for (const el of root.querySelectorAll('*'))
              for (const a of ['aria-label', 'title', 'placeholder', 'aria-description'])
                if (el.getAttribute(a)) out.push(el.getAttribute(a));
            return out;""")
        words = set()
        for text in texts:
            words.update(w for w in re.findall(r"[A-Za-z]+", text) if w not in NAMES)
        self.assertEqual(words, set(), f"English left in the schedules view: {texts}")
        # Under the relay, what the service says comes next: the pulse at sunrise +20 min
        # tomorrow, in Chinese too.
        valve = '.card[data-device-id="garden"] .tile[data-relay="1"] .tile-next'
        self.wait(lambda d: "日出后 20 分钟" in self.el(valve).text, "the next firing in Chinese")
        self.assertIn("明天", self.el(valve).text)
        self.assertIn("脉冲", self.el(valve).text)
        self.assertEqual(re.findall(r"[A-Za-z]+", self.el(valve).text), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
