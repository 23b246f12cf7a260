"""Makes the README's pictures of the web panel (tools/bridge/web/panel.png, panel-phone.png
and panel-history.png): the real quessa-bridge and simulated devices on loopback, as the browser tests
run them, in headless Chromium at 1280 x 800 and at a phone's 390 x 844. Not a test; run by hand
inside a network namespace of its own, from the build folder:
  unshare -n bash -c 'ip link set lo up && QUESSA_BRIDGE=bin/quessa-bridge QUESSA_SIM=bin/quessa-sim \\
    /usr/bin/python3 ../tests/bridge/web/screenshots.py'"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "bridge", "web")

DEVICES = [
    {"kind": "board", "id": "pumphouse", "settings": "relays=8,on=1,on=3,voltage=231,voltage-every=300",
     "config": ["name = Pump house", "relay_names = Pump, Pressure pump north, Light, Gate, Frost heater",
                "locked = 4", "confirm = 1"]},
    {"kind": "board", "id": "garden", "settings": "relays=4,on=2",
     "config": ["name = Garden", "relay_names = Sprinklers front, Sprinklers back, Path lights, Fountain"]},
    {"kind": "module", "id": "io", "settings": "input2", "config": ["name = Workshop IO", "output_names = Valve, Fan"]},
    {"kind": "board", "id": "shed", "settings": "relays=4,on=2", "config": ["name = Shed"]},
]


def main():
    rig.skip_without_browser()
    bench = rig.Rig(DEVICES)
    driver = None
    try:
        bench.wait_online([d["id"] for d in DEVICES])
        bench.api("api/devices/garden/bypass", {"state": "on"})  # the mode is shown once known
        # Groups on top, and a relay switched from the panel: "on since … · local".
        bench.api("api/layout", {"favourites": ["pumphouse:relay:1", "garden:relay:3"],
                                 "groups": [{"name": "Garden", "items": ["garden:relay:1", "garden:relay:2",
                                                                         "io:output:1"]}]})
        bench.api("api/devices/pumphouse/relays/2", {"state": "on"})
        bench.sims["shed"].stop()
        bench.wait_online(["shed"], online=False)
        driver = rig.browser(width=1280, height=800)
        for name, metrics in (("panel.png", {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False}),
                              ("panel-phone.png", {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})):
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
            driver.get(bench.url)
            rig.wait_until(lambda: driver.execute_script(
                "return document.getElementById('link').dataset.state === 'live' && "
                "document.querySelectorAll('.card').length === arguments[0]", len(DEVICES)), what="the cards")
            driver.execute_script("document.fonts.ready.then(() => 0)")
            driver.save_screenshot(os.path.join(OUT, name))
            print("wrote", os.path.normpath(os.path.join(OUT, name)))
        # A day of the pump house's history, drawn by the page.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        driver.execute_script("document.getElementById('history-toggle').click()")
        rig.wait_until(lambda: driver.execute_script(
            "return document.querySelector('#history-charts svg.timeline') !== null"), what="the history")
        driver.execute_script("document.getElementById('history').scrollIntoView(); window.scrollBy(0, -70)")
        driver.save_screenshot(os.path.join(OUT, "panel-history.png"))
        print("wrote", os.path.normpath(os.path.join(OUT, "panel-history.png")))
    finally:
        if driver:
            driver.quit()
        bench.close()


if __name__ == "__main__":
    main()
