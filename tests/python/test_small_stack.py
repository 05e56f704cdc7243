"""run() on a thread with the smallest stack Python allows (32 KiB up to 3.13).

Every walk over a document (reading it, writing it for json.loads,
converting it) handles the deepest document the reader accepts there. Each
case runs in a fresh interpreter, so that a crash fails the case instead of
the test run.
"""

import json
import os
import subprocess
import sys

import pytest

from conftest import SMALLEST_THREAD_STACK, run_python, skip_unless_json_loads_fits_smallest_stack

# 127 open containers, the most the reader accepts, arrays and objects mixed.
PAYLOAD = '[{"a":' * 63 + "1" + "}]" * 63  # 126, one more in the turn.result around it
DEEPEST = '{"a":' + PAYLOAD + "}"
TOO_DEEP = "[" + DEEPEST + "]"
TURN_RESULT = '{"type":"turn.result","result":%s}\n'

# The outcome is printed by the main thread, which has the usual stack.
ON_SMALL_STACK = SMALLEST_THREAD_STACK + """
import json, threading
import _tavik
outcome = []
def call():
    try:
        outcome.append(_tavik.run("p", json_events=%s))
    except Exception as error:
        outcome.append("%%s: %%s" %% (type(error).__name__, error))
thread = threading.Thread(target=call)
thread.start()
thread.join()
print(outcome[0] if isinstance(outcome[0], str) else json.dumps(outcome[0], sort_keys=True))
"""


@pytest.mark.parametrize(
    "fake, output, json_events, expected",
    [
        pytest.param(DEEPEST, None, True, [json.loads(DEEPEST), None], id="fake result"),
        pytest.param(
            None, TURN_RESULT % PAYLOAD, True,
            [json.loads(PAYLOAD), [json.loads(TURN_RESULT % PAYLOAD)]], id="result payload"),
        pytest.param(
            None, TURN_RESULT % PAYLOAD, False, [json.loads(PAYLOAD), None],
            id="result payload without events"),
        pytest.param(
            None, DEEPEST + "\n" + TOO_DEEP + "\n" + TURN_RESULT % "1", True,
            [1, [json.loads(DEEPEST), {"type": "turn.result", "result": 1}]], id="events"),
        pytest.param(
            TOO_DEEP, None, True,
            # The 128th opening bracket is the innermost one.
            "RuntimeError: invalid TAVIK_FAKE_RESULT: recursion limit exceeded at line 1 column 380",
            id="fake result one level too deep"),
    ],
)
def test_deepest_document_on_smallest_thread_stack(agent, fake, output, json_events, expected):
    if not isinstance(expected, str):
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            # json.loads alone fits there; below the module's three
            # instrumented frames on the way to it, it no longer does.
            pytest.skip("under AddressSanitizer the instrumented frames leave json.loads too "
                        "little of this stack for 127 levels")
        skip_unless_json_loads_fits_smallest_stack([DEEPEST])
    env = {"TAVIK_FAKE_RESULT": fake} if fake is not None else {
        "TAVIK_BIN": agent, "EXAMPLE_AGENT_OUTPUT": output}
    done = run_python(ON_SMALL_STACK % json_events, env=env)
    shown = expected if isinstance(expected, str) else json.dumps(expected, sort_keys=True)
    assert (done.returncode, done.stdout) == (0, shown + "\n"), done.stderr


# tavik.run: the first call of the process on such a thread, or a later one.
TAVIK_ON_SMALL_STACK = SMALLEST_THREAD_STACK + """
import sys, threading
import tavik
if sys.argv[1] == "warm":
    tavik.run("p")
outcome = []
def call():
    try:
        outcome.append(tavik.run("p").result)
    except Exception as error:
        outcome.append("%s: %s" % (type(error).__name__, error))
thread = threading.Thread(target=call)
thread.start()
thread.join()
print(outcome)
"""


@pytest.mark.parametrize("imports", ["cold", "warm"])
def test_tavik_run_on_smallest_thread_stack(imports):
    done = subprocess.run([sys.executable, "-c", TAVIK_ON_SMALL_STACK, imports],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "TAVIK_FAKE_RESULT": '{"a": [1]}'})
    assert (done.returncode, done.stdout) == (0, "[{'a': [1]}]\n"), done.stderr
