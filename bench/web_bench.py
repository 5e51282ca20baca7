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
from selenium.webdriver.common.by import By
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


# Waits are sampled in slices of this many seconds; a slice in which the page
# redrew, or right after one, is a redraw's and not the wait's.
SLICE = 0.5


def sliced_share(driver, seconds, show):
    """The busy share over the whole stretch and over its slices of pure waiting, in percent."""
    redraws = "return zepmorlPage.state.redraws" if show else "return 0"
    marks = [(*task_seconds(driver), driver.execute_script(redraws))]
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(min(SLICE, max(end - time.monotonic(), 0)))
        marks.append((*task_seconds(driver), driver.execute_script(redraws)))
    whole = (marks[-1][0] - marks[0][0]) / (marks[-1][1] - marks[0][1]) * 100
    busy = wall = 0.0
    for before, (b0, t0, r0), (b1, t1, r1) in zip([marks[0]] + marks, marks, marks[1:]):
        if r1 == r0 and r0 == before[2]:
            busy, wall = busy + b1 - b0, wall + t1 - t0
    return whole, (busy / wall * 100 if wall > 0 else None), wall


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

            # The empty page settled, sliced as the show's waits are below.
            load(driver, empty.as_uri())
            time.sleep(2.0)
            empty_share = sliced_share(driver, 10.0, show=False)[1]

            # One show played through, then played again from its end, long after the page loaded:
            # the still pause and the prompt are measured in that one.
            load(driver, PAGE.as_uri())
            wait_until(driver, "readyAt")
            ActionChains(driver).send_keys(" ").perform()
            time.sleep(4.4)  # the title card and the start-up log, to the first prompt
            ActionChains(driver).send_keys("pa3xyz" + Keys.ENTER + "Jan" + Keys.ENTER).perform()
            time.sleep(2.0)  # the terminal screen and the first letters of the connect command
            connection = sliced_share(driver, 15.0, show=True)
            time.sleep(1.5)  # the rest of the scripted connection
            closing = sliced_share(driver, 3.0, show=True)
            in_closing = state(driver)["phase"] == "playing"
            ActionChains(driver).send_keys(" ").perform()
            wait_until(driver, "endedAt")
            in_closing = in_closing and state(driver)["phase"] == "over"
            driver.find_element(By.ID, "again").click()
            wait_until(driver, "firstFrameAt")
            time.sleep(0.1)
            card_again = sliced_share(driver, 1.5, show=True)
            time.sleep(3.0)  # the rest of the start-up log, to the first prompt
            prompt = sliced_share(driver, 3.0, show=True)
            version = driver.capabilities.get("browserVersion", "?")
        finally:
            driver.quit()

    def ms(values):
        return f"{statistics.median(values):7.1f} ms median, {max(values):7.1f} ms worst"

    def pct(value):
        return f"{value:6.3f} %" if value is not None else "   none "

    print(f"WEB PAGE (headless Chromium {version}, {WIDTH} x {HEIGHT}, {LOADS} loads from file://)")
    print(f"  file                                   {size} B, {packed} B gzipped")
    print(f"  navigation -> runtime ready            {ms(ready)}")
    print(f"  start key -> title card on canvas      {ms(card)}")
    print(f"  navigation -> title card (both)        {ms(to_card)}")
    print(f"  main-thread time / wall time, in slices of {SLICE} s without a redraw; the empty page {pct(empty_share)}")
    print("    wait                                 page      difference   (whole stretch, redraws included)")
    waits = [
        ("still pause (title card played again)", card_again),
        ("pauses with blinking text, 15 s", connection),
        ("prompt, blinking cursor, 3 s (again)", prompt),
        ("closing wait, blinking text, 3 s", closing if in_closing else (None, None, 0)),
    ]
    for name, (whole, share, wall) in waits:
        if share is None:
            print(f"    {name:<36} not measured")
            continue
        print(f"    {name:<36} {pct(share)}   {share - empty_share:+6.3f} pp    ({pct(whole)} over {wall:.1f} s of slices)")
    print("  after each load, the title card's pause   " + ", ".join(f"{p:.3f} %" for p in pause))
    print("  after each load, the empty page           " + ", ".join(f"{e:.3f} %" for e in empty_pause))
    print()
    goals = [
        ("web: file size", f"{size / 1024:.1f} KiB", "< 300 KB", size < 300_000),
        ("web: file size gzipped", f"{packed / 1024:.1f} KiB", "< 120 KB", packed < 120_000),
        ("web: navigation to title card, worst", f"{max(to_card):.1f} ms", "< 300 ms", max(to_card) < 300),
    ]
    for name, (_, share, _) in waits:
        short = name.split(",")[0].split(" (")[0]
        if share is None:
            goals.append((f"web: {short}", "not measured", f"<= +{MARGIN} pp", False))
        else:
            difference = share - empty_share
            goals.append((f"web: {short}", f"{difference:+.3f} pp", f"<= +{MARGIN} pp", difference <= MARGIN))
    print("GOALS (web; main-thread time beside the empty page's)")
    print(f"  {'figure':<40} {'measured':<22} {'goal':<13}")
    for figure, measured, goal, met in goals:
        print(f"  {figure:<40} {measured:<22} {goal:<13} {'met' if met else 'MISSED'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
