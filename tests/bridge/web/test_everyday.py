"""The panel for everyday use in headless Chromium against the real quessa-bridge (logins on) and
simulated boards on loopback, one browser at 1280 x 800 and one at a phone's 390 x 844: a group
made and reordered in one browser appears in the other; a name and relay rules set in the page
reach every page and survive a restart of the service; a tile says who switched it ("on since
14:02 · olga") and "another program" after a change made with quessa-cli; a week of history
drawn from a seeded state database; users added, given a new password and removed from the
page; a viewer can change none of it."""

import os
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

rig.skip_without_browser()

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

OPERATOR = ("olga", "operator", "correct horse battery staple")
VIEWER = ("viktor", "viewer", "a viewer's own passphrase")

DEVICES = [
    {"kind": "board", "id": "garden", "settings": "relays=4", "config": ["name = Garden board"]},
    {"kind": "board", "id": "pump", "settings": "relays=4,voltage=230",
     "config": ["name = Pump", "relay_names = Well"]},
    {"kind": "module", "id": "io", "settings": "input2", "config": ["name = IO"]},
]

DAY_MS = 24 * 3600 * 1000
SEEDED_MINUTES = 7 * 1440 - 10


def card(device_id):
    return f'.card[data-device-id="{device_id}"]'


def tile(device_id, n):
    return f'{card(device_id)} .tile[data-relay="{n}"]'


class EverydayTest(rig.PageTest):
    @classmethod
    def setUpClass(cls):
        def drivers():
            cls.rig.wait_online([d["id"] for d in DEVICES])
            # Exactly these sizes: a headless window is at least 500 px wide.
            cls.phone = rig.browser(width=390, height=844)
            cls.phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                      {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
            desktop = rig.browser(width=1280, height=800)
            desktop.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
            return desktop
        cls.phone = None
        cls.start(lambda: rig.Rig(DEVICES, users=[OPERATOR, VIEWER]), drivers)
        try:
            for driver in (cls.driver, cls.phone):
                cls.sign_in(driver)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "phone", None):
            cls.phone.quit()
        super().tearDownClass()

    @classmethod
    def sign_in(cls, driver):
        driver.get(cls.rig.url)
        find = lambda s: driver.find_element(By.CSS_SELECTOR, s)  # noqa: E731
        rig.wait_until(lambda: find("#login").is_displayed(), what="the sign-in view")
        find("#login-user").send_keys(OPERATOR[0])
        find("#login-password").send_keys(OPERATOR[2])
        find("#login-submit").click()
        cls.wait_cards(driver)

    @classmethod
    def wait_cards(cls, driver):
        rig.wait_until(lambda: driver.execute_script(
            "return document.getElementById('link').dataset.state === 'live' && "
            "document.querySelectorAll('.card').length === arguments[0]", len(DEVICES)),
            what="the live cards")

    @staticmethod
    def press(element):
        """Clicks an element once it is in the middle of the view (the bar on top stays where
        it is and would take a click at the very top)."""
        element.parent.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def edited_items(self, driver=None):
        """The first group's items as this page has drawn them while editing."""
        return (driver or self.driver).execute_script(
            "return [...document.querySelectorAll('.group-item[data-group=\"0\"]')].map((r) => r.dataset.item)")

    def kept_items(self):
        """The first group's items as the service keeps them."""
        groups = self.rig.api("api/layout")[1]["groups"]
        return groups[0]["items"] if groups else []

    def test_group_made_and_reordered_in_one_browser_appears_in_another(self):
        d = self.driver
        self.press(self.el("#groups-edit"))
        self.act("#groups-new-name", lambda e: e.send_keys("Garden"), "the new group's name field")
        self.press(self.el("#groups-new-add"))
        add = 'select[data-edit="add"][data-group="0"]'
        added = []
        for item in ("garden:relay:1", "pump:relay:2", "io:output:3"):
            # Each change is made on the page as the service's last answer drew it: the page
            # sends the whole layout it holds.
            self.act(add, lambda e: Select(e).select_by_value(item), "the group's Add choice")
            added.append(item)
            self.wait(lambda _: self.edited_items() == added, f"{item} in the group on the page")
        self.assertEqual(self.kept_items(), added)
        # The last one up twice, by its buttons (what a keyboard or a finger uses).
        for index in (2, 1):
            button = f'[data-group="0"] [data-index="{index}"] [data-edit="item-up"]'
            self.act(button, self.press, "the Up button")
            self.wait(lambda _: self.edited_items()[index - 1] == "io:output:3", "the item moved up on the page")
        # Focus stays on the moved item's own button.
        self.wait(lambda _: d.execute_script("return document.activeElement.dataset.index") == "0",
                  "focus on the moved item's button")
        self.press(self.el("#groups-edit"))
        want = ["io:output:3", "garden:relay:1", "pump:relay:2"]
        self.wait(lambda _: self.group_items(d, "Garden") == want, "the group in this browser")
        # The phone never reloaded: the push brought it.
        self.wait(lambda _: self.group_items(self.phone, "Garden") == want, "the group in the phone's browser")
        # A tile of the group switches like the card's.
        self.act('#groups-list .tile[data-item="garden:relay:1"]', self.press, "the group's tile", self.phone)
        self.wait(lambda _: self.rig.device("garden")["relays"][0] is True, "relay 1 switched from the group")
        self.wait(lambda _: self.el(tile("garden", 1)).get_attribute("data-state") == "on",
                  "the card's tile in the other browser")

    def open_settings(self, device_id):
        self.press(self.el(f"{card(device_id)} .card-setup"))
        self.wait(lambda _: self.el("#setup").is_displayed(), "the settings")

    def test_name_and_rules_set_in_the_page_survive_a_restart(self):
        self.open_settings("pump")
        name = self.el('#setup-form input[name="name"]')
        name.clear()
        name.send_keys("Pump house")
        relay = self.el('#setup-form input[name="relay_name_2"]')
        relay.send_keys("Pressure pump")
        self.press(self.el('#setup-form input[name="locked_3"]'))
        self.press(self.el("#setup-save"))
        self.wait(lambda _: self.el("#setup").is_displayed() is False, "the settings saved and closed")
        # Every open page has it at once, the phone's too.
        for driver in (self.driver, self.phone):
            self.wait(lambda _: self.text(f"{card('pump')} .card-name", driver) == "Pump house",
                      "the new name", driver)
            self.wait(lambda _: self.text(f"{tile('pump', 2)} .tile-name", driver) == "Pressure pump",
                      "the relay's new name", driver)
            self.wait(lambda _: self.el(tile("pump", 3), driver).get_attribute("data-locked") == "true",
                      "relay 3 locked", driver)
        # The config's name of relay 1 is kept (the page left it empty).
        self.assertEqual(self.text(f"{tile('pump', 1)} .tile-name"), "Well")
        status, _ = self.rig.api("api/devices/pump/relays/3", {"state": "on"})
        self.assertEqual(status, 423)

        self.rig.stop_bridge()
        self.rig.start_bridge()
        self.rig.client = self.rig.login(OPERATOR[0], OPERATOR[2])
        self.rig.wait_online(["pump"])
        self.driver.get(self.rig.url)
        self.wait_cards(self.driver)  # still signed in: the session outlived the restart too
        self.assertEqual(self.text(f"{card('pump')} .card-name"), "Pump house")
        self.assertEqual(self.text(f"{tile('pump', 2)} .tile-name"), "Pressure pump")
        self.assertEqual(self.el(tile("pump", 3)).get_attribute("data-locked"), "true")
        self.wait_cards(self.phone)  # the phone's page came back by itself

        # Back to the config file's values.
        self.open_settings("pump")
        self.press(self.el("#setup-reset"))
        self.wait(lambda _: self.text(f"{card('pump')} .card-name") == "Pump", "the config's name again")
        self.assertNotEqual(self.el(tile("pump", 3)).get_attribute("data-locked"), "true")

    def test_tile_says_who_switched_it(self):
        # Usable once the board is online and its state known (after a restart of the service).
        self.act(tile("garden", 3), self.press, "relay 3's tile usable")
        since = f"{tile('garden', 3)} .tile-since"
        self.wait(lambda _: (self.text(since) or "").startswith("on since"), "on since … on the tile")
        self.assertTrue(self.text(since).endswith("· olga"), self.text(since))
        self.wait(lambda _: (self.text(since, self.phone) or "").endswith("· olga"), "the same on the phone")
        # A screen reader hears it after the tile's name, as its description.
        node = next(n for n in rig.AxTree(self.driver).nodes
                    if rig.AxTree.role(n) == "button" and rig.AxTree.name(n).startswith("Garden board, Relay 3,"))
        self.assertTrue(node.get("description", {}).get("value", "").endswith("· olga"), node.get("description"))

        sim = self.rig.sims["garden"]
        done = subprocess.run([rig.program("QUESSA_CLI"), "relay", f"{sim.address}:{sim.port}", "3", "off"],
                              capture_output=True, text=True, timeout=rig.WAIT_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.wait(lambda _: (self.text(since) or "").startswith("off since"), "off since … after quessa-cli")
        self.assertTrue(self.text(since).endswith("· another program"), self.text(since))
        history = self.rig.api("api/history?device=garden")[1]
        last = [c for c in history["changes"] if c["target"] == "relay" and c["number"] == 3][-2:]
        self.assertEqual([(c["on"], c["face"], c["user"]) for c in last],
                         [(True, "web", "olga"), (False, "device", "")])
        self.assertEqual(last[0]["client"], "127.0.0.1")

    def seed_week(self, now_ms):
        """A week of relay 1 and 2 changes and a minute-by-minute voltage for `pump`, written
        into the service's state database while it is stopped. Returns relay 1's on-spans."""
        path = os.path.join(self.rig.work, "state", "state.db")
        db = sqlite3.connect(path)
        start = now_ms - 7 * DAY_MS
        spans = []
        with db:
            # Relay 1 on for two hours every 12 hours, by alice from the page; relay 2 once.
            for k in range(14):
                on_at = start + k * DAY_MS // 2 + 3600_000
                spans.append(on_at)
                for at, state in ((on_at, 1), (on_at + 2 * 3600_000, 0)):
                    db.execute("INSERT INTO history_changes (time_ms, device, target, number, state, face, "
                               "user, client, label) VALUES (?, 'pump', 'relay', 1, ?, 'web', 'alice', "
                               "'10.0.0.5', '')", (at, state))
            for table in ("history_changes", "history_last"):  # the service writes both
                db.execute(f"INSERT INTO {table} (time_ms, device, target, number, state, face, user, "
                           "client, label) VALUES (?, 'pump', 'relay', 2, 1, 'mqtt', '', '', '')",
                           (start + DAY_MS,))
            # From a few minutes into the week (the page's week starts a little later than this
            # one) to a few minutes ago.
            minute = 60_000
            first = (start // minute + 3) * minute
            db.executemany("INSERT OR REPLACE INTO history_voltage (device, minute, volts) VALUES ('pump', ?, ?)",
                           [(first + i * minute, 228 + (i % 60) / 10) for i in range(SEEDED_MINUTES)])
        db.close()
        return spans

    def test_week_of_history_drawn_from_a_seeded_database(self):
        self.rig.stop_bridge()
        spans = self.seed_week(int(time.time() * 1000))
        self.rig.start_bridge()
        self.rig.client = self.rig.login(OPERATOR[0], OPERATOR[2])
        self.rig.wait_online(["pump"])
        for driver in (self.driver, self.phone):
            driver.get(self.rig.url)
            self.wait_cards(driver)
            self.press(self.el("#history-toggle", driver))
            # The view is drawn in the page's next frame, its choice of devices with it.
            self.act('#history-device option[value="pump"]', lambda _: None, "the history's devices", driver)
            Select(self.el("#history-device", driver)).select_by_value("pump")
            self.press(self.el("#history-week", driver))
            started = time.monotonic()
            self.wait(lambda _: driver.execute_script(
                "return document.querySelectorAll('#history-charts g[data-target=\"relay:1\"] .timeline-on').length")
                == len(spans), "relay 1's fourteen spans on the timeline", driver)
            drawn_s = time.monotonic() - started
            print(f"a week of history fetched and drawn in {drawn_s * 1000:.0f} ms "
                  f"({driver.execute_script('return innerWidth')} px wide)")
            path = driver.execute_script(
                "return document.querySelector('#history-charts path.voltage-line').getAttribute('d')")
            # A week comes as a mean every 10 minutes; the service's own value of now, if it took
            # one, after a gap.
            points = path.count("L") + path.count("M")
            self.assertGreaterEqual(points, SEEDED_MINUTES // 10)
            self.assertLessEqual(points, SEEDED_MINUTES // 10 + 3)
            self.assertLessEqual(path.count("M"), 2)
            # Said in numbers too: the means lie within the seeded 228.0 to 233.9 V.
            label = driver.execute_script(
                "return document.querySelector('#history-charts svg.voltage').getAttribute('aria-label')")
            low, high = (float(v) for v in label.split(": ")[1].rstrip(" V").split("–"))
            self.assertTrue(228 <= low < 229 and 232.5 <= high <= 233.9, label)
            rows = driver.execute_script(
                "return [...document.querySelectorAll('.history-table tbody tr')].map((r) => r.textContent)")
            # The seeded changes, and relay 2 found off at the start (it was on when the
            # service stopped): a change nobody here asked for.
            self.assertEqual(len(rows), 2 * len(spans) + 2)
            self.assertEqual(sum("alice10.0.0.5" in r for r in rows), 2 * len(spans))
            self.assertEqual(sum("MQTT" in r for r in rows), 1)
            self.assertIn("another program", rows[0])
            # The spans' widths: two hours of a week each.
            widths = driver.execute_script(
                "return [...document.querySelectorAll('#history-charts g[data-target=\"relay:1\"] .timeline-on')]"
                ".map((r) => Number(r.getAttribute('width')))")
            for w in widths:
                self.assertAlmostEqual(w, 1000 * 2 / (7 * 24), delta=0.5)
            self.press(self.el("#history-toggle", driver))

    def test_users_from_the_page(self):
        self.press(self.el("#users-toggle"))
        form = ".users-add"
        self.wait(lambda _: self.el(form).is_displayed(), "the users view")
        self.el(f'{form} input[name="name"]').send_keys("nina")
        Select(self.el(f'{form} select[name="role"]')).select_by_value("viewer")
        self.el(f'{form} input[name="password"]').send_keys("nina's first pass")
        self.press(self.el(f"{form} button"))
        self.wait(lambda _: self.driver.find_elements(By.CSS_SELECTOR, '.users-item[data-user="nina"]'),
                  "nina in the list")
        nina = self.rig.login("nina", "nina's first pass")
        self.assertEqual(nina.api("api/session")[1]["role"], "viewer")
        # A new password ends her session; the new one works, the old one no longer.
        reset = '.users-reset[data-user="nina"]'
        self.act(f"{reset} input", lambda e: e.send_keys("nina's second pass"), "nina's password field")
        self.press(self.el(f"{reset} button"))
        self.wait(lambda _: nina.api("api/devices")[0] == 401, "nina's old session ended")
        self.rig.login("nina", "nina's second pass")
        with self.assertRaises(AssertionError):
            self.rig.login("nina", "nina's first pass")
        self.assertIn("olga", self.text(".users-sessions"))
        self.act('button[data-remove="nina"]', self.press, "nina's Remove button")
        self.wait(lambda _: not self.driver.find_elements(By.CSS_SELECTOR, '.users-item[data-user="nina"]'),
                  "nina gone from the list")
        with self.assertRaises(AssertionError):
            self.rig.login("nina", "nina's second pass")
        # The password never reached the audit; who did what did.
        audit = [e for e in self.rig.api("api/audit")[1]["entries"] if "nina" in e["what"]]
        self.assertEqual([e["what"] for e in audit][:3],
                         ["user nina remove", "user nina password", "user nina add viewer"])
        self.assertFalse(any("pass" in e["result"] for e in audit))
        # The last operator stays one.
        status, answer = self.rig.api("api/users", {"action": "remove", "name": "olga"})
        self.assertEqual(status, 409, answer)
        self.press(self.el("#users-toggle"))

    def test_users_view_in_the_accessibility_tree(self):
        self.press(self.el("#users-toggle"))
        form = ".users-add"
        self.wait(lambda _: self.el(form).is_displayed(), "the users view")
        tree = rig.AxTree(self.driver)
        view = tree.within(tree.region("Users"))
        fields = {(tree.role(n), tree.name(n)) for n in view if tree.role(n) in ("textbox", "combobox")}
        for field in (("textbox", "Name"), ("combobox", "Role"), ("textbox", "Password (8 characters or more)"),
                      ("textbox", "New password for olga"), ("textbox", "New password for viktor")):
            self.assertIn(field, fields)
        # Every button says what it does and, in a user's row, to whom.
        buttons = [tree.name(n) for n in view if tree.role(n) == "button"]
        self.assertNotIn("", buttons)
        for user in ("olga", "viktor"):
            self.assertIn(f"Remove {user}", buttons)
            self.assertIn(f"Set a new password for {user}", buttons)
        self.assertIn("Add user", buttons)

        # Added by keyboard alone: the result is said through the polite live region.
        self.el(f'{form} input[name="name"]').send_keys("nora")
        Select(self.el(f'{form} select[name="role"]')).select_by_value("viewer")
        self.el(f'{form} input[name="password"]').send_keys("nora's own pass" + Keys.ENTER)
        said = "Done: nora (viewer)."
        self.wait(lambda _: any(said in text for text in rig.AxTree(self.driver).polite()), "the result said")
        # The view drawn anew with nora in it keeps focus in the form, ready for the next one.
        self.wait(lambda _: self.driver.find_elements(By.CSS_SELECTOR, '.users-item[data-user="nora"]'),
                  "nora in the list")
        self.assertEqual(rig.AxTree(self.driver).focused(), ("textbox", "Name"))
        # A refusal is said the same way (a name the users file does not take).
        self.el(f'{form} input[name="name"]').send_keys("nora the second")
        self.el(f'{form} input[name="password"]').send_keys("nora's own pass" + Keys.ENTER)
        self.wait(lambda _: any(t.startswith("Not done:") for t in rig.AxTree(self.driver).polite()),
                  "the refusal said")
        self.assertEqual(self.rig.api("api/users", {"action": "remove", "name": "nora"})[0], 200)
        self.press(self.el("#users-toggle"))

    def test_a_viewer_changes_neither_settings_nor_groups(self):
        viewer = self.rig.login(VIEWER[0], VIEWER[2])
        before = self.rig.api("api/layout")[1]
        for path, body in (("api/settings/pump", {"name": "Mine"}), ("api/layout", {"groups": []}),
                           ("api/users", {"action": "add", "name": "eve", "role": "operator",
                                          "password": "12345678"})):
            status, answer = viewer.api(path, body)
            self.assertEqual(status, 403, answer)
        self.assertEqual(self.rig.api("api/layout")[1], before)
        self.assertNotEqual(self.rig.device("pump")["name"], "Mine")
        # Reading is every signed-in user's.
        self.assertEqual(viewer.api("api/layout")[0], 200)
        self.assertEqual(viewer.api("api/history?device=pump")[0], 200)
        self.assertEqual(viewer.api("api/users")[0], 403)
        self.assertEqual(viewer.api("api/sessions")[0], 403)
        # A body the service does not take is refused whole, by name.
        status, answer = self.rig.api("api/settings/pump", {"locked": [13]})
        self.assertEqual((status, answer.get("code")), (400, "bad_request"))
        status, answer = self.rig.api("api/layout", {"groups": [{"name": "x", "items": ["pump:relay:99"]}]})
        self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main(verbosity=2)
