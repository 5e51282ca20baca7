#!/usr/bin/env python3
"""Keeps the README's quotes of the benchmark true to what one run printed.

  readme_figures.py check README.md OUTPUT    exit 1, naming the quote, when one drifted
  readme_figures.py update README.md OUTPUT   rewrite every quote from this run's text

A quote is the fenced block right after a line `<!-- bench: HEADING; HEADING -->`.
It holds, in that order and whole, the paragraphs of the output (separated by
blank lines) whose first line starts with each HEADING. A quote keeps its shape
when its text equals the run's with every number and every verdict blanked out,
so fresh figures pass and a changed, dropped or reordered line does not. A part
that says it was skipped in this run is not held to its quote.
"""
import re
import sys

MARKER = re.compile(r"^<!-- bench: (.+) -->$")
RUN_LINE = "zepmorl benchmark"  # the paragraph that names the run


def paragraphs(text):
    found = []
    for block in re.split(r"\n[ \t]*\n", text.strip("\n")):
        if block.strip():
            found.append(block.rstrip())
    return found


def section(output_paragraphs, heading):
    for p in output_paragraphs:
        if p.startswith(heading):
            return p
    raise LookupError(f"the benchmark printed no paragraph starting with '{heading}'")


SKIPPED = re.compile(r"^\s*skipped:", re.MULTILINE)


def quoted_text(output_paragraphs, headings):
    """The quote's text in this run, or None where the run skipped that part
    (it says so, and may leave out the rest of the quote's paragraphs)."""
    found = [p for h in headings for p in output_paragraphs if p.startswith(h)][:len(headings)]
    if any(SKIPPED.search(p) for p in found):
        return None
    return "\n\n".join(section(output_paragraphs, h) for h in headings)


def shape(text):
    lines = []
    for p in paragraphs(text):
        if p.startswith(RUN_LINE):
            lines.append(RUN_LINE)  # which run, where and of what program: no shape of its own
        else:
            for line in p.splitlines():
                line = re.sub(r"[-+]?\d+(\.\d+)?", "#", line)
                line = re.sub(r"\b(met|MISSED)\b", "VERDICT", line)
                lines.append(re.sub(r"\s+", " ", line).strip())
        lines.append("")
    return lines


def quotes(readme_lines):
    """Yields (headings, first line of the block's text, line after its closing fence)."""
    for i, line in enumerate(readme_lines):
        m = MARKER.match(line.strip())
        if not m:
            continue
        if i + 1 >= len(readme_lines) or not readme_lines[i + 1].startswith("```"):
            raise ValueError(f"README line {i + 1}: a bench marker not followed by a fenced block")
        end = i + 2
        while end < len(readme_lines) and not readme_lines[end].startswith("```"):
            end += 1
        headings = [h.strip() for h in m.group(1).split(";") if h.strip()]
        yield headings, i + 2, end


def check(readme, output):
    lines = readme.splitlines()
    out = paragraphs(output)
    problems = []
    skipped = []
    count = 0
    for headings, start, end in quotes(lines):
        count += 1
        try:
            measured = quoted_text(out, headings)
        except LookupError as e:
            problems.append(f"{'; '.join(headings)}: {e}")
            continue
        # A part that this run could not measure (say, without root) has nothing to hold a quote to.
        if measured is None:
            skipped.append("; ".join(headings))
            continue
        want = shape(measured)
        got = shape("\n".join(lines[start:end]))
        if got != want:
            first = next((k for k in range(max(len(got), len(want)))
                          if k >= len(got) or k >= len(want) or got[k] != want[k]))
            problems.append(f"{'; '.join(headings)}: README line {start + first + 1} differs in shape from the "
                            f"benchmark's output ({'; '.join(headings)}): run scripts/bench --update-readme")
    return count - len(skipped), problems, skipped


def update(readme, output):
    lines = readme.splitlines()
    out = paragraphs(output)
    result = []
    last = 0
    for headings, start, end in quotes(lines):
        measured = quoted_text(out, headings)
        if measured is None:
            continue  # the quote of an earlier run that did measure it stays
        result += lines[last:start]
        result += measured.splitlines()
        last = end
    result += lines[last:]
    return "\n".join(result) + "\n"


def main(argv):
    if len(argv) != 4 or argv[1] not in ("check", "update"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    readme_path, output_path = argv[2], argv[3]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read()
    with open(output_path, encoding="utf-8") as f:
        output = f.read()
    if argv[1] == "update":
        with open(readme_path, "w", encoding="utf-8") as f:
            f.write(update(readme, output))
        return 0
    count, problems, skipped = check(readme, output)
    for p in problems:
        print(f"README figures: {p}", file=sys.stderr)
    if not problems:
        print(f"README figures: {count} quoted blocks keep the shape of this run's output"
              + "".join(f"; not measured in this run: {s}" for s in skipped))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
