"""The documents' benchmark quotes: fresh numbers pass, a changed shape does not, in every file they live in."""
import contextlib
import io
import os
import sys
import tempfile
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

    def test_where_it_goes_by_part_holds_across_releases(self):
        # One run's line on Debian 12; the others are what another run prints.
        debian_12 = ("SERVED UNDER LOAD\n    ssh 300: CPU ms/session: listener 0.85, daemon 16.77, wrapper 7.07, "
                     "show 3.37; PSS MiB/session: daemon 1.948 wrapper 0.094 show 0.326")
        readme = README.format(quote=debian_12).replace("zepmorl benchmark; GOALS", "SERVED UNDER LOAD")
        cases = [
            ("Debian 13's figures", debian_12.replace("16.77", "17.86").replace("1.948", "2.283"), True),
            ("a part dropped", debian_12.replace(", wrapper 7.07", ""), False),
            ("figures by process name", debian_12.replace("daemon 16.77", "sshd-auth 0.10, sshd-session 16.67"), False),
        ]
        for name, output, holds in cases:
            with self.subTest(name):
                self.assertEqual(readme_figures.check(readme, OUTPUT + "\n" + output + "\n")[1] == [], holds)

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


class QuotesInEveryDocument(unittest.TestCase):
    """The project's Markdown files, as main() finds them from a project's root."""

    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)
        self.output = os.path.join(self.root.name, "figures.txt")
        self.write("figures.txt", OUTPUT)

    def write(self, name, text):
        path = os.path.join(self.root.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.root.name, name), encoding="utf-8") as f:
            return f.read()

    def main(self, *args):
        """exit status and stderr of main() run in the project's root"""
        err = io.StringIO()
        cwd = os.getcwd()
        os.chdir(self.root.name)
        try:
            with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
                status = readme_figures.main(["readme_figures.py", *args, "figures.txt"], root=".")
        finally:
            os.chdir(cwd)
        return status, err.getvalue()

    def test_a_drifted_quote_is_named_by_its_file_and_line_wherever_it_lives(self):
        self.write("README.md", "# front door\nno figures here\n")
        self.write("docs/benchmark.md", README.format(quote=GOALS_QUOTE))
        self.write("docs/window.md", README.format(quote=GOALS_QUOTE.replace("peak RSS", "peak memory")))
        # A build tree's copies are not the project's documents.
        self.write("build/release/docs/old.md", README.format(quote="GOALS\n  stale"))
        status, err = self.main("check")
        self.assertEqual(status, 1)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn(os.path.join("docs", "window.md") + " line 9 ", err)

    def test_no_quote_anywhere_fails(self):
        self.write("README.md", "# front door\n")
        self.write("docs/serving.md", "no figures\n")
        status, err = self.main("check")
        self.assertEqual(status, 1)
        self.assertIn("no document holds a quote", err)

    def test_a_marker_without_its_block_is_named(self):
        self.write("docs/web.md", "<!-- bench: GOALS -->\ntext, no fence\n")
        status, err = self.main("check")
        self.assertEqual(status, 1)
        self.assertIn(os.path.join("docs", "web.md") + " line 1", err)

    def test_update_rewrites_each_file_that_quotes_and_no_other(self):
        self.write("README.md", README.format(quote="GOALS\n  old"))
        self.write("docs/benchmark.md", README.format(quote="GOALS\n  old").replace("Some words.", "Other words."))
        self.write("docs/pictures.md", "no figures\n")
        self.assertEqual(self.main("update")[0], 0)
        for name in ("README.md", "docs/benchmark.md"):
            self.assertIn("  peak RSS          3.13 MiB     < 4 MiB    met", self.read(name))
        self.assertTrue(self.read("docs/benchmark.md").startswith("Other words.\n"))
        self.assertEqual(self.read("docs/pictures.md"), "no figures\n")
        self.assertEqual(self.main("check"), (0, ""))


if __name__ == "__main__":
    unittest.main()
