"""The page as a screen reader, a phone and a pointer meet it: its text in Chromium's
accessibility tree, the controls beside the picture, the picture blinking without
the page's thread, and the show played again at once."""

import base64
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from page_driver import PHONE, Page, decode_png, expected_frames

CALLSIGN_QUESTION = "ZEPMORL.CFG is Damaged! Please Enter Your Callsign:"
NAME_QUESTION = "ZEPMORL.USR is Damaged! Please Enter Your Name:"


def wait_until(page, script, timeout=10.0, message=None):
    deadline = time.monotonic() + timeout
    while True:
        value = page.js(script)
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message or f"never true: {script}")
        time.sleep(0.05)


def ax_nodes(page):
    page.driver.execute_cdp_cmd("Accessibility.enable", {})
    return [node for node in page.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
            if not node.get("ignored")]


def ax_value(node, field):
    return (node.get(field) or {}).get("value")


def ax_property(node, name):
    for prop in node.get("properties", []):
        if prop["name"] == name:
            return prop["value"].get("value")
    return None


def rect_of(page, element_id):
    return page.js(f"const r = document.getElementById('{element_id}').getBoundingClientRect();"
                   "return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height}")


def overlaps(a, b):
    return a["left"] < b["right"] and b["left"] < a["right"] and a["top"] < b["bottom"] and b["top"] < a["bottom"]


def opacity(page, element_id):
    return float(page.js(f"return getComputedStyle(document.getElementById('{element_id}')).opacity"))


class ScreenReaderTest(unittest.TestCase):
    def setUp(self):
        self.page = Page()
        self.addCleanup(self.page.close)

    def transcript(self):
        return self.page.js("return Array.from(document.querySelectorAll('#transcript p'))"
                            ".map(p => [p.textContent, p.closest('[lang]').lang])")

    def textbox(self):
        boxes = [n for n in ax_nodes(self.page) if ax_value(n, "role") == "textbox"]
        self.assertEqual(len(boxes), 1, "one field takes the answers")
        return ax_value(boxes[0], "name"), ax_value(boxes[0], "value") or ""

    def test_screen_text_reaches_the_accessibility_tree_as_it_appears(self):
        self.assertEqual(self.page.js("return document.documentElement.lang"), "en")
        self.page.press(" ")
        wait_until(self.page, f"return document.getElementById('typing').getAttribute('aria-label') === {CALLSIGN_QUESTION!r}")
        nodes = ax_nodes(self.page)
        logs = [n for n in nodes if ax_value(n, "role") == "log"]
        self.assertEqual(len(logs), 1)
        self.assertEqual(ax_property(logs[0], "live"), "polite")
        texts = {ax_value(n, "name") for n in nodes if ax_value(n, "role") == "StaticText"}
        for line in ("ZEP MORL 1.43b Simulatie", "Reading ZEPMORL.CFG...", CALLSIGN_QUESTION):
            self.assertIn(line, texts)
        self.assertFalse(any("\u2588" in text or "\u2500" in text for text in texts), "the card's drawing was read out")
        self.assertEqual(self.textbox(), (CALLSIGN_QUESTION, ""))

        # The answer fills the field as the screen echoes it, edits included.
        self.page.press("pa3xyz")
        wait_until(self.page, "return document.getElementById('typing').value === 'pa3xyz'")
        self.page.press(Keys.HOME + "q")
        wait_until(self.page, "return document.getElementById('typing').value === 'qa3xyz'")
        self.assertEqual(self.textbox(), (CALLSIGN_QUESTION, "qa3xyz"))
        self.assertEqual(self.page.js("return document.getElementById('typing').selectionStart"), 1)
        said = len(self.transcript())
        time.sleep(1.0)  # the cursor blinks meanwhile
        self.assertEqual(len(self.transcript()), said, "something was said again while the cursor blinked")

        self.page.press(Keys.ENTER)
        wait_until(self.page, f"return document.getElementById('typing').getAttribute('aria-label') === {NAME_QUESTION!r}")
        self.assertEqual(self.textbox(), (NAME_QUESTION, ""))
        self.page.press("Jan" + Keys.ENTER)
        wait_until(self.page, "return zepmorlPage.state.phase === 'playing' && "
                   "Array.from(document.querySelectorAll('#transcript p')).some(p => p.textContent.startsWith('ZepMorl 1.43b PMS'))",
                   timeout=25)
        lines = self.transcript()
        self.assertEqual(self.page.js("return document.getElementById('typing').getAttribute('aria-label')"),
                         "Keys for the show")
        for text, language in (("(1) CONNECTED to QD3VTW", "en"), ("Hoi Jan,", "nl"),
                               ("Welkom op mijn Pms te Hoxdam", "nl"), ("Er is geen Post voor je.", "nl")):
            with self.subTest(text):
                self.assertIn([text, language], lines)
        self.assertEqual([line for line in lines if line[0] == "Hoi Jan,"], [["Hoi Jan,", "nl"]], "said more than once")
        said = len(lines)
        time.sleep(1.0)  # the mail notice blinks meanwhile
        self.assertEqual(len(self.transcript()), said, "something was said again while the text blinked")

        self.page.press(" ")
        wait_until(self.page, "return zepmorlPage.state.phase === 'over'")
        credit = "ZEP MORL simulatie, geschreven door QF2KLR te Hoxdam"
        self.assertEqual(self.transcript()[-1], [credit, "nl"])
        texts = {ax_value(n, "name") for n in ax_nodes(self.page) if ax_value(n, "role") == "StaticText"}
        self.assertIn(credit, texts)

        # Out of sight: the transcript takes no room, and the picture is what is seen.
        box = rect_of(self.page, "transcript")
        self.assertLessEqual(box["width"] * box["height"], 1)
        self.assertEqual(self.page.js("return document.getElementById('screen').getAttribute('aria-hidden')"), "true")
        self.assertEqual(self.page.errors(), [])


class ControlsTest(unittest.TestCase):
    def open(self, width, height, **options):
        page = Page(width, height, **options)
        self.addCleanup(page.close)
        return page

    def test_beside_a_picture_with_margins_the_button_stands_in_the_margin(self):
        for size in ((1100, 700), (700, 900)):
            with self.subTest(window=size):
                page = self.open(*size)
                page.press(" ")
                wait_until(page, "return zepmorlPage.state.firstFrameAt !== null")
                button, picture = rect_of(page, "fullscreen"), rect_of(page, "screen")
                self.assertFalse(overlaps(button, picture), f"{button} lies over {picture}")
                self.assertGreater(opacity(page, "fullscreen"), 0.3)
                inner = page.js("return [innerWidth, innerHeight]")
                self.assertTrue(0 <= button["left"] and button["right"] <= inner[0] and
                                0 <= button["top"] and button["bottom"] <= inner[1], "the button is out of the window")

    def test_over_a_picture_that_fills_the_window_the_button_shows_only_after_the_card_as_the_pointer_moves(self):
        page = self.open(800, 700)
        page.set_inner_size(800, 600)  # 4:3: the picture takes the window whole
        page.press(" ")
        wait_until(page, "return zepmorlPage.state.firstFrameAt !== null")
        picture = rect_of(page, "screen")
        self.assertEqual((picture["width"], picture["height"]), (800, 600))
        self.assertTrue(overlaps(rect_of(page, "fullscreen"), picture))
        # On the title card the pointer moves and taps, and the button stays away.
        moves = 0
        while page.js("return performance.now() - zepmorlPage.state.startedAt") < 1500:
            ActionChains(page.driver).move_to_element_with_offset(
                page.driver.find_element(By.ID, "screen"), -300 + moves * 100, -200 + moves * 50).perform()
            self.assertEqual(opacity(page, "fullscreen"), 0, "the button showed over the title card")
            moves += 1
        self.assertGreaterEqual(moves, 2)
        wait_until(page, "return performance.now() - zepmorlPage.state.startedAt > 2100")
        ActionChains(page.driver).move_to_element_with_offset(page.driver.find_element(By.ID, "screen"), 10, 10).perform()
        wait_until(page, "return getComputedStyle(document.getElementById('fullscreen')).opacity > 0.5", timeout=2)
        # It goes again when the pointer rests.
        wait_until(page, "return getComputedStyle(document.getElementById('fullscreen')).opacity == 0", timeout=5)
        self.assertEqual(page.errors(), [])

    def test_play_again_starts_the_show_at_once(self):
        page = self.open(800, 700)
        width, height = page.canvas_size()
        frames = expected_frames(width, height, ["pa3xyz\rJan\r", " "])
        page.press(" ")
        page.wait_for(frames[0])
        page.press("pa3xyz" + Keys.ENTER + "Jan" + Keys.ENTER)
        page.wait_for(frames[-2], timeout=30)
        page.press(" ")
        wait_until(page, "return zepmorlPage.state.phase === 'over'")
        first_start = page.state()["startedAt"]
        page.driver.find_element(By.ID, "again").click()
        state = page.state()
        self.assertEqual(state["phase"], "playing")
        self.assertGreater(state["startedAt"], first_start)
        self.assertFalse(page.driver.find_element(By.ID, "overlay").is_displayed())
        self.assertFalse(page.driver.find_element(By.ID, "over").is_displayed())
        page.wait_for(frames[0], timeout=1.0)
        page.wait_for(frames[4])  # the first prompt, of the show played again
        self.assertEqual(page.js("return document.getElementById('typing').getAttribute('aria-label')"),
                         CALLSIGN_QUESTION)
        self.assertEqual(page.errors(), [])


class BlinkTest(unittest.TestCase):
    def test_blinking_text_blinks_on_screen_at_the_cards_pace_while_the_canvas_stands_still(self):
        page = Page(800, 700)
        self.addCleanup(page.close)
        width, height = page.canvas_size()
        frames = expected_frames(width, height, ["pa3xyz\rJan\r", " "])
        page.press(" ")
        page.wait_for(frames[0])
        page.press("pa3xyz" + Keys.ENTER + "Jan" + Keys.ENTER)
        last = frames[-2]  # the connection's last screen, its mail notice blinking, waiting for a key
        page.wait_for(last, timeout=30)
        self.assertGreaterEqual(len(last.variants), 2)
        # The status line's rows of pixels, where the notice blinks.
        box = rect_of(page, "screen")
        top, bottom = height * 21 // 25, height * 22 // 25
        seen, strangers, canvases = set(), 0, set()
        started = time.monotonic()
        while time.monotonic() - started < 2.0:
            shot = page.driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png", "clip": {
                "x": box["left"], "y": box["top"] + top, "width": width, "height": bottom - top, "scale": 1}})
            rgb, w, h = decode_png(base64.b64decode(shot["data"]))
            self.assertEqual((w, h), (width, bottom - top))
            match = [crc for crc, frame in last.variants.items() if frame[top * width * 3:bottom * width * 3] == rgb]
            if match:
                seen.add(match[0])
            else:
                strangers += 1
            canvases.add(page.canvas_crc())
        self.assertEqual(strangers, 0, "the screen showed pictures the card never shows")
        self.assertEqual(len(seen), 2, "the notice did not blink on screen")
        self.assertEqual(len(canvases), 1, "the canvas was redrawn for the blink")
        self.assertEqual(page.errors(), [])


class PhoneTest(unittest.TestCase):
    def tap(self, page, x, y):
        page.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
        page.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    def test_a_phone_shows_the_picture_whole_beside_its_controls_and_takes_answers_from_its_keyboard(self):
        page = Page(phone=True)
        self.addCleanup(page.close)
        inner = page.js("return [innerWidth, innerHeight, devicePixelRatio, navigator.maxTouchPoints]")
        self.assertEqual(inner, [PHONE["width"], PHONE["height"], PHONE["pixelRatio"], inner[3]])
        self.assertGreater(inner[3], 0)
        self.tap(page, 200, 400)
        wait_until(page, "return zepmorlPage.state.firstFrameAt !== null")
        picture = rect_of(page, "screen")
        self.assertGreaterEqual(picture["left"], 0)
        self.assertGreaterEqual(picture["top"], 0)
        self.assertLessEqual(picture["right"], PHONE["width"] + 0.01)
        self.assertLessEqual(picture["bottom"], PHONE["height"] + 0.01)
        self.assertAlmostEqual(picture["width"], PHONE["width"], delta=1)
        width, height = page.canvas_size()
        self.assertLessEqual(abs(width * 3 - height * 4), 4, "the canvas is not 4:3")
        self.assertEqual(width, round(picture["width"] * PHONE["pixelRatio"]))
        self.assertFalse(overlaps(rect_of(page, "fullscreen"), picture), "the button lies over the picture")

        frames = expected_frames(width, height, ["pa3", "\r"])
        for frame in frames[:5]:
            page.wait_for(frame)
        page.js("document.activeElement.blur()")  # the keyboard closed
        self.tap(page, 200, picture["top"] + 50)
        self.assertEqual(page.js("return document.activeElement.id"), "typing")
        # As a phone's keyboard types: a key of no use, then the text as input.
        page.driver.execute_cdp_cmd("Input.dispatchKeyEvent",
                                    {"type": "keyDown", "key": "Unidentified", "windowsVirtualKeyCode": 229})
        page.driver.execute_cdp_cmd("Input.dispatchKeyEvent",
                                    {"type": "keyUp", "key": "Unidentified", "windowsVirtualKeyCode": 229})
        page.insert_text("pa3")
        page.wait_for(frames[5])
        self.assertEqual(page.js("return document.getElementById('typing').value"), "pa3")
        page.driver.execute_cdp_cmd("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Enter", "code": "Enter",
                                                               "windowsVirtualKeyCode": 13, "text": "\r"})
        page.driver.execute_cdp_cmd("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Enter", "code": "Enter",
                                                               "windowsVirtualKeyCode": 13})
        page.wait_for(frames[6])
        self.assertEqual(page.errors(), [])


if __name__ == "__main__":
    unittest.main()
