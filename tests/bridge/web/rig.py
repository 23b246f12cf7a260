"""The web panel's test rig: simulated boards and modules (quessa-sim, one process per device,
each on its own loopback address), the real quessa-bridge with MQTT off and the panel on a free
loopback port (open, or with users and TLS), and headless Chromium driven by Selenium.
Everything stays on 127.0.0.0/8."""

import base64
import hashlib
import http.client
import json
import os
import re
import ssl
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests

# Generous limits: the machine may be busy with builds.
WAIT_S = 15.0


def skip_without_browser():
    """Ends the test run as skipped, with one line saying why, where the browser is missing."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if missing:
        print("SKIP: the browser tests need " + ", ".join(missing) +
              " (bash scripts/install-deps.sh installs them)")
        sys.exit(SKIP)


def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{variable} must name the built program (CTest sets it)")
    return path


def wait_until(condition, timeout=WAIT_S, what="the condition"):
    """Checks condition() until it is true, at most `timeout` seconds; returns its value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.02)


def free_port(address="127.0.0.1", kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


# A frame the simulator logs: "board Lab1 127.0.0.2  tcp <- 03 05", "module IO1 ...  tcp <- "GPIO 6 OUT 1"".
FRAME_IN = re.compile(r"\btcp <- (.+)$")
# Board commands that switch something: 03 NN (relay), 04, 05 (all), 7C (Bypass).
SWITCH_CODES = ("03", "04", "05", "7c")


class Sim:
    """One simulated device in a quessa-sim process of its own, so it can be dropped alone.
    Every line it prints is kept; frames() lists the frames it received, in order."""

    def __init__(self, sim_path, kind, address, settings, log_dir, port=None, search_port=None):
        """search_port: the device answers searches there (else it answers none)."""
        self.kind = kind
        self.address = address
        self.port = port or free_port(address)
        self.lines = []
        self._lock = threading.Lock()
        found = f"discovery-port={search_port}" if search_port else "no-discovery"
        options = f"address={address},tcp-port={self.port},{found}"
        if settings:
            options += "," + settings
        self._log = open(os.path.join(log_dir, f"sim-{address}.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(
            [sim_path, f"--{kind}", options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, encoding="utf-8", errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            self._log.write(line + "\n")
            self._log.flush()
            with self._lock:
                self.lines.append(line)

    def frames(self):
        with self._lock:
            lines = list(self.lines)
        return [m.group(1).strip().strip('"').lower() for m in map(FRAME_IN.search, lines) if m]

    def switch_frames(self, since=0):
        """The switching frames among those received from frame number `since` on."""
        return [f for f in self.frames()[since:] if f.split(" ")[0] in SWITCH_CODES]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=WAIT_S)
        self._log.close()


class Rig:
    """quessa-sim devices and quessa-bridge serving the panel. devices: a list of dicts with
    kind ("board"/"module"), id, settings (quessa-sim's) and config (extra lines of the
    device's section in bridge.conf); or with "found": True, a board with no section that the
    service's search finds (its ID is then the service's, from its address: found_id())."""

    def __init__(self, devices, poll_ms=500, command_timeout_ms=2000, users=(), tls=False):
        """users: (name, role, password) each, added with quessa-bridge --add-user before the
        start; tls: the service makes its own certificate (tls = auto) in a state folder of
        the rig's, and every request of the rig checks it is that certificate."""
        self.bridge_path = program("QUESSA_BRIDGE")
        self.sim_path = program("QUESSA_SIM")
        self.work = tempfile.mkdtemp(prefix="quessa-web-")
        self.out_dir = os.environ.get("QUESSA_WEB_OUT", self.work)
        os.makedirs(self.out_dir, exist_ok=True)
        self.sims = {}
        self.bridge = None
        self.port = None
        self._poll_ms = poll_ms
        self._command_timeout_ms = command_timeout_ms
        self._devices = devices
        self.users = list(users)
        self.tls = tls
        self.users_file = os.path.join(self.work, "users")
        self.certificate_pem = None  # the service's certificate, once it served it
        self.client = None  # how api() asks once the service has logins
        # Addresses of their own, so tests running beside these in the same namespace keep theirs.
        base = 100 + os.getpid() % 100
        # Found boards answer the search on a port of the rig's and share one TCP port, as the
        # service connects to every found board on the same port.
        self._search_port = free_port(kind=socket.SOCK_DGRAM)
        self._found_port = None
        try:
            for i, device in enumerate(devices):
                address = f"127.{base}.{7 + i // 200}.{2 + i % 200}"
                found = device.get("found", False)
                if found and self._found_port is None:
                    self._found_port = free_port(address)
                self.sims[device["id"]] = Sim(self.sim_path, device["kind"], address,
                                              device.get("settings", ""), self.work,
                                              port=self._found_port if found else None,
                                              search_port=self._search_port if found else None)
            # The service searches once as it starts: a found board must answer by then.
            for device in devices:
                if device.get("found"):
                    sim = self.sims[device["id"]]
                    wait_until(lambda: any(" search " in line for line in sim.lines),
                               what=f"{device['id']} to answer searches")
            for name, role, password in self.users:
                self.add_user(name, role, password)
            self.start_bridge()
            if self.users:
                self.client = self.login(*next((n, p) for n, r, p in self.users if r == "operator"))
        except BaseException:
            self.close()
            raise

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}/"

    def add_user(self, name, role, password):
        """quessa-bridge --add-user, the password on standard input as a script gives it."""
        done = subprocess.run([self.bridge_path, "--add-user", name, "--role", role,
                               "--users", self.users_file], input=password + "\n", text=True,
                              capture_output=True, timeout=WAIT_S)
        if done.returncode != 0:
            raise AssertionError(f"--add-user {name} failed: {done.stderr.strip()}")

    def found_id(self, device_id):
        """The ID the service gives the found board the rig calls device_id."""
        return self.sims[device_id].address.replace(".", "_")

    def _config(self):
        found = [self.sims[d["id"]].address for d in self._devices if d.get("found")]
        # The search goes to the found boards' addresses only, at the start and every few
        # seconds (a reply that came too late for one search is taken by the next).
        search = [f"search_interval = {5 if found else 0}"]
        if found:
            search += [f"search_to = {', '.join(found)}", f"search_port = {self._search_port}",
                       f"board_port = {self._found_port}",
                       f"module_search_port = {free_port(kind=socket.SOCK_DGRAM)}"]
        lines = ["[mqtt]", "host =", "[bridge]", *search,
                 f"poll_interval = {self._poll_ms}", f"command_timeout = {self._command_timeout_ms}",
                 "[web]", f"listen = 127.0.0.1:{self.port}"]
        # A users file of the rig's, empty (the panel open on loopback) unless users were added.
        lines += [f"users = {self.users_file}", f"tls = {'auto' if self.tls else 'off'}"]
        for device in self._devices:
            if device.get("found"):
                continue
            sim = self.sims[device["id"]]
            lines += [f"[{device['kind']}:{device['id']}]", f"address = {sim.address}",
                      f"port = {sim.port}"]
            lines += device.get("config", [])
        return "\n".join(lines) + "\n"

    def start_bridge(self):
        """Starts quessa-bridge (on the same port as before, after a restart) and waits until
        the panel answers."""
        if self.port is None:
            self.port = free_port()
        config = os.path.join(self.work, "bridge.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(self._config())
        self._bridge_log = open(os.path.join(self.out_dir, "bridge.log"), "a", encoding="utf-8")
        environment = dict(os.environ, STATE_DIRECTORY=os.path.join(self.work, "state"))
        self.bridge = subprocess.Popen([self.bridge_path, "--config", config],
                                       stdout=self._bridge_log, stderr=subprocess.STDOUT,
                                       env=environment)

        def listening():
            if self.bridge.poll() is not None:
                raise AssertionError(f"quessa-bridge ended with {self.bridge.returncode}; "
                                     f"see {self._bridge_log.name}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                return False
        wait_until(listening, what="quessa-bridge to listen")
        if self.tls:
            self._trust_certificate()

    def _trust_certificate(self):
        """Takes the certificate the service serves as the one to trust, once its SHA-256
        fingerprint is the one the service printed at start (what a person compares)."""
        pem = ssl.get_server_certificate(("127.0.0.1", self.port), timeout=WAIT_S)
        digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()

        def printed():
            with open(self._bridge_log.name, encoding="utf-8", errors="replace") as f:
                text = re.sub(r"[^0-9a-f]", "", f.read().lower())
            return digest in text
        wait_until(printed, what="the certificate's fingerprint in the service's output")
        self.certificate_pem = pem

    def spki_hash(self):
        """base64 SHA-256 of the certificate's public key: what Chromium is told to trust."""
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        key = x509.load_pem_x509_certificate(self.certificate_pem.encode()).public_key()
        spki = key.public_bytes(serialization.Encoding.DER,
                                serialization.PublicFormat.SubjectPublicKeyInfo)
        return base64.b64encode(hashlib.sha256(spki).digest()).decode()

    def ssl_context(self):
        """Trusts the service's own certificate and nothing else (its names aside: the test
        reaches it by address)."""
        context = ssl.create_default_context(cadata=self.certificate_pem)
        context.check_hostname = False
        return context

    def request(self, method, path, body=None, headers=None):
        """One request; returns (status, decoded JSON or None, headers)."""
        if self.tls:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=WAIT_S,
                                                     context=self.ssl_context())
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        try:
            data = None if body is None else json.dumps(body).encode()
            sent = {"Content-Type": "application/json"} if data is not None else {}
            sent.update(headers or {})
            connection.request(method, "/" + path.lstrip("/"), body=data, headers=sent)
            response = connection.getresponse()
            raw = response.read()
            try:
                decoded = json.loads(raw) if raw else None
            except ValueError:
                decoded = None
            return response.status, decoded, response.headers
        finally:
            connection.close()

    def login(self, user, password):
        """A Client signed in as user; raises when the service refuses."""
        status, body, headers = self.request("POST", "api/login", {"user": user, "password": password})
        if status != 200:
            raise AssertionError(f"login as {user}: {status} {body}")
        cookie = headers.get("Set-Cookie", "").split(";")[0]
        return Client(self, cookie, body["csrf"])

    def stop_bridge(self):
        if self.bridge and self.bridge.poll() is None:
            self.bridge.send_signal(signal.SIGTERM)
            try:
                self.bridge.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.bridge.kill()
                self.bridge.wait()
        if self.bridge:
            self._bridge_log.close()
        self.bridge = None

    def api(self, path, body=None):
        """GET (or POST body as JSON) on the service; returns (status, decoded JSON). Signed
        in as the first operator where the service has logins."""
        if self.client:
            return self.client.api(path, body)
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path.lstrip("/"), data=data,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=WAIT_S) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def device(self, device_id):
        return self.api(f"api/devices/{device_id}")[1]

    def wait_online(self, ids, online=True):
        wait_until(lambda: all(self.device(i).get("online") is online for i in ids),
                   what=f"{', '.join(ids)} to be {'online' if online else 'offline'}")

    def close(self):
        self.stop_bridge()
        for sim in self.sims.values():
            sim.stop()
        shutil.rmtree(self.work, ignore_errors=True)


class Client:
    """A signed-in session of the rig's: the cookie and the CSRF token the service gave."""

    def __init__(self, rig, cookie, csrf):
        self.rig = rig
        self.cookie = cookie
        self.csrf = csrf

    def api(self, path, body=None):
        headers = {"Cookie": self.cookie}
        if body is not None:
            headers["X-CSRF-Token"] = self.csrf
        status, decoded, _ = self.rig.request("GET" if body is None else "POST", path, body, headers)
        return status, decoded


def browser(width=1280, height=900, language="en-US", trusted_spki=None):
    """Headless Chromium with its own profile. trusted_spki: the base64 SHA-256 of the one
    public key whose certificate it accepts although no authority signed it. The caller quits it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", f"--window-size={width},{height}"):
        options.add_argument(argument)
    if trusted_spki:
        options.add_argument(f"--ignore-certificate-errors-spki-list={trusted_spki}")
    options.add_experimental_option("prefs", {"intl.accept_languages": language})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class PageTest(unittest.TestCase):
    """One rig and one browser for a whole file: setUpClass sets cls.rig and cls.driver (through
    start()); their end, waiting and finding are shared."""

    @classmethod
    def start(cls, make_rig, make_driver):
        cls.rig = make_rig()
        try:
            cls.driver = make_driver()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        cls.rig.close()

    def wait(self, condition, what, driver=None):
        from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            # An element drawn anew between finding and reading it is looked up again.
            return WebDriverWait(driver or self.driver, WAIT_S, poll_frequency=0.02,
                                 ignored_exceptions=(NoSuchElementException,
                                                     StaleElementReferenceException)).until(
                lambda d: condition(d))
        except Exception as e:
            raise AssertionError(f"timed out waiting for {what}") from e

    def act(self, selector, action, what, driver=None):
        """action(element) on the element selector finds once it is shown and enabled; looked
        up again when the page drew it anew meanwhile (an element replaced between finding and
        using it is refused by the browser, and the action did nothing)."""
        def done(d):
            element = self.el(selector, d)
            if not (element.is_displayed() and element.is_enabled()):
                return False
            action(element)
            return True
        self.wait(done, what, driver)

    def text(self, selector, driver=None):
        """The text of the element selector finds, None when there is none."""
        return (driver or self.driver).execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)

    def group_items(self, driver, name):
        """The items of the group called name, in the order shown, or None when not shown."""
        return driver.execute_script("""
            const g = [...document.querySelectorAll('#groups-list .group')]
              .find((s) => s.getAttribute('aria-label') === arguments[0]);
            return g ? [...g.querySelectorAll('.tile')].map((t) => t.dataset.item) : null;""", name)

    def el(self, selector, driver=None):
        from selenium.webdriver.common.by import By
        return (driver or self.driver).find_element(By.CSS_SELECTOR, selector)


class AxTree:
    """Chromium's accessibility tree of the page as a screen reader gets it (the DevTools
    protocol's Accessibility.getFullAXTree), read fresh on each call."""

    def __init__(self, driver):
        driver.execute_cdp_cmd("Accessibility.enable", {})
        nodes = driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        self.nodes = [n for n in nodes if not n.get("ignored")]
        self._by_id = {n["nodeId"]: n for n in nodes}

    @staticmethod
    def role(node):
        return node.get("role", {}).get("value")

    @staticmethod
    def name(node):
        return node.get("name", {}).get("value", "")

    @staticmethod
    def prop(node, name):
        for p in node.get("properties", []):
            if p["name"] == name:
                return p["value"].get("value")
        return None

    def named(self, role):
        """The names of every node with this role, in the page's order."""
        return [self.name(n) for n in self.nodes if self.role(n) == role]

    def focused(self):
        """(role, name) of the focused node, or None."""
        for n in self.nodes:
            if self.prop(n, "focused") and self.role(n) not in ("RootWebArea", "WebArea"):
                return self.role(n), self.name(n)
        return None

    def text(self, node):
        """The text a node holds, its descendants' static texts joined."""
        parts = []
        for child in node.get("childIds", []):
            c = self._by_id.get(child)
            if not c:
                continue
            if self.role(c) == "StaticText":
                parts.append(self.name(c))
            else:
                parts.append(self.text(c))
        return "".join(parts)

    def within(self, node):
        """Every node below node that is not ignored, in the page's order."""
        found = []
        for child in node.get("childIds", []):
            c = self._by_id.get(child)
            if not c:
                continue
            if not c.get("ignored"):
                found.append(c)
            found += self.within(c)
        return found

    def region(self, name):
        """The region (a labelled section) called name."""
        return next(n for n in self.nodes if self.role(n) == "region" and self.name(n) == name)

    def polite(self):
        """The texts of the polite live regions."""
        return [self.text(n) for n in self.nodes if self.prop(n, "live") == "polite"]
