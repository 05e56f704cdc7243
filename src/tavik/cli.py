"""The command line: ``tavik run PROMPT`` and ``tavik batch PROMPTS -o RESULTS``."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, Optional, Sequence

EXIT_FAILED = 1
EXIT_USAGE = 2

DESCRIPTION = "Run the codex agent on one prompt, or on many."

STATUSES = """\
exit status:
  0    every call succeeded
  1    a call failed (batch: a prompt of the input has a failure recorded)
  2    a usage error, or a file that cannot be used: the prompts or results
       file (batch), standard output (run)
  130  interrupted by Ctrl-C (SIGINT); 143 by SIGTERM (batch)"""

RUN_EPILOG = """\
The agent is the codex CLI (codex exec, through the bundled adapter
tavik-codex; $TAVIK_CODEX_BIN names another CLI program) with the options
--model, --sandbox, --cd, --skip-git-repo-check and --output-schema, or
the program that --agent names. The result is printed as one line of
JSON; with --events, an object {"result": ..., "events": [...]}, which
for the codex CLI also has "thread_id" and "usage". A failed call prints its error's type
and message on standard error, e.g.
  tavik: AgentFailed: codex exited with exit status: 3

""" + STATUSES

BATCH_EPILOG = """\
PROMPTS holds one prompt a line, or JSON objects {"id": ..., "prompt": ...}:
a line whose first character other than white space is '{' is JSON, any
other line is a prompt as it stands. A prompt without an id has its line
number as its id (counted from 1, blank lines included; blank lines are
skipped). Two prompts with one id are an error, before anything runs.

RESULTS gets one JSON line per finished call as soon as it finishes:
  {"id": "3", "ok": true, "seconds": 12.5, "result": ...}
  {"id": "a1", "ok": false, "seconds": 0.4,
   "error": {"type": "AgentFailed", "message": "codex exited with exit status: 3"}}
A failure's record also has "reason" when the agent said why it failed.
With the codex CLI, a success also records the turn's "thread_id" and its
"usage" (input, cached input and output tokens).
A re-run with the same RESULTS skips the ids it holds, failures included
(--retry-failed runs those again). An unfinished last line, left by a write
that was cut short (a batch killed, or a full disk), is cut off first.
Ctrl-C or SIGTERM starts no more calls, ends the running agents and keeps
every finished result.

""" + STATUSES


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more seconds, not {text}")
    return value


def _add_call_options(parser: argparse.ArgumentParser, events: str) -> None:
    from ._cli_client import add_options

    parser.add_argument("--timeout", type=_seconds, metavar="S",
                        help="end a call (the agent and all it started) after S seconds")
    parser.add_argument("--agent", metavar="PROGRAM",
                        help="another agent program (default: the codex CLI, through the "
                             "bundled adapter tavik-codex); a path with '/' is taken from the "
                             "current directory")
    parser.add_argument("--cwd", "--cd", metavar="DIR", help="the agents' working directory")
    parser.add_argument("--events", action="store_true", help=events)
    add_options(parser)


def parser(prog: Optional[str] = None) -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog=prog or "tavik", description=DESCRIPTION, epilog=STATUSES,
                  formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    run = commands.add_parser("run", help="run one prompt and print its result as JSON",
                              description="Run the agent on PROMPT ('-': read it from "
                                          "standard input)\nand print the result as JSON.",
                              epilog=RUN_EPILOG,
                              formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("prompt", metavar="PROMPT")
    _add_call_options(run, "print the events too")
    batch = commands.add_parser("batch", help="run every prompt of a file, N at a time, "
                                              "into a results file that a re-run resumes",
                                description="Run the agent on every prompt of PROMPTS ('-': "
                                            "standard input), N at a\ntime, appending each "
                                            "result to RESULTS as its call ends.",
                                epilog=BATCH_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    batch.add_argument("prompts", metavar="PROMPTS")
    batch.add_argument("-o", "--output", required=True, metavar="RESULTS",
                       help="the results file (JSON lines), created or appended to")
    batch.add_argument("-j", "--jobs", type=_jobs, default=4, metavar="N",
                       help="calls at a time (default 4)")
    batch.add_argument("--retry-failed", action="store_true",
                       help="run the prompts whose recorded call failed again")
    _add_call_options(batch, "record each call's events too")
    return top


def _complain(prog: str, message: str) -> None:
    sys.stderr.write(f"{prog}: {message}\n")
    sys.stderr.flush()


def _agent(value: Optional[str]) -> Optional[str]:
    # A relative path means the current directory's, as on any command line,
    # and not the agents' working directory.
    return os.path.abspath(value) if value is not None and "/" in value else value


def _check_cwd(prog: str, cwd: Optional[str]) -> bool:
    if cwd is not None and not os.path.isdir(cwd):
        _complain(prog, f"--cwd {cwd}: not a directory")
        return False
    return True


def _print_json(value: Any) -> Optional[str]:
    """Prints one line of JSON; the system's reason when it cannot."""
    text = json.dumps(value, ensure_ascii=False)
    try:
        sys.stdout.buffer.write(text.encode("utf-8", "backslashreplace") + b"\n")
        sys.stdout.flush()
    except OSError as error:
        # What is left in the buffer goes nowhere, so that the flush at exit
        # does not fail again with a traceback.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError):
            pass
        return error.strerror or str(error)
    return None


def _run(prog: str, options: argparse.Namespace) -> int:
    import tavik

    if not _check_cwd(prog, options.cwd):
        return EXIT_USAGE
    if sys.stdout is None:  # descriptor 1 was closed when the interpreter started
        _complain(prog, "standard output is closed: the result would have nowhere to go")
        return EXIT_USAGE
    prompt = options.prompt
    if prompt == "-":
        try:
            prompt = sys.stdin.buffer.read().decode("utf-8")
        except UnicodeDecodeError as error:
            _complain(prog, f"the prompt on standard input is not UTF-8 ({error.reason} at "
                            f"byte {error.start})")
            return EXIT_USAGE
    from ._batch import call_error, call_keywords
    from ._cli_client import UsageError, client

    try:
        commands = client(options)
    except (UsageError, TypeError, ValueError) as error:
        _complain(prog, str(error))
        return EXIT_USAGE
    agent = _agent(options.agent)
    try:
        if commands is not None:
            record = commands.run(prompt, options.timeout, options.events)
            result, events = record["result"], record.get("events")
        else:
            result, events = tavik.run(prompt, events=options.events, timeout=options.timeout,
                                       cwd=options.cwd, agent=agent, **call_keywords(agent))
            record = {"result": result, "events": events}
    except (Exception, tavik.InternalFailure) as error:
        shown = call_error(error)
        _complain(prog, f"{type(shown).__name__}: {shown}")
        return EXIT_FAILED
    failure = _print_json(record if options.events else result)
    if failure is not None:
        _complain(prog, f"cannot write the result to standard output: {failure}")
        return EXIT_USAGE
    return 0


def _read_prompts_file(name: str) -> bytes:
    if name == "-":
        return sys.stdin.buffer.read()
    with open(name, "rb") as file:
        return file.read()


def _batch(prog: str, options: argparse.Namespace) -> int:
    from ._batch import Options, run_batch
    from ._batch_files import InputError, ResultsFile, read_prompts
    from ._cli_client import UsageError, client

    if not _check_cwd(prog, options.cwd):
        return EXIT_USAGE
    try:
        commands = client(options)
    except (UsageError, TypeError, ValueError) as error:
        _complain(prog, str(error))
        return EXIT_USAGE
    try:
        data = _read_prompts_file(options.prompts)
    except OSError as error:
        _complain(prog, f"cannot read {options.prompts}: {error.strerror}")
        return EXIT_USAGE
    try:
        prompts = read_prompts(data, "<stdin>" if options.prompts == "-" else options.prompts)
        results = ResultsFile(options.output)
    except InputError as error:
        _complain(prog, str(error))
        return EXIT_USAGE
    try:
        if results.cut:
            _complain(prog, f"{options.output}: cut off an unfinished last line "
                            f"({results.cut} bytes), left by a write that was cut short (a "
                            "batch killed, or a full disk); its call runs again")
        try:
            outcome = run_batch(prompts, results,
                                Options(options.jobs, options.timeout, options.cwd,
                                        _agent(options.agent), options.events, commands),
                                options.retry_failed, sys.stderr.isatty(), prog)
        except InputError as error:
            _complain(prog, str(error))
            return EXIT_USAGE
        except OSError as error:
            _complain(prog, f"cannot write to {options.output}: {error.strerror or error}; "
                            "the batch stopped, and a re-run goes on from there")
            return EXIT_USAGE
    finally:
        results.close()
    if outcome.interrupted is not None:
        _complain(prog, f"interrupted: the running calls were ended; the finished ones are "
                        f"in {options.output}, and a re-run does the rest")
        return 128 + outcome.interrupted
    if outcome.failed:
        _complain(prog, f"{len(outcome.failed)} of {len(prompts)} prompts failed (their errors "
                        f"are in {options.output})")
        return EXIT_FAILED
    return 0


def main(argv: Optional[Sequence[str]] = None, prog: Optional[str] = None) -> int:
    """The ``tavik`` command; returns its exit status."""
    top = parser(prog)
    options = top.parse_args(argv)
    name = top.prog
    try:
        if options.command == "run":
            return _run(name, options)
        return _batch(name, options)
    except KeyboardInterrupt:
        return 128 + 2
