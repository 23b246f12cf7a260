"""The web panel in headless Chromium against the real quessa-bridge and simulated devices on
loopback: what the cards show, that a switch shows only what the device confirmed, pushes to a
second browser, offline devices, names as text, Chinese, a phone's screen and a reconnect.
One bridge and one browser for the whole file; each test uses devices of its own."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

rig.skip_without_browser()

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

XSS_NAME = "<img src=x onerror=alert(1)>"

DEVICES = [
    {"kind": "board", "id": "workshop", "settings": "relays=12,on=1,voltage=230,voltage-every=300",
     "config": ["name = Workshop", "relay_names = Pump, Light, , Gate, , Pressure pump north", "locked = 4",
                "confirm = 2"]},
    # Answers each exchange 0.7 s late: time to see the page wait for it.
    {"kind": "board", "id": "slow", "settings": "relays=8,delay=700", "config": ["name = Slow"]},
    # Answers every command with "4 relays, all off, relay 3 off": a switch it never does.
    {"kind": "board", "id": "stubborn", "settings": "relays=4,reply=fe048a0000830300",
     "config": ["name = Stubborn"]},
    {"kind": "board", "id": "shed", "settings": "relays=4,on=2", "config": ["name = Shed"]},
    {"kind": "board", "id": "xss", "settings": "relays=2", "config": [f"name = {XSS_NAME}"]},
    # No locked relay: Bypass may be set.
    {"kind": "board", "id": "yard", "settings": "relays=4", "config": ["name = Yard"]},
    {"kind": "module", "id": "io", "settings": "input2",
     "config": ["name = IO-Lab", "output_names = Valve"]},
]

# Keeps every value a control shows, with the time, from the moment it is installed
# (arguments: a CSS selector, a name for the log).
RECORDER = """
const [selector, name] = arguments;
const el = document.querySelector(selector);
window.__records = window.__records || {};
const log = window.__records[name] = [];
const note = () => log.push({t: Date.now(), state: el.dataset.state, pending: el.dataset.pending === 'true'});
note();
new MutationObserver(note).observe(el, {attributes: true, attributeFilter: ['data-state', 'data-pending']});
"""

# The contrast of an element's text against the first background behind it that is not
# transparent, and the opacity of the element and everything above it (arguments: a selector).
CONTRAST = """
const el = document.querySelector(arguments[0]);
const rgb = (c) => c.match(/[\\d.]+/g).map(Number);
const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
  .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
let back = el, opacity = 1;
while (back && rgb(getComputedStyle(back).backgroundColor)[3] === 0) back = back.parentElement;
for (let n = el; n; n = n.parentElement) opacity *= Number(getComputedStyle(n).opacity);
const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(rgb(getComputedStyle(back).backgroundColor))];
return {text: el.textContent, contrast: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), opacity};
"""

# Counts alert() calls instead of showing them, before any script of the page runs.
ALERT_HOOK = "window.__alerts = 0; window.alert = () => { window.__alerts += 1; };"


def card(device_id):
    return f'.card[data-device-id="{device_id}"]'


def tile(device_id, n, what="relay"):
    return f'{card(device_id)} .tile[data-{what}="{n}"]'


class PanelTest(rig.PageTest):
    @classmethod
    def setUpClass(cls):
        def driver():
            cls.rig.wait_online([d["id"] for d in DEVICES])
            browser = rig.browser()
            browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ALERT_HOOK})
            cls.open(browser)
            return browser
        cls.start(lambda: rig.Rig(DEVICES), driver)

    @classmethod
    def open(cls, driver):
        driver.get(cls.rig.url)
        cls.wait_live(driver)
        WebDriverWait(driver, rig.WAIT_S).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, ".card")) == len(DEVICES))

    @staticmethod
    def wait_live(driver):
        WebDriverWait(driver, rig.WAIT_S, poll_frequency=0.05).until(
            lambda d: d.find_element(By.ID, "link").get_attribute("data-state") == "live")

    def shown(self, selector, driver=None):
        """(data-state, pending) of a tile."""
        e = self.el(selector, driver)
        return e.get_attribute("data-state"), e.get_attribute("data-pending") == "true"

    def record(self, selector, name, driver=None):
        (driver or self.driver).execute_script(RECORDER, selector, name)

    def records(self, name, driver=None):
        return (driver or self.driver).execute_script("return window.__records[arguments[0]]", name)

    def control_places(self, device_id):
        """Where each control of a card is on the page: {label: [x, y]}."""
        return self.driver.execute_script("""
            return Object.fromEntries([...document.querySelectorAll(arguments[0] + ' .controls button')]
              .map((b, i) => { const r = b.getBoundingClientRect(); return [String(i), [r.x, r.y]]; }));""",
                                          card(device_id))

    def test_cards_show_what_the_devices_reported(self):
        board = self.el(card("workshop"))
        self.assertEqual(board.get_attribute("data-online"), "true")
        self.assertEqual(self.el(card("workshop") + " .card-name").text, "Workshop")
        self.wait(lambda d: "230 V" in self.el(card("workshop") + " .card-meta", d).text, "the voltage")
        tiles = board.find_elements(By.CSS_SELECTOR, ".tile[data-relay]")
        reported = self.rig.device("workshop")["relays"]
        self.assertEqual(len(reported), 12)
        self.assertTrue(reported[0])
        self.assertEqual([t.get_attribute("data-state") for t in tiles],
                         ["on" if r else "off" for r in reported])
        self.assertEqual(tiles[0].get_attribute("aria-pressed"), "true")
        # Relay names from the config; an empty one keeps the default.
        names = [t.find_element(By.CSS_SELECTOR, ".tile-name").text for t in tiles[:5]]
        self.assertEqual(names, ["Pump", "Light", "Relay 3", "Gate", "Relay 5"])

        module = self.el(card("io"))
        self.assertEqual(module.get_attribute("data-kind"), "module")
        outputs = module.find_elements(By.CSS_SELECTOR, ".tile[data-output]")
        self.assertEqual([t.get_attribute("data-state") for t in outputs], ["off"] * 5)
        self.assertEqual(outputs[0].find_element(By.CSS_SELECTOR, ".tile-name").text, "Valve")
        lamps = module.find_elements(By.CSS_SELECTOR, ".lamp")
        self.assertEqual([lamp.get_attribute("data-state") for lamp in lamps], ["off", "on"])
        self.driver.save_screenshot(os.path.join(self.rig.out_dir, "panel-desktop.png"))

    def test_click_waits_for_the_board_then_shows_its_state(self):
        selector = tile("slow", 5)
        sim = self.rig.sims["slow"]
        self.assertEqual(self.shown(selector), ("off", False))
        since = len(sim.frames())
        self.record(selector, "slow5")
        self.el(selector).click()
        # The board has the switch command but has not answered: still off, and waiting.
        rig.wait_until(lambda: sim.switch_frames(since), what="the switch command at the board")
        self.assertEqual(self.shown(selector), ("off", True))
        self.wait(lambda d: self.shown(selector, d) == ("on", False), "relay 5 confirmed on")
        self.assertEqual(sim.switch_frames(since), ["03 05"], "one toggle of relay 5, nothing else")
        self.assertEqual(self.el(selector).get_attribute("aria-pressed"), "true")
        states = [r["state"] for r in self.records("slow5")]
        self.assertEqual(states[0], "off")
        self.assertTrue(self.records("slow5")[1]["pending"], "the first change is the wait")
        self.assertNotIn("off", states[states.index("on"):], "no flicker back")
        self.assertFalse(self.el(card("slow") + " .reason").is_displayed())

    def test_refused_command_leaves_the_reported_state_and_says_why(self):
        selector = tile("stubborn", 3)
        sim = self.rig.sims["stubborn"]
        since = len(sim.frames())
        self.record(selector, "stubborn3")
        places = self.control_places("stubborn")
        self.el(selector).click()
        self.wait(lambda d: self.el(card("stubborn") + " .reason", d).is_displayed(), "the reason")
        self.assertEqual(self.control_places("stubborn"), places, "the reason moved no control")
        self.assertEqual(self.shown(selector), ("off", False))
        self.assertEqual(self.el(selector).get_attribute("aria-pressed"), "false")
        reason = self.el(card("stubborn") + " .reason-text").text
        self.assertIn("Relay 3", reason)
        self.assertIn("another state", reason)
        self.assertNotIn("on", [r["state"] for r in self.records("stubborn3")], "never shown as on")
        self.assertEqual(sim.switch_frames(since), ["03 03"], "toggled once, never again")
        # The reason goes when dismissed, by its button or by Escape from the card.
        self.el(card("stubborn") + " .dismiss").click()
        self.wait(lambda d: not self.el(card("stubborn") + " .reason", d).is_displayed(), "the reason to go")
        self.el(selector).click()
        self.wait(lambda d: self.el(card("stubborn") + " .reason", d).is_displayed(), "the reason again")
        self.keys(Keys.ESCAPE)
        self.wait(lambda d: not self.el(card("stubborn") + " .reason", d).is_displayed(), "the reason to go")
        self.assertEqual(rig.AxTree(self.driver).focused(), ("button", "Stubborn, Relay 3, off"))

    def test_change_reaches_a_second_browser_within_a_second(self):
        selector = tile("workshop", 7)
        other = rig.browser()
        try:
            self.open(other)
            other.execute_script("window.__notReloaded = true;")
            self.assertEqual(self.shown(selector, other), ("off", False))
            self.record(selector, "seen", other)
            self.record(selector, "clicked")
            self.el(selector).click()
            self.wait(lambda d: self.shown(selector, d)[0] == "on", "relay 7 on in the second browser", other)
            self.wait(lambda d: self.shown(selector, d) == ("on", False), "relay 7 confirmed on")
            first_on = lambda records: next(r["t"] for r in records if r["state"] == "on")  # noqa: E731
            delay_ms = first_on(self.records("seen", other)) - first_on(self.records("clicked"))
            self.assertLess(delay_ms, 1000, "pushed to the second browser within a second")
            self.assertTrue(other.execute_script("return window.__notReloaded === true"))
            # A change made by another client of the service (a script) reaches both as well.
            status, _ = self.rig.api("api/devices/workshop/relays/7", {"state": "off"})
            self.assertEqual(status, 200)
            for driver in (self.driver, other):
                self.wait(lambda d: self.shown(selector, d) == ("off", False), "relay 7 off", driver)
        finally:
            other.quit()

    def test_commands_that_switch_much_ask_first(self):
        sim = self.rig.sims["workshop"]
        dialog = self.el("#confirm")
        cases = [  # (control, words in the question)
            # Relay 4 (Gate) is locked: All on and All off leave it, and say so first.
            (card("workshop") + ' [data-action="all-on"]',
             "Every relay of “Workshop” will be switched on except the locked ones, which stay as they are: Gate."),
            (card("workshop") + ' [data-action="all-off"]',
             "Every relay of “Workshop” will be switched off except the locked ones, which stay as they are: Gate."),
            (card("workshop") + ' [data-action="bypass-on"]', "“Workshop” will be set to Bypass"),
            (card("workshop") + ' [data-action="bypass-off"]', "“Workshop” will be set to Normal"),
            (tile("workshop", 2), "“Light” of “Workshop” will be switched on"),
        ]
        since = len(sim.frames())
        for control, question in cases:
            with self.subTest(control=control):
                self.el(control).click()
                self.wait(lambda d: dialog.is_displayed(), "the question")
                self.assertIn(question, self.el("#confirm-text").text)
                self.el("#confirm-cancel").click()
                self.wait(lambda d: not dialog.is_displayed(), "the question to close")
        # Cancelled: a poll later, nothing was switched.
        polls = len(sim.frames())
        rig.wait_until(lambda: len(sim.frames()) > polls, what="another poll of the board")
        self.assertEqual(sim.switch_frames(since), [])
        self.assertEqual(self.shown(tile("workshop", 2)), ("off", False))

        # Confirmed: switched, once.
        self.el(tile("workshop", 2)).click()
        self.wait(lambda d: dialog.is_displayed(), "the question")
        self.el("#confirm-ok").click()
        self.wait(lambda d: self.shown(tile("workshop", 2), d) == ("on", False), "relay 2 on")
        self.assertEqual(sim.switch_frames(since), ["03 02"])

        # Bypass would hand the locked Gate to the board's own inputs: refused, and the page says why.
        self.el(card("workshop") + ' [data-action="bypass-on"]').click()
        self.wait(lambda d: dialog.is_displayed(), "the question")
        self.el("#confirm-ok").click()
        self.wait(lambda d: self.el(card("workshop") + " .reason", d).is_displayed(), "the reason")
        self.assertIn("locked relays", self.el(card("workshop") + " .reason-text").text)
        self.assertEqual(sim.switch_frames(since), ["03 02"])
        self.el(card("workshop") + " .dismiss").click()

        # Bypass: the board tells its mode only when switched; then the other way is offered.
        yard = self.rig.sims["yard"]
        since = len(yard.frames())
        self.el(card("yard") + ' [data-action="bypass-on"]').click()
        self.wait(lambda d: dialog.is_displayed(), "the question")
        self.assertIn("“Yard” will be set to Bypass", self.el("#confirm-text").text)
        self.el("#confirm-ok").click()
        self.wait(lambda d: "Bypass" in self.el(card("yard") + " .meta-mode", d).text, "Bypass shown")
        self.assertEqual(yard.switch_frames(since), ["7c"])
        self.assertFalse(self.el(card("yard") + ' [data-action="bypass-on"]').is_displayed())
        self.assertEqual(self.el(card("yard") + ' [data-action="bypass-off"]').text, "Back to Normal")

    def test_locked_relay_shows_its_state_but_cannot_be_switched(self):
        selector = tile("workshop", 4)
        locked = self.el(selector)
        self.assertEqual(locked.get_attribute("data-state"), "off")
        self.assertFalse(locked.is_enabled())
        self.assertIn("Locked", locked.text)
        sim = self.rig.sims["workshop"]
        since = len(sim.frames())
        self.driver.execute_script("arguments[0].click()", locked)  # past the disabled state
        polls = len(sim.frames())
        rig.wait_until(lambda: len(sim.frames()) > polls, what="another poll of the board")
        self.assertNotIn("03 04", sim.switch_frames(since))
        self.assertFalse(self.el("#confirm").is_displayed())

    def test_module_output_switches_when_the_module_confirms(self):
        selector = tile("io", 2, "output")
        sim = self.rig.sims["io"]
        since = len(sim.frames())
        self.el(selector).click()
        self.wait(lambda d: self.shown(selector, d) == ("on", False), "output 2 on")
        self.assertIn("gpio 6 out 1", sim.frames()[since:])

    def test_dropped_board_greys_its_card_and_keeps_its_last_state(self):
        self.rig.sims["shed"].stop()
        self.wait(lambda d: self.el(card("shed"), d).get_attribute("data-online") == "false", "Shed offline")
        self.assertEqual(self.el(card("shed") + " .status").text, "Offline")
        note = self.el(card("shed") + " .offline-note")
        self.assertTrue(note.is_displayed())
        self.assertIn("last reported state", note.text)
        tiles = self.driver.find_elements(By.CSS_SELECTOR, card("shed") + " .tile")
        self.assertEqual([t.get_attribute("data-state") for t in tiles], ["off", "on", "off", "off"])
        self.assertFalse(any(t.is_enabled() for t in tiles))
        controls = self.el(card("shed") + " .controls")
        self.assertIn("grayscale", controls.value_of_css_property("filter"))
        self.assertRegex(note.text, r"^Offline since \d")
        # On and Off stay readable: the state's text against its tile, nothing faded on top.
        try:
            for scheme in ("light", "dark"):
                self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.wait(lambda d: d.execute_script(
                    "return !document.getAnimations().some(a => a instanceof CSSTransition)"), "colours to settle")
                for n, word in ((1, "Off"), (2, "On")):
                    with self.subTest(scheme=scheme, relay=n):
                        seen = self.driver.execute_script(CONTRAST, tile("shed", n) + " .tile-state")
                        self.assertEqual(seen["text"], word)
                        self.assertGreaterEqual(seen["contrast"], 3.0)
                        self.assertEqual(seen["opacity"], 1)
        finally:
            self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        tree = rig.AxTree(self.driver)
        self.assertIn("Shed, Relay 2, on, offline", tree.named("button"))
        self.assertTrue(any("Shed is offline." in text for text in tree.polite()), tree.polite())

    def test_device_name_is_shown_as_text(self):
        name = self.el(card("xss") + " .card-name")
        self.assertEqual(name.text, XSS_NAME)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main img"), [])
        self.assertEqual(self.driver.execute_script("return window.__alerts"), 0)
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_chinese_texts(self):
        driver = self.driver
        try:
            self.el("#lang").click()
            self.wait(lambda d: d.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-CN",
                      "the page in Chinese")
            self.check_chinese(driver)
            driver.refresh()  # remembered
            self.wait_live(driver)
            self.check_chinese(driver)
            # A browser asking for Chinese gets it without choosing.
            driver.execute_script("localStorage.clear()")
            driver.execute_cdp_cmd("Network.setUserAgentOverride", {
                "userAgent": driver.execute_script("return navigator.userAgent"),
                "acceptLanguage": "zh-CN,zh"})
            driver.refresh()
            self.wait_live(driver)
            self.check_chinese(driver)
        finally:
            driver.execute_cdp_cmd("Network.setUserAgentOverride", {
                "userAgent": driver.execute_script("return navigator.userAgent"),
                "acceptLanguage": "en-US,en"})
            driver.execute_script("localStorage.clear()")
            self.open(driver)
        self.assertEqual(self.el(card("workshop") + " .card-kind").text, "Relay board")

    def check_chinese(self, driver):
        texts = {
            "#link-text": "实时",
            "#lang": "English",
            card("workshop") + " .card-kind": "继电器板",
            card("workshop") + " .status": "在线",
            card("workshop") + ' [data-action="all-on"]': "全部打开",
            card("workshop") + ' [data-action="all-off"]': "全部关闭",
            tile("workshop", 3) + " .tile-name": "继电器 3",
            tile("workshop", 3) + " .tile-state": "关",
            tile("workshop", 4) + " .tile-note": "已锁定",
            card("io") + " .card-kind": "Wi-Fi IO 模块",
            tile("io", 3, "output") + " .tile-name": "输出 3",
        }
        for selector, text in texts.items():
            with self.subTest(selector=selector):
                self.wait(lambda d: self.el(selector, d).text == text, f"{selector} to read {text}", driver)

    def test_phone_screen(self):
        driver = self.driver
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True})
        try:
            self.open(driver)
            layout = driver.execute_script("""
                const root = document.documentElement;
                const cards = [...document.querySelectorAll('.card')].map(c => c.getBoundingClientRect());
                const small = [...document.querySelectorAll('button')]
                  .filter(b => b.offsetParent !== null)
                  .map(b => [b.getBoundingClientRect(), b.textContent.trim()])
                  .filter(([r]) => r.width < 44 || r.height < 44).map(([r, t]) => t);
                return {viewport: root.clientWidth, scroll: root.scrollWidth,
                        lefts: [...new Set(cards.map(r => Math.round(r.left)))],
                        widest: Math.max(...cards.map(r => r.right)), small};""")
            self.assertEqual(layout["viewport"], 390)
            self.assertLessEqual(layout["scroll"], layout["viewport"], "no sideways scrolling")
            self.assertEqual(len(layout["lefts"]), 1, "one column")
            self.assertLessEqual(layout["widest"], 390)
            self.assertEqual(layout["small"], [], "touch targets at least 44 px")
            # A long name takes two lines, whole, rather than one cut short.
            name = driver.execute_script("""
                const n = document.querySelector(arguments[0]);
                return {lines: Math.round(n.clientHeight / parseFloat(getComputedStyle(n).lineHeight)),
                        cut: n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1};""",
                                         tile("workshop", 6) + " .tile-name")
            self.assertEqual(name, {"lines": 2, "cut": False})
            driver.save_screenshot(os.path.join(self.rig.out_dir, "panel-phone.png"))
        finally:
            driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": False})
            driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            self.open(driver)

    def test_installable_app(self):
        # Chromium would offer to install the panel: the manifest, its icons, a secure origin.
        self.assertEqual(self.driver.execute_cdp_cmd("Page.getInstallabilityErrors", {}),
                         {"installabilityErrors": []})
        manifest = self.driver.execute_cdp_cmd("Page.getAppManifest", {})
        self.assertEqual(manifest.get("errors"), [])
        self.assertTrue(manifest["url"].endswith("/manifest.webmanifest"))
        cases = [("manifest.webmanifest", "application/manifest+json"), ("icon-192.png", "image/png"),
                 ("icon-512.png", "image/png"), ("apple-touch-icon.png", "image/png"),
                 ("favicon.ico", "image/x-icon")]
        for path, content_type in cases:
            with self.subTest(path=path):
                status, _, headers = self.rig.request("GET", path)
                self.assertEqual((status, headers["Content-Type"]), (200, content_type))
        # Nothing of it was refused by the service's Content-Security-Policy.
        refused = [e["message"] for e in self.driver.get_log("browser") if "Content Security Policy" in e["message"]]
        self.assertEqual(refused, [])

    def test_accessible_names_at_desktop_and_phone_size(self):
        driver = self.driver
        for width, height in ((1280, 800), (390, 844)):
            with self.subTest(size=f"{width}x{height}"):
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                       {"width": width, "height": height, "deviceScaleFactor": 1,
                                        "mobile": width < 500})
                try:
                    tree = rig.AxTree(driver)
                    regions = tree.named("region")
                    for name in ("Workshop", "Slow", "Stubborn", "Shed", XSS_NAME, "IO-Lab"):
                        self.assertIn(name, regions)
                    buttons = tree.named("button")
                    for name in ("Workshop, Pump, on", "Workshop, Gate, off, locked", "Workshop, Relay 3, off",
                                 "IO-Lab, Valve, off", "Slow, Relay 8, off"):
                        self.assertIn(name, buttons)
                    self.assertIn("Devices", tree.named("heading"))
                finally:
                    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def keys(self, *keys):
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.driver).send_keys(*keys).perform()

    def test_keyboard_only_switching_keeps_focus(self):
        for width, height in ((1280, 800), (390, 844)):
            with self.subTest(size=f"{width}x{height}"):
                self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                            {"width": width, "height": height, "deviceScaleFactor": 1,
                                             "mobile": width < 500})
                try:
                    self.switch_by_keyboard()
                finally:
                    self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

    def switch_by_keyboard(self):
        """Relays 10 and 11 of Workshop by Space and Enter (each the other way than it was), and
        the question for All off put away by Escape."""
        sim = self.rig.sims["workshop"]
        since = len(sim.frames())
        word = {"on": "off", "off": "on"}
        was = {n: self.shown(tile("workshop", n))[0] for n in (10, 11)}
        self.driver.execute_script("document.querySelector(arguments[0]).focus()", tile("workshop", 10))
        self.assertEqual(rig.AxTree(self.driver).focused(), ("button", f"Workshop, Relay 10, {was[10]}"))
        # Space switches; focus stays on the tile while it waits and after, and the result is said.
        self.keys(Keys.SPACE)
        self.wait(lambda d: self.shown(tile("workshop", 10), d) == (word[was[10]], False), "relay 10 switched")
        tree = rig.AxTree(self.driver)
        self.assertEqual(tree.focused(), ("button", f"Workshop, Relay 10, {word[was[10]]}"))
        said = f"Workshop, Relay 10: {word[was[10]].capitalize()}."
        self.assertTrue(any(said in text for text in tree.polite()), tree.polite())
        # Tab to the next tile, Enter switches it.
        self.keys(Keys.TAB)
        self.assertEqual(rig.AxTree(self.driver).focused(), ("button", f"Workshop, Relay 11, {was[11]}"))
        self.keys(Keys.ENTER)
        self.wait(lambda d: self.shown(tile("workshop", 11), d) == (word[was[11]], False), "relay 11 switched")
        self.assertEqual(rig.AxTree(self.driver).focused(), ("button", f"Workshop, Relay 11, {word[was[11]]}"))
        self.assertEqual(sim.switch_frames(since), ["03 0a", "03 0b"])
        # A question: Escape cancels it and focus is back on the control that asked.
        dialog = self.el("#confirm")
        self.driver.execute_script("document.querySelector(arguments[0]).focus()",
                                   card("workshop") + ' [data-action="all-off"]')
        self.keys(Keys.ENTER)
        self.wait(lambda d: dialog.is_displayed(), "the question")
        self.assertEqual(rig.AxTree(self.driver).focused(), ("button", "Cancel"))
        self.keys(Keys.ESCAPE)
        self.wait(lambda d: not dialog.is_displayed(), "the question to close")
        self.assertEqual(rig.AxTree(self.driver).focused(), ("button", "All off"))
        self.assertEqual(sim.switch_frames(since), ["03 0a", "03 0b"])

    def fold_state(self, driver=None):
        """(aria-expanded as the accessibility tree has it, the card's body shown) of Yard."""
        tree = rig.AxTree(driver or self.driver)
        button = next(n for n in tree.nodes if tree.role(n) == "button" and tree.name(n) == "Yard")
        return tree.prop(button, "expanded"), self.el(card("yard") + " .card-body", driver).is_displayed()

    def test_card_folds_by_keyboard_and_stays_folded_in_this_browser_only(self):
        fold = card("yard") + " .card-fold"
        try:
            self.assertEqual(self.fold_state(), (True, True))
            self.driver.execute_script("document.querySelector(arguments[0]).focus()", fold)
            self.assertEqual(rig.AxTree(self.driver).focused(), ("button", "Yard"))
            self.keys(Keys.ENTER)
            self.wait(lambda d: self.fold_state(d) == (False, False), "Yard folded")
            # Still a region named by its device, with its status and how many relays are on;
            # focus stays on the control.
            self.assertIn("Yard", rig.AxTree(self.driver).named("region"))
            self.assertRegex(self.el(card("yard") + " .card-kind").text, r"^Relay board · \d of 4 on$")
            self.assertTrue(self.el(card("yard") + " .status").is_displayed())
            self.assertEqual(rig.AxTree(self.driver).focused(), ("button", "Yard"))
            # Kept by this browser across a reload; another browser shows the card open.
            self.open(self.driver)
            self.assertEqual(self.fold_state(), (False, False))
            other = rig.browser()
            try:
                self.open(other)
                self.assertEqual(self.fold_state(other), (True, True))
            finally:
                other.quit()
            self.driver.execute_script("document.querySelector(arguments[0]).focus()", fold)
            self.keys(Keys.SPACE)
            self.wait(lambda d: self.fold_state(d) == (True, True), "Yard open again")
            self.assertEqual(rig.AxTree(self.driver).focused(), ("button", "Yard"))
        finally:
            self.driver.execute_script("localStorage.removeItem('quessa.foldedCards')")
            self.open(self.driver)

    def test_refusals_say_which_kind(self):
        # The sentence for each answer, from the page's own code in this browser.
        cases = [  # (status, code, service's sentence, words shown)
            (409, "replaced", "Replaced.", "Relay 2: replaced by a newer command"),
            (409, "not_confirmed", "Not confirmed.", "Relay 2: the device reported another state"),
            (409, None, "Not confirmed.", "Relay 2: the device reported another state"),
            (504, "timeout", "No answer.", "Relay 2: the device did not answer in time"),
            (423, "locked", "Locked.", "Relay 2 is locked"),
            (409, "something_new", "The board is busy.", "Relay 2: The board is busy."),
            (0, None, None, "Relay 2: the service did not answer"),
        ]
        shown = self.driver.execute_async_script("""
            const [cases, done] = arguments;
            import('./cards.js').then((m) => done(cases.map(([status, code, error]) =>
              m.reasonText({id: 'x', relays: [false, false]}, {status, code, error, what: {kind: 'relay', n: 2}}))));
            """, [list(c[:3]) for c in cases])
        for (status, code, _, words), text in zip(cases, shown):
            with self.subTest(code=code, status=status):
                self.assertIn(words, text)

    def test_reconnects_when_the_service_comes_back(self):
        self.driver.execute_script("window.__notReloaded = true;")
        self.rig.stop_bridge()
        self.wait(lambda d: self.el("#link", d).get_attribute("data-state") in ("down", "connecting"),
                  "the page to see the service gone")
        self.wait(lambda d: self.el("#stale", d).is_displayed(), "the out-of-date note")
        self.assertFalse(self.el(tile("workshop", 9)).is_enabled(), "no switching while not live")
        self.rig.start_bridge()
        self.wait_live(self.driver)
        self.assertFalse(self.el("#stale").is_displayed())
        self.wait(lambda d: self.el(tile("workshop", 9), d).is_enabled(), "relay 9 usable again")
        self.assertTrue(self.driver.execute_script("return window.__notReloaded === true"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
