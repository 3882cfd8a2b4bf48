"""The Python of the user docs runs: every fenced block of README.md and docs/*.md whose
info string is `python` (or `py`, `python3`) is a whole script, run in a child
interpreter of its own in an empty temporary folder, and exits with 0. A block that is
deliberately a few lines out of a longer script is fenced as `python fragment` and is
not run; blocks of other languages (c, cpp, json, ...) are not Python."""
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PYTHON = ("python", "py", "python3")
# An opening or closing fence: three or more backticks or tildes, then the info string.
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")


def fenced_blocks(text):
    """(line of the opening fence, info string, code) of every fenced block of a Markdown
    text, the fence's indentation taken off each line of the code. A block closes at a
    fence of the same character at least as long without an info string (or at the end)."""
    found, lines, k = [], text.split("\n"), 0
    while k < len(lines):
        opening = FENCE.match(lines[k])
        if opening is None or (opening.group(2)[0] == "`" and "`" in opening.group(3)):
            k += 1
            continue
        indent, fence, info = len(opening.group(1)), opening.group(2), opening.group(3).strip()
        start, k = k, k + 1
        code = []
        while k < len(lines):
            closing = FENCE.match(lines[k])
            if (closing is not None and closing.group(2)[0] == fence[0] and len(closing.group(2)) >= len(fence)
                    and not closing.group(3).strip()):
                break
            line = lines[k]
            cut = len(line) - len(line.lstrip(" "))
            code.append(line[min(cut, indent):])
            k += 1
        found.append((start + 1, info, "\n".join(code) + "\n"))
        k += 1
    return found


def runnable(info):
    """Whether a block with this info string is a whole Python script; Error for a Python
    block marked with anything but `fragment`."""
    words = info.split()
    if not words or words[0] not in PYTHON:
        return False
    if words[1:] == ["fragment"]:
        return False
    if len(words) > 1:
        raise ValueError("a Python block is marked %r: the only mark is \"fragment\"" % info)
    return True


class ExtractionTest(unittest.TestCase):
    def test_blocks_and_marks(self):
        text = "\n".join([
            "Text with ``` inline.",           # 1: no fence (backticks in the info string)
            "```python",                       # 2
            "print(1)",
            "```",
            "- a list item:",                  # 5
            "   ```py",                        # 6: indented with its item
            "   x = [",
            "       1]",
            "   ```",
            "````python fragment",             # 10: a longer fence holds a shorter one
            "```",
            "````",
            "~~~json",                         # 13
            "{}",
            "~~~",
            "```python3",                      # 16: unclosed, runs to the end
            "y = 2",
        ])
        self.assertEqual(fenced_blocks(text), [
            (2, "python", "print(1)\n"),
            (6, "py", "x = [\n    1]\n"),
            (10, "python fragment", "```\n"),
            (13, "json", "{}\n"),
            (16, "python3", "y = 2\n"),
        ])
        self.assertEqual([runnable(info) for _, info, _ in fenced_blocks(text)], [True, True, False, False, True])
        with self.assertRaises(ValueError):
            runnable("python skip")


class DocSnippetsTest(unittest.TestCase):
    def test_every_python_block_runs(self):
        files = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
        for path in files:
            with open(path, encoding="utf-8") as f:
                blocks = fenced_blocks(f.read())
            for line, info, code in blocks:
                where = "%s:%d" % (os.path.relpath(path, ROOT), line)
                with self.subTest(block=where):
                    if not runnable(info):
                        continue
                    with tempfile.TemporaryDirectory() as scratch:
                        script = os.path.join(scratch, "snippet.py")
                        with open(script, "w", encoding="utf-8") as f:
                            f.write(code)
                        env = dict(os.environ, TMPDIR=scratch, PYTHONPATH=os.pathsep.join(sys.path))
                        done = subprocess.run([sys.executable, script], cwd=scratch, env=env,
                                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                              universal_newlines=True, timeout=120)
                        self.assertEqual(done.returncode, 0, "%s:\n%s" % (where, done.stdout))


if __name__ == "__main__":
    unittest.main()
