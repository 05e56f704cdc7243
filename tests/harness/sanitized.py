"""Placeholder until the session is ported; the session fails."""


def interpreter():
    return "3.12"


def run_suite(*args, **kwargs):
    raise NotImplementedError("not ported yet")
