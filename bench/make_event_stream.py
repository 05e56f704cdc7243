#!/usr/bin/env python3
"""Write a synthetic agent event stream: one JSON document per line.

The stream looks like what a coding agent prints during a long turn: thread
and turn events, item events carrying agent messages, reasoning, command
executions with long outputs and file changes, the occasional banner line
that is not JSON, and a final turn.result event. Text mixes ASCII with
non-ASCII characters and JSON escapes (some lines are written with every
non-ASCII character escaped, surrogate pairs included); numbers cover
unsigned and negative integers and floats with and without exponents.
Lines are written as Python's json.dumps writes them, with a space after
every comma and colon.

Two character sets: "unicode" (the default) mixes accented, CJK and emoji
words into the text; "ascii" is the same stream with every such word,
path and log line replaced by ASCII ones, so that nothing in it (escapes
included) stands for a character above U+007F.

The same seed, size and character set always give the same bytes.

    python3 bench/make_event_stream.py OUT [--size-mib 64] [--seed 1] [--charset ascii]
"""

from __future__ import annotations

import argparse
import json
import random
import sys

WORDS = (
    "the function returns early when the buffer is empty so callers never see "
    "a partial line parse config module handler request response cache index "
    "test build fix refactor error value result stream thread token retry "
    "Café prêt über Straße naïve résumé façade Ærø smörgåsbord "
    "日本語 テスト 变更 文件 한국어 Привет мир γειά σου 🚀 ✓ 🎉 👍🏽 ∑ → ≤"
).split()

PATHS = (
    "src/main.rs", "src/lib/reader.cpp", "README.md", "tests/test_api.py",
    "docs/guide/日本語.md", "pkg/über/handler.go", "web/src/App.tsx",
    "Cargo.toml", "scripts/build step.sh", "data/naïve\tfile.json",
)

COMMANDS = (
    'bash -lc "rg -n \\"TODO\\" src"', "bash -lc 'cargo test --quiet'",
    "bash -lc 'ls -la'", 'bash -lc "sed -n 1,200p src/lib/reader.cpp"',
    "bash -lc 'git diff --stat'", "bash -lc 'python3 -m pytest -q tests'",
    'bash -lc "printf \'%s\\n\' \\"a\\tb\\\\c\\""',
)

LOG_LINES = (
    "   Compiling tavik v0.1.0 (/home/user/src/tavik)",
    "test reader::parses_nested_arrays ... ok",
    "warning: unused variable: `len` --> src/main.rs:42:9",
    "drwxr-xr-x  5 user user 4096 Dec 22 15:36 src",
    "-rw-r--r--  1 user user 2686 Dec 22 15:36 CMakeLists.txt",
    "    let value = parse(\"{\\\"a\\\":1}\")?;",
    "\tat com.example.Handler.run(Handler.java:117)",
    "FAILED tests/test_api.py::test_unicode - AssertionError: 'é' != 'e'",
    "src/lib/reader.cpp:211:    // TODO: 日本語 keys",
    "100%|██████████| 42/42 [00:01<00:00, 35.12it/s]",
    " 3 files changed, 120 insertions(+), 7 deletions(-)",
    "C:\\Users\\build\\out\\main.obj: done",
)

BANNERS = (
    "example agent 0.1 (research preview)",
    "[warn] rate limited, retrying in 2s",
    "Reconnecting… 1/5",
    "",
)


ASCII_WORDS = tuple(word for word in WORDS if word.isascii()) + (
    "cafe", "pret", "uber", "strasse", "naive", "resume", "facade", "aero", "smorgasbord",
    "nihongo", "tesuto", "bian", "wenjian", "hangugeo", "privet", "mir", "geia", "sou",
    "rocket", "check", "tada", "thumbs", "sum", "arrow", "le",
)


def ascii_text(text: str) -> str:
    """The ASCII stand-in of a text: every character above U+007F becomes '?'."""
    return "".join(c if c.isascii() else "?" for c in text)


class Stream:
    def __init__(self, seed: int, charset: str = "unicode") -> None:
        self.rng = random.Random(seed)
        self.item = 0
        self.ascii = charset == "ascii"
        if self.ascii:
            self.word_list = ASCII_WORDS
            self.paths = tuple(ascii_text(path) for path in PATHS)
            self.log_lines = tuple(ascii_text(line) for line in LOG_LINES)
            self.banners = tuple(ascii_text(line) for line in BANNERS)
        else:
            self.word_list, self.paths, self.log_lines, self.banners = (
                WORDS, PATHS, LOG_LINES, BANNERS)

    def words(self, low: int, high: int) -> str:
        rng = self.rng
        text = " ".join(rng.choice(self.word_list) for _ in range(rng.randint(low, high)))
        if rng.random() < 0.15:
            text += '\n\n```\nquote "this" and a back\\slash\tthen tab\n```'
        return text

    def number(self) -> float:
        rng = self.rng
        return round(rng.uniform(-1.0, 1.0), rng.randint(1, 6)) * 10.0 ** rng.randint(-9, 21)

    def next_item_id(self) -> str:
        self.item += 1
        return f"item_{self.item}"

    def agent_message(self) -> dict:
        return {"id": self.next_item_id(), "type": "agent_message", "text": self.words(3, 60)}

    def reasoning(self) -> dict:
        return {"id": self.next_item_id(), "type": "reasoning",
                "text": "**" + self.words(1, 4) + "**\n\n" + self.words(5, 40)}

    def command_execution(self) -> dict:
        rng = self.rng
        lines = [rng.choice(self.log_lines) for _ in range(rng.randint(1, 30))]
        return {
            "id": self.next_item_id(), "type": "command_execution",
            "command": rng.choice(COMMANDS),
            "aggregated_output": "\n".join(lines) + "\n",
            "exit_code": rng.choice((0, 0, 0, 1, 2, 101, -1, -9)),
            "duration_ms": rng.randint(1, 90_000),
            "cpu_seconds": self.number(),
            "status": rng.choice(("completed", "failed", "in_progress")),
        }

    def file_change(self) -> dict:
        rng = self.rng
        changes = [{"path": rng.choice(self.paths), "kind": rng.choice(("add", "update", "delete")),
                    "hunks": [[rng.randint(1, 5000), rng.randint(-40, 40)]
                              for _ in range(rng.randint(0, 4))]}
                   for _ in range(rng.randint(1, 6))]
        return {"id": self.next_item_id(), "type": "file_change", "changes": changes,
                "status": "completed"}

    def todo_list(self) -> dict:
        rng = self.rng
        return {"id": self.next_item_id(), "type": "todo_list",
                "items": [{"text": self.words(2, 10), "completed": rng.random() < 0.5}
                          for _ in range(rng.randint(1, 8))]}

    def tool_call(self) -> dict:
        rng = self.rng
        return {"id": self.next_item_id(), "type": "mcp_tool_call", "server": "docs",
                "tool": "search", "arguments": {"query": self.words(1, 6), "limit": rng.randint(1, 50),
                                                "filters": {"lang": ["en", "ja", "de"],
                                                            "score_min": self.number(),
                                                            "nested": [[1, [2, [3, None]]], {}, []]}},
                "result": None if rng.random() < 0.3 else {"hits": rng.randint(0, 10**6)}}

    def usage(self) -> dict:
        rng = self.rng
        return {"input_tokens": rng.randint(0, 2_000_000), "cached_input_tokens": rng.randint(0, 10**6),
                "output_tokens": rng.randint(0, 100_000), "cost_usd": self.number(),
                "balance_delta": -rng.randint(1, 10**12), "lifetime_tokens": 18446744073709551615,
                "floor": -9223372036854775808, "ratio": rng.random(), "scale": 1.5e300,
                "tiny": 5e-324, "zero": 0, "negative_zero": -0.0}

    def item_event(self) -> dict:
        rng = self.rng
        make = rng.choices((self.agent_message, self.reasoning, self.command_execution,
                            self.file_change, self.todo_list, self.tool_call),
                           weights=(30, 25, 20, 10, 8, 7))[0]
        kind = rng.choices(("item.completed", "item.started", "item.updated"), weights=(6, 2, 2))[0]
        return {"type": kind, "item": make()}

    def lines(self):
        """Endless event lines (bytes, without the line feed), one turn after another."""
        rng = self.rng
        yield self.banners[0]
        yield self.encode({"type": "thread.started",
                           "thread_id": "0199a213-81c0-7800-8aa1-bbab2a035a53"})
        while True:
            yield self.encode({"type": "turn.started"})
            for _ in range(rng.randint(5, 60)):
                if rng.random() < 0.002:
                    yield rng.choice(self.banners)
                yield self.encode(self.item_event())
            yield self.encode({"type": "turn.completed", "usage": self.usage()})

    def encode(self, event: dict) -> str:
        # One line in five escapes every non-ASCII character (\u00e9, \ud83d\ude80).
        ascii_only = self.rng.random() < 0.2
        return json.dumps(event, ensure_ascii=ascii_only)


def final_line(stream: Stream, events: int) -> str:
    answer = "Done: résumé ready ✓ — 日本語 🚀\n\"quoted\"\\path"
    result = {"status": "completed", "events": events,
              "answer": ascii_text(answer) if stream.ascii else answer,
              "files": list(stream.paths[:4]), "score": -0.5, "usage": stream.usage()}
    return json.dumps({"type": "turn.result", "result": result}, ensure_ascii=False)


def write_stream(path: str, size: int, seed: int, charset: str) -> int:
    stream = Stream(seed, charset)
    reserve = 2048  # room for the final turn.result line
    written = 0
    count = 0
    with open(path, "wb") as out:
        for line in stream.lines():
            data = (line + ("\r\n" if stream.rng.random() < 0.05 else "\n")).encode("utf-8")
            if written + len(data) + reserve > size:
                break
            out.write(data)
            written += len(data)
            count += 1
        data = (final_line(stream, count) + "\n").encode("utf-8")
        out.write(data)
    return count + 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("--size-mib", type=float, default=64.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--charset", choices=("unicode", "ascii"), default="unicode")
    options = parser.parse_args()
    lines = write_stream(options.output, int(options.size_mib * 1024 * 1024), options.seed,
                         options.charset)
    print(f"{options.output}: {lines} lines", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
