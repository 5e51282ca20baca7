"""The web page in headless Chromium, and the rasteriser's frames to hold its canvas against."""

import os
import subprocess
import tempfile
import time
import zlib
from dataclasses import dataclass, field
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains

ROOT = Path(__file__).resolve().parents[2]
PAGE = Path(os.environ.get("ZEPMORL_PAGE", ROOT / "build/web/zepmorl.html")).resolve()
FRAMES_PROGRAM = Path(os.environ.get("ZEPMORL_FRAMES", ROOT / "build/release/tests/web/zepmorl_web_frames")).resolve()

# The page's clock is held at this local time, so the terminal screen's time is known.
FIXED_TIME = (12, 34, 56)
FIXED_DATE_SCRIPT = """
(() => {
  const RealDate = Date;
  class FixedDate extends RealDate {
    constructor(...args) { if (args.length === 0) super(2026, 0, 2, %d, %d, %d); else super(...args); }
    static now() { return new FixedDate().getTime(); }
  }
  window.Date = FixedDate;
  window.__visibility = [];
  // The tones the page starts, as [type, frequency, seconds].
  window.__tones = [];
  const createOscillator = AudioContext.prototype.createOscillator;
  AudioContext.prototype.createOscillator = function () {
    const tone = createOscillator.call(this);
    const start = tone.start.bind(tone), stop = tone.stop.bind(tone);
    let startedAt = 0;
    tone.start = at => { startedAt = at; start(at); };
    tone.stop = at => { window.__tones.push([tone.type, tone.frequency.value, at - startedAt]); stop(at); };
    return tone;
  };
  document.addEventListener("visibilitychange", () => window.__visibility.push(document.visibilityState));
  document.addEventListener("freeze", () => window.__visibility.push("frozen"));
  document.addEventListener("resume", () => window.__visibility.push("resumed"));
})();
""" % FIXED_TIME

CANVAS_CRC_SCRIPT = """
const table = window.__crcTable || (window.__crcTable = (() => {
  const t = new Int32Array(256);
  for (let n = 0; n < 256; ++n) { let c = n; for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; t[n] = c; }
  return t;
})());
const canvas = document.getElementById("screen");
if (canvas.width === 0 || canvas.height === 0) return null;
const d = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
let crc = -1;
for (let i = 0; i < d.length; i += 4) {
  crc = table[(crc ^ d[i]) & 255] ^ (crc >>> 8);
  crc = table[(crc ^ d[i + 1]) & 255] ^ (crc >>> 8);
  crc = table[(crc ^ d[i + 2]) & 255] ^ (crc >>> 8);
}
return (crc ^ -1) >>> 0;
"""

CANVAS_RGB_SCRIPT = """
const canvas = document.getElementById("screen");
const d = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
let s = "";
for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
return btoa(s);
"""


@dataclass
class Frame:
    index: int
    kind: str  # pause, keys or end
    variants: dict = field(default_factory=dict)  # crc -> RGB bytes, one per blink/cursor phase


def expected_frames(width, height, chunks):
    """The frames of every screen the show holds, given these chunks at its waits for keys."""
    if not FRAMES_PROGRAM.exists():
        raise AssertionError(f"{FRAMES_PROGRAM} is missing: build the release preset first")
    with tempfile.TemporaryDirectory() as work:
        h, m, s = FIXED_TIME
        subprocess.run([str(FRAMES_PROGRAM), str(width), str(height), str(h * 3600 + m * 60 + s), work, *chunks],
                       check=True)
        frames = {}
        for path in sorted(Path(work).iterdir()):
            index, kind, _ = path.stem.split("-")
            frame = frames.setdefault(int(index), Frame(int(index), kind))
            data = path.read_bytes()
            rgb = data.split(b"\n", 3)[3]
            frame.variants[zlib.crc32(rgb)] = rgb
    return [frames[i] for i in sorted(frames)]


# A phone's screen: its size in CSS pixels and its density, as Chromium's mobile emulation takes them.
PHONE = {"width": 390, "height": 844, "pixelRatio": 3}


def start_browser(width=800, height=700, pixel_ratio=1, phone=False):
    """Headless Chromium through chromedriver, as the tests and the benchmark both drive it."""
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", f"--window-size={width},{height}",
                "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-first-run", f"--force-device-scale-factor={pixel_ratio}"):
        options.add_argument(arg)
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {**PHONE, "touch": True, "mobile": True},
            "userAgent": "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
                         "Chrome/120.0 Mobile Safari/537.36"})
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Page:
    def __init__(self, width=800, height=700, pixel_ratio=1, phone=False):
        if not PAGE.exists():
            raise AssertionError(f"{PAGE} is missing: run ./scripts/web first")
        self.driver = start_browser(width, height, pixel_ratio, phone)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FIXED_DATE_SCRIPT})
        self.driver.get(PAGE.as_uri())
        self.seen = []  # every canvas crc sampled, in order
        # The show sizes the canvas once its runtime is ready.
        deadline = time.monotonic() + 10
        while self.js("return zepmorlPage.state.readyAt") is None:
            if time.monotonic() > deadline:
                raise AssertionError("the page's runtime never became ready")
            time.sleep(0.01)

    def set_inner_size(self, width, height):
        """Sizes the window so that the page gets width x height CSS pixels."""
        extra = self.js("return [outerWidth - innerWidth, outerHeight - innerHeight]")
        self.driver.set_window_size(width + extra[0], height + extra[1])
        deadline = time.monotonic() + 5
        while self.js("return [innerWidth, innerHeight]") != [width, height]:
            if time.monotonic() > deadline:
                raise AssertionError(f"the window never gave the page {width} x {height}")
            time.sleep(0.02)

    def close(self):
        self.driver.quit()

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def state(self):
        return self.js("return zepmorlPage.state")

    def canvas_size(self):
        return tuple(self.js("const c = document.getElementById('screen'); return [c.width, c.height]"))

    def canvas_crc(self):
        crc = self.js(CANVAS_CRC_SCRIPT)
        self.seen.append(crc)
        return crc

    def canvas_rgb(self):
        import base64
        return base64.b64decode(self.js(CANVAS_RGB_SCRIPT))

    def press(self, keys):
        ActionChains(self.driver).send_keys(keys).perform()

    def insert_text(self, text):
        """Text arriving in one piece, as a paste or an input method hands it over."""
        self.driver.execute_cdp_cmd("Input.insertText", {"text": text})

    def wait_for(self, frame, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.canvas_crc() in frame.variants:
                return
            time.sleep(0.02)
        # The page's script failing is the usual cause, and its console says how.
        errors = "".join(f"\n  console: {entry['message']}" for entry in self.errors())
        raise AssertionError(f"the canvas never showed frame {frame.index} ({frame.kind}) in {timeout} s: "
                             f"{self.differing_pixels(frame)} pixels differ{errors}")

    def differing_pixels(self, frame):
        shown = self.canvas_rgb()
        best = None
        for rgb in frame.variants.values():
            if len(rgb) != len(shown):
                return f"size differs ({len(shown)} bytes shown, {len(rgb)} expected), so all"
            count = sum(1 for i in range(0, len(rgb), 3) if rgb[i:i + 3] != shown[i:i + 3])
            best = count if best is None else min(best, count)
        return best

    def errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]


def decode_png(data):
    """RGB bytes, width and height of an 8-bit RGB or RGBA PNG without interlace (as Chromium writes them)."""
    import struct
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and color in (2, 6) and interlace == 0, "an unexpected PNG form"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    step = 3 if color == 2 else 4
    raw, stride = zlib.decompress(idat), width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    rgb = b"".join(row if step == 3 else b"".join(row[i:i + 3] for i in range(0, stride, 4)) for row in rows)
    return rgb, width, height
