"""Placeholder."""


def _missing(*args, **kwargs):
    raise NotImplementedError("not written yet")


build_ordinary = get = build_release = _missing
