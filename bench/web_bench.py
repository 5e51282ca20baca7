#!/usr/bin/env python3
"""Figures of the web page, measured in headless Chromium: the file's size, the
time from navigation to the title card on the canvas, and the page's CPU time
while the show pauses and waits. Prints figures; never fails on a goal."""

import gzip
import statistics
import sys
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

PAGE = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "build/web/zepmorl.html").resolve()
LOADS = 5


def browser():
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--window-size=1024,800", "--mute-audio"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def state(driver):
    return driver.execute_script("return zepmorlPage.state")


def wait_until(driver, field, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = state(driver)[field]
        if value is not None:
            return value
        time.sleep(0.005)
    raise RuntimeError(f"the page never set {field}")


def task_seconds(driver):
    """The renderer's main-thread task time and its clock, in seconds."""
    metrics = {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}
    return metrics["TaskDuration"], metrics["Timestamp"]


def cpu_share(driver, seconds):
    """The page's main-thread busy share over a stretch in which nothing asks it for anything."""
    busy0, at0 = task_seconds(driver)
    time.sleep(seconds)
    busy1, at1 = task_seconds(driver)
    return (busy1 - busy0) / (at1 - at0)


def main():
    if not PAGE.exists():
        print(f"web_bench: {PAGE} is missing: run ./scripts/web", file=sys.stderr)
        return 2
    data = PAGE.read_bytes()
    size, packed = len(data), len(gzip.compress(data, 9))

    driver = browser()
    try:
        ready, card, pause = [], [], []
        for _ in range(LOADS):
            driver.get(PAGE.as_uri())
            driver.execute_cdp_cmd("Performance.enable", {})
            ready.append(wait_until(driver, "readyAt"))
            ActionChains(driver).send_keys(" ").perform()
            first = wait_until(driver, "firstFrameAt")
            card.append(first - state(driver)["startedAt"])
            time.sleep(0.2)
            pause.append(cpu_share(driver, 1.2))  # inside the title card's 1.8 s
        to_card = [r + c for r, c in zip(ready, card)]

        # One show played through: a prompt, the scripted connection, the closing's wait.
        time.sleep(2.6)  # the start-up log, to the first prompt
        prompt_share = cpu_share(driver, 2.0)
        ActionChains(driver).send_keys("pa3xyz" + Keys.ENTER + "Jan" + Keys.ENTER).perform()
        time.sleep(4.0)  # the terminal screen and the first letters of the connect command
        connection_share = cpu_share(driver, 10.0)
        time.sleep(5.0)  # the rest of the scripted connection
        closing_share = cpu_share(driver, 3.0)
        in_closing = state(driver)["phase"] == "playing"
        ActionChains(driver).send_keys(" ").perform()
        time.sleep(0.3)
        in_closing = in_closing and state(driver)["phase"] == "over"
        version = driver.capabilities.get("browserVersion", "?")
    finally:
        driver.quit()

    def ms(values):
        return f"{statistics.median(values):7.1f} ms median, {max(values):7.1f} ms worst"

    print(f"WEB PAGE (headless Chromium {version}, {LOADS} loads from file://)")
    print(f"  file                                   {size} B, {packed} B gzipped")
    print(f"  navigation -> runtime ready            {ms(ready)}")
    print(f"  start key -> title card on canvas      {ms(card)}")
    print(f"  navigation -> title card (both)        {ms(to_card)}")
    print(f"  CPU / wall, title card's pause         {statistics.median(pause) * 100:.3f} % median, {max(pause) * 100:.3f} % worst")
    print(f"    per load                             " + ", ".join(f"{p * 100:.3f} %" for p in pause))
    print(f"  CPU / wall, at the callsign prompt     {prompt_share * 100:.3f} %  (cursor blink)")
    print(f"  CPU / wall, scripted connection, 10 s  {connection_share * 100:.3f} %  (pauses with text blink)")
    closing = f"{closing_share * 100:.3f} %" if in_closing else "not measured (the show was not at its closing wait)"
    print(f"  CPU / wall, closing wait               {closing}  (text blink)")
    print()
    goals = [
        ("web: file size", f"{size / 1024:.1f} KiB", "< 300 KB", size < 300_000),
        ("web: file size gzipped", f"{packed / 1024:.1f} KiB", "< 120 KB", packed < 120_000),
        ("web: navigation to title card, worst", f"{max(to_card):.1f} ms", "< 300 ms", max(to_card) < 300),
        ("web: CPU / wall, still pause, median", f"{statistics.median(pause) * 100:.3f} %", "< 1 %",
         statistics.median(pause) < 0.01),
        # The blink's repaints count too: a pause of the connection shows the blinking notice.
        ("web: CPU / wall, pauses with text blink", f"{connection_share * 100:.3f} %", "< 1 %", connection_share < 0.01),
    ]
    print("GOALS (web)")
    print(f"  {'figure':<40} {'measured':<22} {'goal':<13}")
    for figure, measured, goal, met in goals:
        print(f"  {figure:<40} {measured:<22} {goal:<13} {'met' if met else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
