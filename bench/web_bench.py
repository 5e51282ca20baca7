#!/usr/bin/env python3
"""Figures of the web page, measured in headless Chromium: the file's size, the
time from navigation to the title card on the canvas, and the page's main-thread
time in each kind of wait beside an empty page of the same size in the same
browser. Prints figures; never fails on a goal."""

import gzip
import statistics
import sys
import tempfile
import time
from pathlib import Path

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/web"))
from page_driver import start_browser  # noqa: E402

PAGE = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/web/zepmorl.html").resolve()
LOADS = 5
WIDTH, HEIGHT = 1024, 800
EMPTY_PAGE = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>empty</title></head>' \
             '<body style="margin:0;background:#000"></body></html>'
# Allowed above the empty page, in percentage points of main-thread time over wall time.
MARGIN = 0.1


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
    """The main thread's busy share, in percent, over a stretch in which nothing asks the page for anything."""
    busy0, at0 = task_seconds(driver)
    time.sleep(seconds)
    busy1, at1 = task_seconds(driver)
    return (busy1 - busy0) / (at1 - at0) * 100


def load(driver, uri):
    driver.get(uri)
    driver.execute_cdp_cmd("Performance.enable", {})


def main():
    if not PAGE.exists():
        print(f"web_bench: {PAGE} is missing: run ./scripts/web", file=sys.stderr)
        return 2
    data = PAGE.read_bytes()
    size, packed = len(data), len(gzip.compress(data, 9))

    with tempfile.TemporaryDirectory() as work:
        empty = Path(work) / "empty.html"
        empty.write_text(EMPTY_PAGE)
        driver = start_browser(WIDTH, HEIGHT)
        try:
            ready, card, pause, empty_pause = [], [], [], []
            # Each load of the show beside a load of the empty page, measured as long after it.
            for _ in range(LOADS):
                load(driver, empty.as_uri())
                time.sleep(0.25)
                empty_pause.append(cpu_share(driver, 1.2))
                load(driver, PAGE.as_uri())
                ready.append(wait_until(driver, "readyAt"))
                ActionChains(driver).send_keys(" ").perform()
                first = wait_until(driver, "firstFrameAt")
                card.append(first - state(driver)["startedAt"])
                time.sleep(0.2)
                pause.append(cpu_share(driver, 1.2))  # inside the title card's 1.8 s
            to_card = [r + c for r, c in zip(ready, card)]

            # The empty page settled, over the same stretches as the waits below.
            load(driver, empty.as_uri())
            time.sleep(2.0)
            empty_waits = [cpu_share(driver, seconds) for seconds in (3.0, 10.0, 3.0)]

            # One show played through: a prompt, the scripted connection, the closing's wait.
            load(driver, PAGE.as_uri())
            wait_until(driver, "readyAt")
            ActionChains(driver).send_keys(" ").perform()
            time.sleep(4.4)  # the title card and the start-up log, to the first prompt
            prompt_share = cpu_share(driver, 3.0)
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

    waits = [
        ("still pause (title card), median", statistics.median(pause), statistics.median(empty_pause)),
        ("pauses with blinking text, 10 s", connection_share, empty_waits[1]),
        ("prompt, blinking cursor, 3 s", prompt_share, empty_waits[0]),
        ("closing wait, blinking text, 3 s", closing_share if in_closing else None, empty_waits[2]),
    ]
    print(f"WEB PAGE (headless Chromium {version}, {WIDTH} x {HEIGHT}, {LOADS} loads from file://)")
    print(f"  file                                   {size} B, {packed} B gzipped")
    print(f"  navigation -> runtime ready            {ms(ready)}")
    print(f"  start key -> title card on canvas      {ms(card)}")
    print(f"  navigation -> title card (both)        {ms(to_card)}")
    print("  main-thread time / wall time           page     empty page  difference")
    for name, page, blank in waits:
        shown = f"{page:6.3f} %   {blank:6.3f} %    {page - blank:+6.3f} pp" if page is not None \
            else f"not measured (the show was not at its closing wait); empty page {blank:6.3f} %"
        print(f"    {name:<36} {shown}")
    print("    title card's pause, per load         "
          + ", ".join(f"{p:.3f} % / {e:.3f} %" for p, e in zip(pause, empty_pause)))
    print()
    goals = [
        ("web: file size", f"{size / 1024:.1f} KiB", "< 300 KB", size < 300_000),
        ("web: file size gzipped", f"{packed / 1024:.1f} KiB", "< 120 KB", packed < 120_000),
        ("web: navigation to title card, worst", f"{max(to_card):.1f} ms", "< 300 ms", max(to_card) < 300),
    ]
    for name, page, blank in waits:
        short = name.split(",")[0]
        if page is None:
            goals.append((f"web: {short}", "not measured", f"<= +{MARGIN} pp", False))
        else:
            goals.append((f"web: {short}", f"{page - blank:+.3f} pp", f"<= +{MARGIN} pp", page - blank <= MARGIN))
    print("GOALS (web; main-thread time against the empty page's)")
    print(f"  {'figure':<40} {'measured':<22} {'goal':<13}")
    for figure, measured, goal, met in goals:
        print(f"  {figure:<40} {measured:<22} {goal:<13} {'met' if met else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
