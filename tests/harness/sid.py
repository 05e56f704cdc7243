"""Placeholder until the session is ported; the session fails."""

VERSIONS = ("3.14", "3.15")


def _missing(*args, **kwargs):
    raise NotImplementedError("not ported yet")


prepare = run_suite = _missing
