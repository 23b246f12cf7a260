"""A board the service finds on the network, adopted from the page: it is listed as found in
every operator's page until someone names it; the name (and the group its relays go to) is
kept by the service, reaches a second browser without a reload and survives a restart. The
real quessa-bridge searches a simulated board on loopback; two headless Chromiums."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

rig.skip_without_browser()

from selenium.webdriver.common.by import By  # noqa: E402

DEVICES = [
    {"kind": "board", "id": "shed", "settings": "relays=4", "config": ["name = Shed"]},
    {"kind": "board", "id": "lab", "settings": "name=Lab9,relays=4", "found": True},
]


def card(device_id):
    return f'.card[data-device-id="{device_id}"]'


def found_row(device_id):
    return f'#found .found-item[data-device-id="{device_id}"]'


class FoundTest(rig.PageTest):
    @classmethod
    def setUpClass(cls):
        def drivers():
            cls.lab = cls.rig.found_id("lab")
            rig.wait_until(lambda: cls.rig.device(cls.lab) and cls.rig.device(cls.lab).get("online"),
                           what="the found board online")
            cls.other = rig.browser(width=390, height=844)
            return rig.browser(width=1280, height=800)
        cls.other = None
        cls.start(lambda: rig.Rig(DEVICES), drivers)
        for driver in (cls.driver, cls.other):
            cls.open(driver)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "other", None):
            cls.other.quit()
        super().tearDownClass()

    @classmethod
    def open(cls, driver):
        driver.get(cls.rig.url)
        rig.wait_until(lambda: driver.execute_script(
            "return document.getElementById('link').dataset.state === 'live' && "
            "document.querySelectorAll('.card').length === 2"), what="the live cards")

    def test_found_board_adopted_under_a_name_in_one_browser_shows_in_another(self):
        lab = self.lab
        reported = self.rig.device(lab)
        self.assertEqual((reported["found"], reported["adopted"], reported["name"]), (True, False, "Lab9"))
        self.assertIs(self.rig.device("shed")["found"], False)
        # Listed as found in both pages, the board's own name and address beside its form; the
        # board from the config file is not.
        for driver in (self.driver, self.other):
            self.wait(lambda d: self.el(found_row(lab), d).is_displayed(), "the found board listed", driver)
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, found_row("shed")), [])
        self.assertIn("Lab9", self.text(f"{found_row(lab)} .found-name"))
        self.assertIn(self.rig.sims["lab"].address, self.text(f"{found_row(lab)} .found-name"))
        self.other.execute_script("window.__notReloaded = true;")
        # A body the service does not take is refused whole, and nothing is kept of it.
        for body in ({"name": ""}, {"name": "x" * 65}, {"name": "Greenhouse", "relay_names": ["a"]}):
            status, answer = self.rig.api(f"api/adopt/{lab}", body)
            self.assertEqual((status, answer.get("code")), (400, "bad_request"), (body, answer))
        self.assertIs(self.rig.device(lab)["adopted"], False)

        self.el(f'{found_row(lab)} input[name="name"]').send_keys("Greenhouse")
        self.el(f'{found_row(lab)} input[name="group"]').send_keys("Garden")
        self.el(f"{found_row(lab)} button").click()

        want = [f"{lab}:relay:{n}" for n in range(1, 5)]
        for driver in (self.driver, self.other):
            self.wait(lambda d: self.text(f"{card(lab)} .card-name", d) == "Greenhouse", "the name on the card",
                      driver)
            self.wait(lambda d: self.group_items(d, "Garden") == want, "its relays in the group Garden", driver)
            self.wait(lambda d: not self.el("#found", d).is_displayed(), "the found list gone", driver)
        self.assertTrue(self.other.execute_script("return window.__notReloaded === true"), "pushed, not reloaded")
        # Focus did not fall to the page's end when the list went away.
        self.assertEqual(rig.AxTree(self.driver).focused(), ("heading", "Devices"))
        reported = self.rig.device(lab)
        self.assertEqual((reported["found"], reported["adopted"], reported["name"]), (True, True, "Greenhouse"))
        # Adopted once: a second adoption is refused, as is one of a board of the config file.
        for device_id, code in ((lab, "adopted"), ("shed", "not_found_device")):
            status, answer = self.rig.api(f"api/adopt/{device_id}", {"name": "Another"})
            self.assertEqual((status, answer.get("code")), (409, code), answer)
        self.assertEqual(self.rig.api("api/adopt/nothing_here", {"name": "x"})[0], 404)

        # Kept by the service: after a restart the search finds the board again, named.
        self.rig.stop_bridge()
        self.rig.start_bridge()
        self.rig.wait_online([lab])
        self.assertEqual(self.rig.device(lab)["name"], "Greenhouse")
        self.assertEqual(self.rig.api("api/layout")[1]["groups"], [{"name": "Garden", "items": want}])
        self.open(self.other)
        self.assertEqual(self.text(f"{card(lab)} .card-name", self.other), "Greenhouse")
        self.assertFalse(self.el("#found", self.other).is_displayed())


if __name__ == "__main__":
    unittest.main(verbosity=2)
