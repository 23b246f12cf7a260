"""The web panel with logins, over TLS, in headless Chromium against the real quessa-bridge and
simulated boards on loopback: a wrong sign-in, an operator who switches and reads the audit, a
viewer who only watches, signing out, a session that ends elsewhere, a device name with markup,
a page still signed in after the service restarts, and the wait after too many failures.
Chromium trusts the service's own certificate by its key alone. One bridge and one browser for
the whole file."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

rig.skip_without_browser()

from selenium.webdriver.common.by import By  # noqa: E402

XSS_NAME = "<img src=x onerror=alert(1)>"
OPERATOR = ("olga", "operator", "correct horse battery staple")
VIEWER = ("viktor", "viewer", "a viewer's own passphrase")

DEVICES = [
    {"kind": "board", "id": "hall", "settings": "relays=4", "config": ["name = Hall"]},
    {"kind": "board", "id": "xss", "settings": "relays=2", "config": [f"name = {XSS_NAME}"]},
]

ALERT_HOOK = "window.__alerts = 0; window.alert = () => { window.__alerts += 1; };"


def card(device_id):
    return f'.card[data-device-id="{device_id}"]'


def tile(device_id, n):
    return f'{card(device_id)} .tile[data-relay="{n}"]'


class LoginTest(rig.PageTest):
    @classmethod
    def setUpClass(cls):
        def driver():
            cls.rig.wait_online([d["id"] for d in DEVICES])
            browser = rig.browser(trusted_spki=cls.rig.spki_hash())
            browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ALERT_HOOK})
            return browser
        cls.start(lambda: rig.Rig(DEVICES, users=[OPERATOR, VIEWER], tls=True), driver)

    def setUp(self):
        # Each test starts signed out, on the sign-in view.
        self.driver.get(self.rig.url)
        self.driver.delete_all_cookies()
        self.driver.execute_script("sessionStorage.clear()")
        self.driver.get(self.rig.url)
        self.assertTrue(self.driver.current_url.startswith("https://"))
        self.wait(lambda d: self.el("#login").is_displayed(), "the sign-in view")

    def cards(self):
        return self.driver.find_elements(By.CSS_SELECTOR, ".card")

    def sign_in(self, user, password):
        self.el("#login-user").clear()
        self.el("#login-user").send_keys(user)
        self.el("#login-password").send_keys(password)
        self.el("#login-submit").click()

    def sign_in_as(self, who):
        self.sign_in(who[0], who[2])
        self.wait(lambda d: len(self.cards()) == len(DEVICES), "the cards after signing in")
        self.wait(lambda d: self.el("#link").get_attribute("data-state") == "live", "the live connection")
        self.assertFalse(self.el("#login").is_displayed())

    def assert_nothing_kept(self, *secrets):
        """No secret in the address, in localStorage, or in the page's own storage for the tab
        (which holds only the CSRF token)."""
        kept = self.driver.execute_script(
            "return [location.href, JSON.stringify(localStorage), JSON.stringify(sessionStorage)]")
        for secret in secrets:
            for place in kept:
                self.assertNotIn(secret, place)

    def test_wrong_sign_in_shows_why_and_no_panel(self):
        cases = [("wrong password", OPERATOR[0], "correct horse battery stapl"),
                 ("unknown user", "mallory", OPERATOR[2]),
                 ("another's password", VIEWER[0], OPERATOR[2])]
        for what, user, password in cases:
            with self.subTest(what):
                self.sign_in(user, password)
                self.wait(lambda d: self.el("#login-message").is_displayed(), "the message")
                self.assertEqual(self.el("#login-message").text, "Wrong user name or password.")
                self.assertFalse(self.el("#panel").is_displayed())
                self.assertEqual(self.cards(), [])
                self.assertEqual(self.el("#login-password").get_attribute("value"), "")
                self.assert_nothing_kept(password)
                self.assertEqual(self.driver.get_cookies(), [])

    def test_operator_switches_and_sees_the_audit_line(self):
        self.sign_in_as(OPERATOR)
        # Focus is on the page's heading, where a screen reader starts reading the panel.
        self.wait(lambda d: rig.AxTree(d).focused() == ("heading", "Devices"), "focus on the heading")
        self.assertEqual(self.el("#account-text").text, f"Signed in as {OPERATOR[0]}")
        self.assertEqual(self.el("#account-role").text, "operator")
        self.assertFalse(self.el("#read-only").is_displayed())
        self.assert_nothing_kept(OPERATOR[2])
        # The session's cookie is the browser's only, never the page's.
        self.assertTrue(all(c["httpOnly"] and c["secure"] for c in self.driver.get_cookies()))
        self.assertEqual(self.driver.execute_script("return document.cookie"), "")

        sim = self.rig.sims["hall"]
        since = len(sim.frames())
        self.wait(lambda d: self.el(tile("hall", 2)).get_attribute("data-state") in ("on", "off"),
                  "the relay's state")
        before = self.el(tile("hall", 2)).get_attribute("data-state")
        want = "on" if before == "off" else "off"
        self.el(tile("hall", 2)).click()
        self.wait(lambda d: self.el(tile("hall", 2)).get_attribute("data-state") == want
                  and self.el(tile("hall", 2)).get_attribute("data-pending") is None, "the confirmed state")
        self.assertEqual(sim.switch_frames(since), ["03 02"])

        self.el("#audit-toggle").click()
        self.wait(lambda d: self.el("#audit").is_displayed() and self.driver.find_elements(
            By.CSS_SELECTOR, "#audit-rows tr"), "the audit's rows")
        first = [c.text for c in self.driver.find_elements(By.CSS_SELECTOR, "#audit-rows tr:first-child td")]
        # Newest first: this command, by this user, on this device (by its name), confirmed, at
        # the browser's local time rather than the service's UTC.
        self.assertIn("Hall", first)
        local = self.driver.execute_script(
            "return document.querySelector('#audit-rows tr:first-child .audit-time').title")
        self.assertTrue(local.endswith("Z"), local)
        self.assertNotIn("Z", self.el("#audit-rows tr:first-child .audit-time").text)
        for part in (OPERATOR[0], "relay 2", "confirmed"):
            self.assertTrue(any(part in c for c in first), f"{part} in {first}")

    def test_viewer_watches_but_cannot_switch(self):
        self.sign_in_as(VIEWER)
        self.assertEqual(self.el("#account-role").text, "viewer")
        self.assertTrue(self.el("#read-only").is_displayed())
        self.assertFalse(self.el("#audit-toggle").is_displayed())
        controls = self.driver.find_elements(By.CSS_SELECTOR, f"{card('hall')} .tile, {card('hall')} .card-actions button")
        self.assertTrue(controls)
        self.assertFalse(any(c.is_enabled() for c in controls))
        sim = self.rig.sims["hall"]
        since = len(sim.frames())
        # Clicked anyway, by the page's own script: nothing goes to the board.
        self.driver.execute_script("document.querySelector(arguments[0]).click()", tile("hall", 3))

        # Everything is live for a viewer: an operator's switch elsewhere shows at once.
        before = self.el(tile("hall", 1)).get_attribute("data-state")
        status, _ = self.rig.api("api/devices/hall/relays/1", {"state": "toggle"})
        self.assertEqual(status, 200)
        self.wait(lambda d: self.el(tile("hall", 1)).get_attribute("data-state") != before, "the pushed change")
        self.assertEqual(sim.switch_frames(since), ["03 01"], "only the operator's toggle reached the board")
        self.assertFalse(self.el(tile("hall", 1)).is_enabled())

    def test_sign_out_returns_to_sign_in_and_the_cookie_is_dead(self):
        self.sign_in_as(OPERATOR)
        cookies = self.driver.get_cookies()
        self.assertEqual(len(cookies), 1)
        old = rig.Client(self.rig, f"{cookies[0]['name']}={cookies[0]['value']}", "")
        self.assertEqual(old.api("api/devices")[0], 200)

        # A second tab of the same browser shares the cookie and is handed the session, token
        # and all: it may switch.
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        try:
            self.driver.get(self.rig.url)
            self.wait(lambda d: self.el("#account").is_displayed(), "the second tab signed in")
            self.assertEqual(self.el("#account-text").text, f"Signed in as {OPERATOR[0]}")
            # The new tab draws its tiles after sign-in: read the relay once it is shown.
            self.wait(lambda d: self.el(tile("hall", 4)).get_attribute("data-state") in ("on", "off"),
                      "the relay's state in the second tab")
            before = self.el(tile("hall", 4)).get_attribute("data-state")
            self.el(tile("hall", 4)).click()
            self.wait(lambda d: self.el(tile("hall", 4)).get_attribute("data-state") != before
                      and self.el(tile("hall", 4)).get_attribute("data-pending") is None, "the switch")
            # Signing out there signs out here too.
            self.el("#logout").click()
            self.wait(lambda d: self.el("#login").is_displayed(), "the sign-in view")
        finally:
            self.driver.close()
            self.driver.switch_to.window(first)
        self.wait(lambda d: self.el("#login").is_displayed(), "the first tab's sign-in view")
        self.assertEqual(self.el("#login-message").text, "You have signed out.")
        self.assertEqual(self.cards(), [])
        self.assertFalse(self.el("#panel").is_displayed())
        self.assertEqual(self.driver.execute_script("return sessionStorage.length"), 0)
        self.assertEqual(old.api("api/devices")[0], 401)

    def switch_once(self, n):
        """Clicks relay n of hall; returns the frames the board saw for it."""
        sim = self.rig.sims["hall"]
        since = len(sim.frames())
        # A page that has just come back shows the relay unknown (and not clickable) until the
        # service has read the board again.
        self.wait(lambda d: self.el(tile("hall", n)).get_attribute("data-state") in ("on", "off"),
                  "the relay's state")
        before = self.el(tile("hall", n)).get_attribute("data-state")
        self.el(tile("hall", n)).click()
        self.wait(lambda d: self.el(tile("hall", n)).get_attribute("data-state") != before
                  and self.el(tile("hall", n)).get_attribute("data-pending") is None, "the confirmed switch")
        return sim.switch_frames(since)

    def test_the_cookie_alone_signs_in_a_browser_started_again(self):
        # A browser started again keeps the cookie but no tab's storage, and no other tab is
        # open to ask: the page learns its session from the service and switches at once.
        self.sign_in_as(OPERATOR)
        self.driver.execute_script("sessionStorage.clear()")
        self.driver.get(self.rig.url)
        self.wait(lambda d: self.el("#account").is_displayed(), "signed in from the cookie")
        self.wait(lambda d: len(self.cards()) == len(DEVICES), "the cards")
        self.assertEqual(self.el("#account-text").text, f"Signed in as {OPERATOR[0]}")
        self.assertEqual(self.switch_once(3), ["03 03"])
        self.assertFalse(self.el("#login").is_displayed())

    def test_still_signed_in_after_the_service_restarts(self):
        # A wall tablet across an update: the service starts again on the same state folder and
        # the open page, never reloaded nor signed in again, is live once more and switches.
        self.sign_in_as(OPERATOR)
        self.driver.execute_script("window.__notReloaded = true;")
        self.rig.stop_bridge()
        self.wait(lambda d: self.el("#link").get_attribute("data-state") in ("down", "connecting"),
                  "the page to see the service gone")
        self.rig.start_bridge()
        self.wait(lambda d: self.el("#link").get_attribute("data-state") == "live", "live again")
        self.rig.wait_online(["hall"])
        self.assertEqual(self.switch_once(2), ["03 02"])
        # Pushed changes reach it again: a switch made elsewhere shows without a click here.
        before = self.el(tile("hall", 1)).get_attribute("data-state")
        self.assertEqual(self.rig.api("api/devices/hall/relays/1", {"state": "toggle"})[0], 200)
        self.wait(lambda d: self.el(tile("hall", 1)).get_attribute("data-state") != before,
                  "the pushed change")
        self.assertFalse(self.el("#login").is_displayed())
        self.assertEqual(self.el("#account-text").text, f"Signed in as {OPERATOR[0]}")
        self.assertTrue(self.driver.execute_script("return window.__notReloaded === true"))

    def test_a_newer_sign_in_in_this_browser_takes_over(self):
        # Another tab signed in again, so the cookie now holds a newer session than this tab's
        # token: the refused click is sent once more with the new token, and switches once.
        self.sign_in_as(OPERATOR)
        newer = self.rig.login(OPERATOR[0], OPERATOR[2])
        name, value = newer.cookie.split("=", 1)
        old = self.driver.get_cookies()[0]
        self.driver.add_cookie({"name": name, "value": value, "path": "/", "secure": True,
                                "httpOnly": True, "sameSite": "Strict"})
        self.assertNotEqual(self.driver.get_cookies()[0]["value"], old["value"])
        self.assertEqual(self.switch_once(1), ["03 01"])
        self.assertEqual(
            self.driver.execute_script("return JSON.parse(sessionStorage.getItem('quessa.session')).csrf"),
            newer.csrf)
        self.assertFalse(self.el("#login").is_displayed())

    def test_session_ended_elsewhere_returns_to_sign_in(self):
        self.sign_in_as(OPERATOR)
        cookie = self.driver.get_cookies()[0]
        csrf = self.driver.execute_script("return JSON.parse(sessionStorage.getItem('quessa.session')).csrf")
        # The same session signed out from another place (a script holding it).
        same = rig.Client(self.rig, f"{cookie['name']}={cookie['value']}", csrf)
        self.assertEqual(same.api("api/logout", {})[0], 200)
        sim = self.rig.sims["hall"]
        since = len(sim.frames())
        # The next call the page makes, or its push connection, finds the session gone.
        self.driver.execute_script(
            "const b = document.querySelector(arguments[0]); if (b && !b.disabled) b.click()", tile("hall", 4))
        self.wait(lambda d: self.el("#login").is_displayed(), "the sign-in view")
        self.assertEqual(self.el("#login-message").text, "Your session has ended. Sign in again.")
        self.assertEqual(self.cards(), [])
        self.assertEqual(sim.switch_frames(since), [])

    def test_device_name_with_markup_is_text(self):
        self.sign_in_as(OPERATOR)
        self.assertEqual(self.el(card("xss") + " .card-name").text, XSS_NAME)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main img"), [])
        self.assertEqual(self.driver.execute_script("return window.__alerts"), 0)

    def layout(self):
        """The page's width against the screen's, and the shown buttons under 44 px."""
        return self.driver.execute_script("""
            const root = document.documentElement;
            const small = [...document.querySelectorAll('button')]
              .filter(b => b.offsetParent !== null)
              .map(b => [b.getBoundingClientRect(), b.textContent.trim()])
              .filter(([r]) => r.width < 44 || r.height < 44).map(([r, t]) => t);
            return {viewport: root.clientWidth, scroll: root.scrollWidth, small};""")

    def test_phone_in_chinese(self):
        driver = self.driver
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        try:
            self.el("#lang").click()
            self.wait(lambda d: self.el("#login-title").text == "登录", "the sign-in view in Chinese")
            self.assertEqual(self.el("#login-submit").text, "登录")
            for stage in ("sign-in", "signed-in"):
                with self.subTest(stage):
                    if stage == "signed-in":
                        # A line in the audit, long as they come: the table must not widen the page.
                        self.assertEqual(self.rig.api("api/devices/hall/relays/3", {"state": "toggle"})[0], 200)
                        self.sign_in_as(OPERATOR)
                        self.assertEqual(self.el("#account-role").text, "操作员")
                        self.assertEqual(self.el("#logout").text, "退出登录")
                        self.el("#audit-toggle").click()
                        self.wait(lambda d: self.el("#audit-title").text == "最近的命令"
                                  and d.find_elements(By.CSS_SELECTOR, "#audit-rows tr"), "the audit in Chinese")
                    layout = self.layout()
                    self.assertEqual(layout["viewport"], 390)
                    self.assertLessEqual(layout["scroll"], layout["viewport"], "no sideways scrolling")
                    self.assertEqual(layout["small"], [], "touch targets at least 44 px")
                    driver.save_screenshot(os.path.join(self.rig.out_dir, f"{stage}-phone.png"))
        finally:
            driver.execute_script("localStorage.clear()")
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def test_zz_too_many_failures_say_how_long_to_wait(self):
        # Last in the file: the service makes this address wait after it (never for good).
        def answered(d):
            return self.el("#login-submit").get_attribute("data-busy") == "false"

        for _ in range(8):
            self.sign_in(OPERATOR[0], "not the password")
            self.wait(answered, "an answer")
            if "Try again in" in self.el("#login-message").text:
                break
        message = self.el("#login-message").text
        self.assertRegex(message, r"^Too many failed sign-ins from here\. Try again in [1-9][0-9]* s\.$")
        self.assertFalse(self.el("#login-submit").is_enabled())
        self.assertEqual(self.cards(), [])
        # When the wait is over the countdown goes, the form is usable, the name still typed.
        self.wait(lambda d: not self.el("#login-message").is_displayed(), "the countdown to go")
        self.assertTrue(self.el("#login-submit").is_enabled())
        self.assertEqual(self.el("#login-user").get_attribute("value"), OPERATOR[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
