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


# The show is started this long after its page loaded, once the browser's own
# work after a load is done.
SETTLE = 5.0
# Waits are sampled in slices of this many seconds; a slice in which the page
# redrew, or right after one, is a redraw's and not the wait's.
SLICE = 0.5


def sliced_share(driver, twin, seconds):
    """The show's busy share over the whole stretch and over its slices of pure
    waiting, and the empty page's (in a browser of its own, sampled in the same
    moments) over those slices; in percent, with the slices' wall time."""
    # Both pages are asked the same, so that the asking costs them alike.
    ask = {"expression": "typeof zepmorlPage === 'object' ? zepmorlPage.state.redraws : 0", "returnByValue": True}

    def redraws(browser):
        return browser.execute_cdp_cmd("Runtime.evaluate", ask)["result"]["value"]

    def mark():
        show, other = task_seconds(driver), task_seconds(twin)
        return (*show, redraws(driver), *other, redraws(twin))
    marks = [mark()]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(min(SLICE, max(end - time.monotonic(), 0)))
        marks.append(mark())
    whole = (marks[-1][0] - marks[0][0]) / (marks[-1][1] - marks[0][1]) * 100
    busy = wall = twin_busy = twin_wall = 0.0
    for before, now, after in zip([marks[0]] + marks, marks, marks[1:]):
        if after[2] == now[2] == before[2]:
            busy, wall = busy + after[0] - now[0], wall + after[1] - now[1]
            twin_busy, twin_wall = twin_busy + after[3] - now[3], twin_wall + after[4] - now[4]
    if wall <= 0:
        return whole, None, 0.0, None
    return whole, busy / wall * 100, wall, twin_busy / twin_wall * 100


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
        driver, twin = start_browser(WIDTH, HEIGHT), None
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

            # The empty page beside the show, in a browser of its own, sampled with it.
            twin = start_browser(WIDTH, HEIGHT)
            load(twin, empty.as_uri())

            # One show played through, started once the browser's work after the load has settled.
            load(driver, PAGE.as_uri())
            wait_until(driver, "readyAt")
            time.sleep(SETTLE)
            ActionChains(driver).send_keys(" ").perform()
            wait_until(driver, "firstFrameAt")
            time.sleep(0.3)  # the card's first drawing, whole, and its rendering
            card_pause = sliced_share(driver, twin, 1.4)
            time.sleep(2.7)  # the rest of the start-up log, to the first prompt
            prompt = sliced_share(driver, twin, 3.0)
            ActionChains(driver).send_keys("pa3xyz" + Keys.ENTER + "Jan" + Keys.ENTER).perform()
            time.sleep(2.0)  # the terminal screen and the first letters of the connect command
            connection = sliced_share(driver, twin, 15.0)
            time.sleep(1.5)  # the rest of the scripted connection
            closing = sliced_share(driver, twin, 3.0)
            in_closing = state(driver)["phase"] == "playing"
            ActionChains(driver).send_keys(" ").perform()
            wait_until(driver, "endedAt")
            in_closing = in_closing and state(driver)["phase"] == "over"
            version = driver.capabilities.get("browserVersion", "?")
        finally:
            driver.quit()
            if twin is not None:
                twin.quit()

    def ms(values):
        return f"{statistics.median(values):7.1f} ms median, {max(values):7.1f} ms worst"

    def pct(value):
        return f"{value:6.3f} %" if value is not None else "   none "

    print(f"WEB PAGE (headless Chromium {version}, {WIDTH} x {HEIGHT}, {LOADS} loads from file://)")
    print(f"  file                                   {size} B, {packed} B gzipped")
    print(f"  navigation -> runtime ready            {ms(ready)}")
    print(f"  start key -> title card on canvas      {ms(card)}")
    print(f"  navigation -> title card (both)        {ms(to_card)}")
    print(f"  main-thread time / wall time, in slices of {SLICE} s without a redraw, the show started {SETTLE:.0f} s")
    print("  after its load, beside an empty page of the same size in a second browser sampled in the same slices")
    print("    wait                                 page     empty page  difference   (page over the whole stretch)")
    waits = [
        ("still pause (title card)", card_pause),
        ("pauses with blinking text, 15 s", connection),
        ("prompt, blinking cursor, 3 s", prompt),
        ("closing wait, blinking text, 3 s", closing if in_closing else (None, None, 0.0, None)),
    ]
    for name, (whole, share, wall, blank) in waits:
        if share is None:
            print(f"    {name:<36} not measured")
            continue
        print(f"    {name:<36} {pct(share)}  {pct(blank)}   {share - blank:+6.3f} pp    "
              f"({pct(whole)}, {wall:.1f} s of slices)")
    print("  after each load, the title card's pause   " + ", ".join(f"{p:.3f} %" for p in pause))
    print("  after each load, the empty page           " + ", ".join(f"{e:.3f} %" for e in empty_pause))
    print()
    goals = [
        ("web: file size", f"{size / 1024:.1f} KiB", "< 300 KB", size < 300_000),
        ("web: file size gzipped", f"{packed / 1024:.1f} KiB", "< 120 KB", packed < 120_000),
        ("web: navigation to title card, worst", f"{max(to_card):.1f} ms", "< 300 ms", max(to_card) < 300),
    ]
    for name, (_, share, _, blank) in waits:
        short = name.split(",")[0].split(" (")[0]
        if share is None:
            goals.append((f"web: {short}", "not measured", f"<= +{MARGIN} pp", False))
        else:
            difference = share - blank
            goals.append((f"web: {short}", f"{difference:+.3f} pp", f"<= +{MARGIN} pp", difference <= MARGIN))
    print("GOALS (web; main-thread time beside the empty page's)")
    print(f"  {'figure':<40} {'measured':<22} {'goal':<13}")
    for figure, measured, goal, met in goals:
        print(f"  {figure:<40} {measured:<22} {goal:<13} {'met' if met else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
