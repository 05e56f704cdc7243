"""What tests/run_all.py needs to know of each nox session, declared beside
the session in noxfile.py with `stage`:

    @stage(packages=("debootstrap",), minutes=3)
    @nox.session(name="sid-tree", venv_backend="none")
    def sid_tree(session): ...

- packages: the Debian packages it needs, installed when it starts (as
  root; otherwise it fails naming them) and by the driver before any
  session starts;
- needs: the sessions that must have passed before it starts. A name is
  also handed to nox as `requires=`, so that `nox -s` runs it first; a
  mapping {parameter: {value: session}} names one that depends on the
  session's parameter (nox's own `requires=` cannot), as the wheel does;
- pytest: it runs the Python suite, so it gets the arguments after `--`
  and counts among the suites of the driver's summary;
- minutes: about how long it takes alone, with which the driver starts
  first the sessions at the head of the longest chains.

`python -m tests.harness.stages` (with nox importable) prints them all as
JSON, by the name nox gives the session function, which is the `name` of
`nox --json -l`.
"""

from __future__ import annotations

import functools
import json
import runpy
import sys

from . import ROOT, apt

STAGES: dict = {}


def stage(*, packages=(), needs=(), pytest=False, minutes=1.0):
    """Records the facts of the nox session below it (see the module's text)."""

    def register(func):
        # func is nox's own record of the session: name it, hand nox the
        # fixed prerequisites, and install the packages when it runs.
        if not hasattr(func, "requires"):
            raise TypeError(f"@stage goes above @nox.session, not below it ({func.__name__})")
        STAGES[func.name or func.__name__] = {
            "packages": list(packages), "needs": list(needs), "pytest": pytest,
            "minutes": minutes}
        func.requires = [*func.requires, *(need for need in needs if isinstance(need, str))]
        if packages:
            body = func.func

            @functools.wraps(body)
            def with_packages(session, *args, **kwargs):
                try:
                    apt.install(packages, session.log)
                except apt.Unavailable as error:
                    session.error(str(error))
                return body(session, *args, **kwargs)

            func.func = with_packages
        return func

    return register


def needs_of(name: str, call_spec: dict, stages: dict) -> list:
    """The sessions the session `name` with these parameters waits for."""
    needs = []
    for need in stages.get(name, {}).get("needs", []):
        if isinstance(need, str):
            needs.append(need)
        else:
            needs += [by_value[call_spec[parameter]] for parameter, by_value in need.items()
                      if call_spec.get(parameter) in by_value]
    return needs


def main() -> int:
    sys.path.insert(0, str(ROOT))
    runpy.run_path(str(ROOT / "noxfile.py"))
    from tests.harness import stages  # the module the noxfile filled
    json.dump(stages.STAGES, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
