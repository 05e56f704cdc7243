"""tavik on more than one machine: Dask distributed runs calls side by side on
threaded workers, and a call's error comes back as the same tavik exception.

The Dask tests need dask[distributed], which tests/run_all.py installs in one
pytest run, with TAVIK_TEST_DASK=1: there they fail when it is missing, and
elsewhere they skip."""

import os
import pickle
from pathlib import Path

import pytest

import tavik

AGENT = str(Path(__file__).resolve().parent / "agents" / "batch_agent")
# Read at import: every test starts with the TAVIK_ variables removed.
DASK_REQUIRED = os.environ.get("TAVIK_TEST_DASK") == "1"
THREADS = 4


def distributed():
    try:
        import distributed
    except ImportError as error:
        if DASK_REQUIRED:
            pytest.fail(f"TAVIK_TEST_DASK=1, but dask.distributed does not import: {error}")
        pytest.skip("dask.distributed is not installed (tests/run_all.py installs it in one "
                    "pytest run)")
    return distributed


@pytest.fixture(scope="module")
def client():
    """One worker with four threads, talking TCP on the loopback interface.
    The worker runs in this process: a worker process would leave its start
    method's helper process behind as a child of the test run."""
    dask = distributed()
    # Without a dashboard the scheduler still serves HTTP on port 8787 (older
    # releases on every interface): a free port of the loopback one instead.
    with dask.LocalCluster(n_workers=1, threads_per_worker=THREADS, processes=False,
                           protocol="tcp://", host="127.0.0.1", dashboard_address=None,
                           scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}) as cluster:
        with dask.Client(cluster) as connected:
            yield connected


def calls_env(tmp_path, **more):
    # The worker started before any test cleared the environment; each call
    # says what it needs.
    return {"BATCH_AGENT_LOG": str(tmp_path), "TAVIK_FAKE_RESULT": None, **more}


def test_calls_on_one_threaded_worker_run_side_by_side(client, tmp_path):
    # Each agent waits until all four have started: that they finish at all
    # shows that the four calls ran at once, in one process's threads.
    prompt = f"meet {THREADS}"
    futures = client.map(tavik.run, [prompt] * THREADS, pure=False, agent=AGENT, events=False,
                         env=calls_env(tmp_path))
    results = client.gather(futures)
    assert results == [tavik.RunResult({"prompt": prompt}, None)] * THREADS
    assert len((tmp_path / "met").read_text().splitlines()) == THREADS
    # All four in the worker's threads, and over TCP on the loopback interface.
    assert set(client.run(os.getpid).values()) == {os.getpid()}
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")


@pytest.mark.parametrize("prompt, options, kind, message, attributes", [
    ("exit 3", {}, tavik.AgentFailed, "codex exited with exit status: 3",
     {"returncode": 3, "signal": None, "core_dumped": False}),
    ("x", {"agent": "/nonexistent/agent"}, tavik.AgentStartError,
     "failed to execute codex: No such file or directory (os error 2)", {"errno": 2}),
    ("hang x", {"timeout": 0.5}, tavik.AgentTimeout, "codex did not finish within 0.5 seconds",
     {"timeout": 0.5}),
    ("silent", {}, tavik.AgentOutputError, "codex output missing turn.result payload", {}),
    ("x", {"env": {"TAVIK_FAKE_RESULT": "{"}}, tavik.FakeResultError,
     "invalid TAVIK_FAKE_RESULT: EOF while parsing an object at line 1 column 1", {}),
])
def test_errors_arrive_from_a_worker_as_tavik_exceptions(client, tmp_path, prompt, options,
                                                         kind, message, attributes):
    options = {"agent": AGENT, "env": calls_env(tmp_path), **options}
    future = client.submit(tavik.run, prompt, pure=False, **options)
    with pytest.raises(kind) as caught:
        future.result()
    assert type(caught.value) is kind
    assert str(caught.value) == message
    assert {name: getattr(caught.value, name) for name in attributes} == attributes


EXCEPTIONS = [
    tavik.TavikError("m"),
    tavik.AgentError("codex did something"),
    tavik.AgentStartError("failed to execute codex: Permission denied (os error 13)", 13),
    tavik.AgentStartError("failed to execute codex: nul byte found in provided data"),
    tavik.AgentFailed("codex exited with exit status: 3", returncode=3),
    tavik.AgentFailed("codex exited with signal: 11 (SIGSEGV) (core dumped)", signal=11,
                      core_dumped=True),
    tavik.AgentOutputError("codex output missing turn.result payload"),
    tavik.FakeResultError("invalid TAVIK_FAKE_RESULT: trailing characters at line 1 column 5"),
    tavik.AgentTimeout("codex did not finish within 1.5 seconds", 1.5),
    tavik.WorkerError("the worker process was killed by signal 9 (SIGKILL) before it answered",
                      -9),
    tavik.RemoteError("mod.Odd", "odd", "Traceback (most recent call last):\n..."),
    tavik.InternalFailure("out of memory while collecting the output of codex"),
]


def test_the_table_holds_every_tavik_exception():
    exported = {getattr(tavik, name) for name in tavik.__all__}
    classes = {value for value in exported
               if isinstance(value, type) and issubclass(value, BaseException)}
    assert classes == {type(error) for error in EXCEPTIONS}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("error", EXCEPTIONS, ids=lambda e: type(e).__name__)
def test_every_tavik_exception_pickles_with_its_attributes(error, protocol):
    copy = pickle.loads(pickle.dumps(error, protocol=protocol))
    assert type(copy) is type(error)
    assert (str(copy), copy.args) == (str(error), error.args)
    assert vars(copy) == vars(error)
