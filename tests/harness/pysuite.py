"""Placeholder."""


def run(*args, **kwargs):
    raise NotImplementedError("not written yet")
