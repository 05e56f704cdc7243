#!/usr/bin/env python3
"""Record a `tavik batch` run in a terminal, for the batch page.

    python docs/tools/record_batch.py docs/batch.cast docs/batch.png

Runs `tavik batch` (the console script beside this interpreter) on 24 prompts, four at a time, in a
pseudo-terminal of 80 columns (so that its progress line is drawn), against
a small agent that answers after 0.5 to 2 s and fails on one prompt. Writes
what the terminal received as an asciinema v2 recording (`asciinema play
docs/batch.cast`), and the screen at the end as a PNG, drawn with matplotlib
(the dependency group "bench"). Run it with an interpreter that has tavik
installed.
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import pty
import select
import struct
import sys
import tempfile
import termios
import time
from pathlib import Path

COLUMNS, ROWS = 80, 12
COMMAND_LINE = "tavik batch prompts.txt -o results.jsonl -j 4"

# Answers after a while that the prompt's number sets; "exit 3" fails.
AGENT = r"""#!/bin/sh
for prompt; do :; done
case $prompt in "exit "*) sleep 1; exit "${prompt#exit }" ;; esac
tenths=$(( 5 + ${prompt##* } * 7 % 16 ))
sleep "$((tenths / 10)).$((tenths % 10))"
printf '{"type":"turn.result","result":{"answer":"done: %s"}}\n' "$prompt"
"""


def record(folder: Path) -> list:
    """(seconds since the start, text) of everything the terminal received."""
    agent = folder / "agent"
    agent.write_text(AGENT)
    agent.chmod(0o755)
    prompts = [f"Review module {n}" for n in range(1, 25)]
    prompts[9] = "exit 3"
    (folder / "prompts.txt").write_text("\n".join(prompts) + "\n")
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.environ.update(TAVIK_BIN=str(agent), TERM="xterm-256color", COLUMNS=str(COLUMNS))
        # The console script, as the command line shows: under "python -m
        # tavik" the messages would begin with that instead.
        tavik = str(Path(sys.executable).parent / "tavik")
        os.execv(tavik, COMMAND_LINE.split())
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    started = time.monotonic()
    frames = [(0.0, f"$ {COMMAND_LINE}\r\n")]
    while True:
        ready, _, _ = select.select([terminal], [], [], 30)
        if not ready:
            break
        try:
            data = os.read(terminal, 4096)
        except OSError:  # the other end is gone
            break
        if not data:
            break
        frames.append((time.monotonic() - started + 0.5, data.decode("utf-8", "replace")))
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    frames.append((frames[-1][0] + 0.2, f"$ echo $?\r\n{code}\r\n$ "))
    return frames


def screen(frames: list) -> list:
    """The lines on the screen at the end: enough of a terminal for what
    tavik writes (text, CR, LF and erase to the end of the line)."""
    lines, row, column = [""], 0, 0
    text = "".join(data for _, data in frames)
    index = 0
    while index < len(text):
        if text.startswith("\x1b[K", index):
            lines[row] = lines[row][:column]
            index += 3
            continue
        char = text[index]
        index += 1
        if char == "\r":
            column = 0
        elif char == "\n":
            row += 1
            if row == len(lines):
                lines.append("")
        else:
            line = lines[row].ljust(column)
            lines[row] = line[:column] + char + line[column + 1:]
            column += 1
    return lines


def draw(lines: list, out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    height = 0.25 * (len(lines) + 1)
    figure = plt.figure(figsize=(8.6, height), dpi=120)
    figure.patch.set_facecolor("#1e1e1e")
    figure.text(0.012, 1 - 0.15 / height, "\n".join(lines), family="DejaVu Sans Mono",
                fontsize=10, color="#e6e6e6", va="top", ha="left", linespacing=1.5,
                parse_math=False)
    figure.savefig(out, facecolor=figure.get_facecolor(), metadata={"Software": None})
    plt.close(figure)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cast", type=Path, help="the asciinema v2 recording to write")
    parser.add_argument("png", type=Path, help="the still of the last screen to write")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        frames = record(Path(folder))
    header = {"version": 2, "width": COLUMNS, "height": ROWS, "timestamp": int(time.time()),
              "title": COMMAND_LINE, "env": {"TERM": "xterm-256color", "SHELL": "/bin/sh"}}
    with open(options.cast, "w") as cast:
        cast.write(json.dumps(header) + "\n")
        for seconds, data in frames:
            cast.write(json.dumps([round(seconds, 3), "o", data], ensure_ascii=False) + "\n")
    draw(screen(frames), options.png)
    print("\n".join(screen(frames)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
