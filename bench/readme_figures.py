#!/usr/bin/env python3
"""Keeps the documents' quotes of the benchmark true to what one run printed.

  readme_figures.py check OUTPUT [FILE...]    exit 1, naming the file and line, when a quote drifted
  readme_figures.py update OUTPUT [FILE...]   rewrite every quote from this run's text

Without FILE, every Markdown file of the project is looked at (README.md,
docs/, and any other; not the build trees), so a quote is checked in whatever
file it moves to. Finding no quote at all is an error, not a pass.

A quote is the fenced block right after a line `<!-- bench: HEADING; HEADING -->`.
It holds, in that order and whole, the paragraphs of the output (separated by
blank lines) whose first line starts with each HEADING. A quote keeps its shape
when its text equals the run's with every number and every verdict blanked out,
so fresh figures pass and a changed, dropped or reordered line does not. A part
that says it was skipped in this run is not held to its quote.
"""
import os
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
            raise ValueError(f"line {i + 1}: a bench marker not followed by a fenced block")
        end = i + 2
        while end < len(readme_lines) and not readme_lines[end].startswith("```"):
            end += 1
        headings = [h.strip() for h in m.group(1).split(";") if h.strip()]
        yield headings, i + 2, end


def check(readme, output, name="README.md"):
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
            problems.append(f"{name}: {'; '.join(headings)}: {e}")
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
            problems.append(f"{name} line {start + first + 1} differs in shape from the benchmark's output "
                            f"({'; '.join(headings)}): run scripts/bench --update-readme")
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


SKIPPED_DIRS = re.compile(r"^(build.*|\..*|node_modules)$")


def project_documents(root):
    """Every Markdown file under root, build trees and hidden folders left out, in a stable order."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not SKIPPED_DIRS.match(d))
        found += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    return found


def documents_with_quotes(paths):
    """(path, text) of each file that holds at least one quote."""
    held = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if any(MARKER.match(line.strip()) for line in text.splitlines()):
            held.append((path, text))
    return held


def check_documents(documents, output):
    """(quotes checked, problems, parts skipped) over every (name, text)."""
    count, problems, skipped = 0, [], []
    for name, text in documents:
        try:
            c, p, s = check(text, output, name)
        except ValueError as e:
            c, p, s = 0, [f"{name} {e}"], []
        count, problems, skipped = count + c, problems + p, skipped + s
    if not documents:
        problems.append("no document holds a quote of the benchmark (a `<!-- bench: ... -->` marker)")
    return count, problems, skipped


def main(argv, root=None):
    if len(argv) < 3 or argv[1] not in ("check", "update"):
        print("\n".join(__doc__.strip().splitlines()[2:4]), file=sys.stderr)
        return 2
    output_path, paths = argv[2], argv[3:]
    root = root or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not paths:
        paths = [os.path.relpath(p) for p in project_documents(root)]
    with open(output_path, encoding="utf-8") as f:
        output = f.read()
    documents = documents_with_quotes(paths)
    if argv[1] == "update":
        for path, text in documents:
            with open(path, "w", encoding="utf-8") as f:
                f.write(update(text, output))
        return 0
    count, problems, skipped = check_documents(documents, output)
    for p in problems:
        print(f"benchmark quotes: {p}", file=sys.stderr)
    if not problems:
        print(f"benchmark quotes: {count} quoted blocks in {', '.join(name for name, _ in documents)} keep the "
              "shape of this run's output" + "".join(f"; not measured in this run: {s}" for s in skipped))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
