"""The README's benchmark quotes: fresh numbers pass, a changed shape does not."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import readme_figures  # noqa: E402

OUTPUT = """zepmorl benchmark, 2026-12-24 01:00 UTC, Linux 6.18, 15 CPUs
program: /work/build/zepmorl

GOALS
  figure            measured     goal
  peak RSS          3.13 MiB     < 4 MiB    met
  echo of a key     0.386 ms     <= 2 ms    met

RASTER
  whole frame:      347.72 us
"""

README = """Some words.

<!-- bench: zepmorl benchmark; GOALS -->
```
{quote}
```
More words.
"""

GOALS_QUOTE = """zepmorl benchmark, 2026-11-01 09:30 UTC, Linux 6.1, 2 CPUs

GOALS
  figure            measured     goal
  peak RSS          3.50 MiB     < 4 MiB    met
  echo of a key     2.500 ms     <= 2 ms    MISSED"""


class ReadmeFigures(unittest.TestCase):
    def test_quotes(self):
        cases = [
            ("other numbers and verdicts keep the shape", GOALS_QUOTE, []),
            ("a dropped line", GOALS_QUOTE.replace("  peak RSS          3.50 MiB     < 4 MiB    met\n", ""),
             ["GOALS"]),
            ("a renamed figure", GOALS_QUOTE.replace("peak RSS", "peak memory"), ["GOALS"]),
            ("lines in another order", GOALS_QUOTE.replace(
                "  peak RSS          3.50 MiB     < 4 MiB    met\n  echo of a key     2.500 ms     <= 2 ms    MISSED",
                "  echo of a key     2.500 ms     <= 2 ms    MISSED\n  peak RSS          3.50 MiB     < 4 MiB    met"),
             ["GOALS"]),
        ]
        for name, quote, drifted in cases:
            with self.subTest(name):
                count, problems, _ = readme_figures.check(README.format(quote=quote), OUTPUT)
                self.assertEqual(count, 1)
                self.assertEqual(len(problems), len(drifted), problems)

    def test_a_section_the_benchmark_no_longer_prints(self):
        readme = README.format(quote=GOALS_QUOTE).replace("GOALS -->", "GOALS; WINDOW -->")
        _, problems, _ = readme_figures.check(readme, OUTPUT)
        self.assertEqual(len(problems), 1)
        self.assertIn("WINDOW", problems[0])

    def test_a_part_skipped_in_this_run_is_not_held_to_its_quote(self):
        readme = README.format(quote="RASTER\n  whole frame:      1.00 us\n  one cell:         0.10 us").replace(
            "zepmorl benchmark; GOALS", "RASTER")
        skipped = OUTPUT.replace("  whole frame:      347.72 us", "  skipped: no fonts")
        self.assertEqual(readme_figures.check(readme, skipped)[1], [])
        # Skipped, a part may print none of its later paragraphs, its goals among them.
        readme_with_goals = readme.replace("RASTER -->", "RASTER; GOALS (raster) -->")
        self.assertEqual(readme_figures.check(readme_with_goals, skipped)[1], [])
        self.assertEqual(len(readme_figures.check(readme, OUTPUT)[1]), 1)

    def test_update_quotes_the_run_whole_and_leaves_the_rest(self):
        stale = README.format(quote="GOALS\n  old")
        fresh = readme_figures.update(stale, OUTPUT)
        self.assertIn("  peak RSS          3.13 MiB     < 4 MiB    met", fresh)
        self.assertTrue(fresh.startswith("Some words.\n"))
        self.assertTrue(fresh.endswith("```\nMore words.\n"))
        self.assertNotIn("RASTER", fresh)
        self.assertEqual(readme_figures.check(fresh, OUTPUT)[1], [])


if __name__ == "__main__":
    unittest.main()
