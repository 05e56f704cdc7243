"""One line of progress, tagged with the stage that prints it."""

from __future__ import annotations


def log(message: str, tag: str = "suite") -> None:
    print(f"[{tag}] {message}", flush=True)
