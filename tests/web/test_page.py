"""The web page played in headless Chromium, its canvas held against the rasteriser's frames."""

import string
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from page_driver import Page, expected_frames

ANSWER_KEYS = list("pa3xyz") + ["\r"] + list("Jan") + ["\r", " "]


SPECIAL_KEYS = {"~47": Keys.HOME, "~4F": Keys.END, "~4B": Keys.LEFT, "~4D": Keys.RIGHT,
                "~52": Keys.INSERT, "~53": Keys.DELETE}


def as_keys(chunk):
    if chunk in SPECIAL_KEYS:
        return SPECIAL_KEYS[chunk]
    return chunk.replace("\r", Keys.ENTER).replace("\x08", Keys.BACKSPACE).replace("\x1b", Keys.ESCAPE)


class PageTest(unittest.TestCase):
    def setUp(self):
        self.page = Page()
        self.addCleanup(self.page.close)

    def start(self, chunks):
        width, height = self.page.canvas_size()
        self.first_size = (width, height)
        self.frames = expected_frames(width, height, chunks)
        self.page.press(" ")

    def frames_size(self):
        return self.first_size

    def assert_only_frames_shown(self, frames):
        allowed = set().union(*(frame.variants for frame in frames))
        strangers = [crc for crc in self.page.seen if crc is not None and crc not in allowed]
        self.assertEqual(strangers, [], "the canvas showed screens the show never holds")

    def assert_no_errors(self):
        self.assertEqual(self.page.errors(), [])

    def test_whole_show_typed_key_by_key_matches_every_frame(self):
        overlay = self.page.driver.find_element(By.ID, "overlay")
        self.assertTrue(overlay.is_displayed())
        self.assertEqual(overlay.text, "press a key or tap to start")
        width, height = self.page.canvas_size()
        self.assertLessEqual(abs(width * 3 - height * 4), 4, "the canvas is not 4:3")
        box = self.page.js("const r = document.getElementById('screen').getBoundingClientRect();"
                           "return [r.left, r.top, innerWidth - r.right, innerHeight - r.bottom]")
        self.assertAlmostEqual(box[0], box[2], delta=1, msg="not centred across")
        self.assertAlmostEqual(box[1], box[3], delta=1, msg="not centred down")

        self.start(ANSWER_KEYS)
        self.assertFalse(overlay.is_displayed())
        keys = iter(ANSWER_KEYS)
        for frame in self.frames:
            self.page.wait_for(frame)
            if frame.kind == "keys":
                self.page.press(as_keys(next(keys)))

        state = self.page.state()
        self.assertEqual((state["phase"], state["status"]), ("over", 0))
        over = self.page.driver.find_element(By.ID, "over")
        self.assertTrue(over.is_displayed())
        self.assertIn("The show is over.", over.text)
        self.assertIn("Play again", over.text)
        # The credit line stays on the canvas after the end.
        time.sleep(0.5)
        self.page.wait_for(self.frames[-1], timeout=0.1)
        self.assert_only_frames_shown(self.frames)
        self.assertEqual(self.page.js("return performance.getEntriesByType('resource').map(e => e.name)"), [],
                         "the page fetched something")
        self.assert_no_errors()

    def test_paste_of_300_characters_stops_at_255_with_a_beep_for_each_refused(self):
        pasted = ((string.ascii_letters + string.digits) * 5)[:300]
        self.start([pasted, "\r"])
        prompt, after_paste, name_prompt = self.frames[4], self.frames[5], self.frames[6]
        self.assertEqual((prompt.kind, after_paste.kind, name_prompt.kind), ("keys", "keys", "keys"))
        for frame in self.frames[:5]:
            self.page.wait_for(frame)
        beeps = self.page.state()["beeps"]
        self.page.insert_text(pasted)
        self.page.wait_for(after_paste)
        self.assertEqual(self.page.state()["beeps"] - beeps, 300 - 255)
        self.page.press(Keys.ENTER)
        self.page.wait_for(name_prompt)
        self.assert_only_frames_shown(self.frames[:7])
        self.assert_no_errors()

    def test_typed_text_goes_through_code_page_437_and_the_rest_beeps(self):
        # é and ü are 0x82 and 0x81 in code page 437; the euro sign has no form there.
        self.start([b"\x82\x81", "\r"])
        for frame in self.frames[:5]:
            self.page.wait_for(frame)
        beeps = self.page.state()["beeps"]
        self.page.insert_text("\u00e9\u20ac\u00fc")
        self.page.wait_for(self.frames[5])
        self.assertEqual(self.page.state()["beeps"] - beeps, 1)
        self.page.press(Keys.ENTER)
        self.page.wait_for(self.frames[6])
        self.assert_only_frames_shown(self.frames[:7])
        self.assert_no_errors()

    def test_bell_before_each_prompt_is_an_800_hz_square_tone_of_250_ms(self):
        self.start(["\r"])
        for frame in self.frames[:5]:
            self.page.wait_for(frame)
        self.page.press(Keys.ENTER)
        self.page.wait_for(self.frames[5])
        tones = self.page.js("return window.__tones")
        self.assertEqual([(kind, frequency, round(seconds, 3)) for kind, frequency, seconds in tones],
                         [("square", 800, 0.25)] * 2)
        self.assert_no_errors()

    def tap(self, x, y):
        driver = self.page.driver
        driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x, "y": y}]})
        driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    def test_phone_taps_to_start_and_a_tap_on_the_screen_brings_the_keyboard_back(self):
        self.page.driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
        width, height = self.page.canvas_size()
        self.frames = expected_frames(width, height, ["p", "\r"])
        self.tap(200, 200)
        for frame in self.frames[:5]:
            self.page.wait_for(frame)
        # The phone's keyboard closed: the field lost focus.
        self.page.js("document.activeElement.blur()")
        self.tap(300, 300)
        self.assertEqual(self.page.js("return document.activeElement.id"), "typing")
        # As a phone's keyboard types: a key of no use, then the text as input.
        self.page.driver.execute_cdp_cmd("Input.dispatchKeyEvent",
                                         {"type": "keyDown", "key": "Unidentified", "windowsVirtualKeyCode": 229})
        self.page.driver.execute_cdp_cmd("Input.dispatchKeyEvent",
                                         {"type": "keyUp", "key": "Unidentified", "windowsVirtualKeyCode": 229})
        self.page.insert_text("p")
        self.page.wait_for(self.frames[5])
        self.assert_only_frames_shown(self.frames[:6])
        self.assert_no_errors()

    def test_keys_typed_during_the_pauses_wait_unechoed_for_the_prompts(self):
        self.start(["pa3xyz\rJan\r", " "])
        title, log, prompt, connection = self.frames[0], self.frames[1:4], self.frames[4], self.frames[5:]
        self.assertEqual([f.kind for f in log] + [prompt.kind], ["pause"] * 3 + ["keys"])
        self.page.wait_for(title)
        self.page.press(as_keys("pa3xyz\rJan\r"))
        for frame in log + connection[:-2]:
            self.page.wait_for(frame)
        self.assertEqual(connection[-2].kind, "keys")
        self.page.wait_for(connection[-2])
        self.page.press(" ")
        self.page.wait_for(connection[-1])
        # The prompt with its field still empty never shows: the answers were there before it.
        self.assert_only_frames_shown([title, *log, *connection])
        self.assert_no_errors()

    def test_editing_keys_at_a_prompt_edit_as_the_console_does(self):
        keys = list("pa3xyz") + ["~47", "~53", "~4D", "~52", "q", "~4F", "\x08", "~4B", "\x1b", "k", "\r"]
        self.start(keys)
        pending = iter(keys)
        for frame in self.frames:
            self.page.wait_for(frame)
            if frame.kind == "keys":
                key = next(pending, None)
                if key is None:
                    break  # at the name prompt, with the edited callsign echoed above it
                self.page.press(as_keys(key))
        self.assertIsNone(next(pending, None))
        self.assert_only_frames_shown(self.frames)
        self.assert_no_errors()

    def test_tap_to_start_then_ctrl_c_at_a_prompt_breaks_off_the_show(self):
        width, height = self.page.canvas_size()
        self.frames = expected_frames(width, height, ["p", "\x03", " "])
        ActionChains(self.page.driver).click(self.page.driver.find_element(By.ID, "overlay")).perform()
        for frame in self.frames[:5]:
            self.page.wait_for(frame)
        self.page.press("p")
        self.page.wait_for(self.frames[5])
        ActionChains(self.page.driver).key_down(Keys.CONTROL).send_keys("c").key_up(Keys.CONTROL).perform()
        self.page.wait_for(self.frames[6])  # *Break*, and the wait for one more key
        self.assertEqual(self.page.state()["phase"], "playing")
        self.page.press(" ")
        self.page.wait_for(self.frames[7])
        state = self.page.state()
        self.assertEqual((state["phase"], state["status"]), ("over", 130))
        self.assertIn("The show was stopped.", self.page.driver.find_element(By.ID, "over").text)
        self.assert_only_frames_shown(self.frames)
        self.assert_no_errors()

    def test_resized_window_gets_the_largest_4_3_canvas_and_the_screen_redrawn(self):
        self.start([])
        self.page.wait_for(self.frames[0])
        self.page.driver.set_window_size(640, 700)
        deadline = time.monotonic() + 2
        while self.page.canvas_size() == (self.frames_size()) and time.monotonic() < deadline:
            time.sleep(0.02)
        width, height = self.page.canvas_size()
        inner = self.page.js("return [innerWidth, innerHeight]")
        self.assertEqual((width, height), (inner[0], inner[0] * 3 // 4))
        resized = expected_frames(width, height, [])
        self.page.wait_for(resized[0], timeout=1.0)  # the title card, still in its pause
        self.page.wait_for(resized[1])
        self.page.wait_for(resized[4])
        self.assert_no_errors()

    def test_fullscreen_by_f11_and_by_the_button(self):
        self.start([])
        self.page.wait_for(self.frames[0])
        fullscreen = "return document.fullscreenElement !== null"
        self.page.press(Keys.F11)
        self.wait_until(fullscreen)
        self.click_fullscreen_button()
        self.wait_until("return document.fullscreenElement === null")
        self.click_fullscreen_button()
        self.wait_until(fullscreen)
        inner = self.page.js("return [innerWidth, innerHeight]")
        self.wait_until(f"return document.getElementById('screen').height === {min(inner[1], inner[0] * 3 // 4)}")
        width, height = self.page.canvas_size()
        self.assertLessEqual(abs(width * 3 - height * 4), 4, "the canvas is not 4:3")
        # The F11 press went to the page, not to the show as a key: the prompt's field is empty.
        self.page.wait_for(expected_frames(width, height, [])[4])
        self.assertEqual(self.page.state()["phase"], "playing")
        self.assert_no_errors()

    def click_fullscreen_button(self):
        # Over the picture the button shows only as the pointer moves, and not on the title card.
        self.wait_until("return performance.now() - zepmorlPage.state.startedAt > 2100", timeout=3.0)
        screen = self.page.driver.find_element(By.ID, "screen")
        ActionChains(self.page.driver).move_to_element_with_offset(screen, 5, 5).move_by_offset(3, 3).perform()
        self.page.driver.find_element(By.ID, "fullscreen").click()

    def wait_until(self, script, timeout=2.0):
        deadline = time.monotonic() + timeout
        while not self.page.js(script):
            self.assertLess(time.monotonic(), deadline, script)
            time.sleep(0.02)

    def test_tab_hidden_during_a_pause_goes_on_to_its_deadlines_when_shown(self):
        self.start([])
        self.page.wait_for(self.frames[0])
        started = self.page.state()["startedAt"]
        show_tab = self.page.driver.current_window_handle
        self.page.driver.switch_to.new_window("tab")
        time.sleep(4.5)
        self.page.driver.switch_to.window(show_tab)
        back = self.page.js("return performance.now()")
        self.assertEqual(self.page.js("return window.__visibility")[:1], ["hidden"])
        # Title card and start-up log are 3.6 s of pauses. A hidden tab's timers may
        # fire up to a second late, so one 0.6 s pause of the log may still be running.
        self.assertGreater(back - started, 3600 + 500)
        self.page.wait_for(self.frames[4], timeout=1.0)
        self.assert_no_errors()

    def test_page_frozen_during_a_pause_goes_on_to_its_deadlines_when_resumed(self):
        # As a phone freezes a page in the background: no timer runs at all meanwhile.
        self.start([])
        self.page.wait_for(self.frames[0])
        started = self.page.state()["startedAt"]
        self.page.driver.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "frozen"})
        time.sleep(4.5)
        self.page.driver.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "active"})
        back = self.page.js("return performance.now()")
        lifecycle = self.page.js("return window.__visibility")
        self.assertEqual([state for state in lifecycle if state in ("frozen", "resumed")], ["frozen", "resumed"])
        self.assertGreater(back - started, 3600 + 500)
        # The title card's deadline passed while frozen; the start-up log's three pauses follow in 1.8 s.
        for frame in self.frames[1:4]:
            self.page.wait_for(frame, timeout=1.0)
        self.page.wait_for(self.frames[4], timeout=1.0)
        self.assertLess(self.page.js("return performance.now()") - back, 2500)
        self.assert_no_errors()


class HighDensityScreenTest(unittest.TestCase):
    def test_canvas_has_a_pixel_for_every_device_pixel(self):
        for ratio in (2, 1.5):
            with self.subTest(device_pixel_ratio=ratio):
                page = Page(800, 700, pixel_ratio=ratio)
                self.addCleanup(page.close)
                width, height = page.canvas_size()
                box = page.js("const r = document.getElementById('screen').getBoundingClientRect();"
                              "return [r.left, r.top, r.width, r.height]")
                self.assertEqual((width, height), (round(box[2] * ratio), round(box[3] * ratio)))
                for edge in box[:2]:
                    self.assertAlmostEqual(edge * ratio, round(edge * ratio), places=3, msg="not on a device pixel")
                frames = expected_frames(width, height, [])
                page.press(" ")
                page.wait_for(frames[0])
                page.wait_for(frames[1])
                self.assertEqual(page.errors(), [])


if __name__ == "__main__":
    unittest.main()
