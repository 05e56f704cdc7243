"""Placeholder until the session is ported; the session fails."""


def _missing(*args, **kwargs):
    raise NotImplementedError("not ported yet")


build_and_test = check = run_suite = _missing
