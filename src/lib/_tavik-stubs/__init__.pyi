# Types of the _tavik extension module, installed by the wheel as a stub-only
# package. The overloads of run tell a checker when the events are always
# None; they may be None in every call, since TAVIK_FAKE_RESULT returns
# (value, None) whatever the flags say. Editors show the first overload, so
# it is the one most calls use and it carries the whole docstring.

from typing import Any, Literal, overload

__all__ = ["auth", "run"]

@overload
def run(
    prompt: str, json_events: Literal[True] | None = None, json_result: bool | None = None
) -> tuple[Any, list[Any] | None]:
    """Run the agent on prompt and return (result, events).

    Starts the agent as `codex [--json-events] [--json-result] PROMPT`, with
    an empty standard input, its standard error going straight to this
    process's descriptor 2, and waits for it to exit. The prompt is passed as
    one argument, byte for byte, always last. Then the agent's whole standard
    output is read as UTF-8, one JSON document per line:

    - every line that is one JSON document is an event; other lines (banners,
      blank lines, two documents on a line) are skipped silently;
    - the result is the "result" member of the last event that is an object
      with "type": "turn.result" and a "result" member.

    The prompt travels on the agent's command line: Linux takes at most
    131,071 bytes in one argument, and other local users can read it in the
    process list while the agent runs.

    Returns a tuple (result, events): the result as a Python object, and the
    list of all events in output order, or None. The events are None when
    json_events is False, and also whenever TAVIK_FAKE_RESULT is set,
    whatever json_events says: check them for None before use.

    json_events and json_result take True, False or None (None and leaving
    them out both mean True); json_result=False only drops the --json-result
    flag. Objects become dicts whose keys iterate in ascending order of their
    UTF-8 bytes. The conversion goes through json.loads, looked up afresh on
    every call. With TAVIK_FAKE_RESULT set, no agent starts: its value is
    parsed as one JSON document and returned as (value, None).

    Numbers, exactly:

    - A JSON integer (no fraction, no exponent) becomes an int only from
      -2^63 to 2^64-1 (-9223372036854775808 to 18446744073709551615).
      Beyond that it is read as a float: 18446744073709551616 becomes
      1.8446744073709552e19. -0 becomes -0.0.
    - Every other number becomes a float, through a fast decimal-to-double
      conversion that is not correctly rounded: the digits are gathered as
      a 64-bit integer and scaled by a power of ten in double arithmetic.
      Integers and short decimals such as 0.1 come out exact, but about one
      float in ten that json.dumps(random.random()) writes comes back one
      unit in the last place off (0.42451918914251396 gives
      0.4245191891425139), and across all magnitudes about 0.1 to 0.2 % of
      the doubles in shortest form come back two units off
      (9.935963039541207e-14 gives 9.93596303954121e-14; 0.11 to 0.23 % in
      samples of 200,000, none further off). Compare such floats with a
      tolerance, not with ==, when they also come from elsewhere.
    - At the ends of the range: a decimal that rounds to the largest double
      is out of range, so 1.7976931348623158e308 (1.7976931348623157e308 to
      json.loads) makes its line skipped like 1e400; a decimal below the
      smallest subnormal becomes 0.0 (2.4703282292062328e-324, where
      json.loads gives 5e-324).

    Lines, exactly: a line counts as an event only when the module's reader
    accepts it, and that reader has limits that json.loads does not. A line
    that is valid JSON but nests 128 or more arrays and objects, holds a
    number beyond the double range (1e400) or a lone surrogate escape
    ("\\udc00") counts as not JSON: it is skipped like a banner line,
    silently. When such a line is the last turn.result, an earlier
    turn.result's payload is returned:

        {"type":"turn.result","result":1}
        {"type":"turn.result","result":1e400}

    gives (1, [{"type": "turn.result", "result": 1}]).

    Raises TypeError for argument errors, in the interpreter's wording;
    UnicodeEncodeError when the prompt holds a lone surrogate; RuntimeError
    for an invalid TAVIK_FAKE_RESULT ("invalid TAVIK_FAKE_RESULT: ..."), an
    agent that cannot be started ("failed to execute codex: ...", also for a
    prompt holding U+0000 or one too long for the command line), one that
    does not exit with status 0 ("codex exited with ..."), output that is
    not UTF-8 ("invalid UTF-8 output: ...") and output without a result
    ("codex output missing turn.result payload"); whatever json.loads
    raises, unchanged. A fault inside the module itself raises
    _tavik.InternalFailure, which derives directly from BaseException, so
    `except Exception` does not catch it.

    Holds the interpreter lock while the agent runs, so no other thread of
    the process runs meanwhile, and has no time limit.
    """

@overload
def run(
    prompt: str, json_events: Literal[False], json_result: bool | None = None
) -> tuple[Any, None]:
    """Run the agent on prompt and return (result, None): no events are kept
    with json_events False. The first overload says the rest."""

@overload
def run(
    prompt: str, json_events: bool | None = None, json_result: bool | None = None
) -> tuple[Any, list[Any] | None]:
    """Run the agent on prompt and return (result, events), the events a list,
    or None with json_events False or under TAVIK_FAKE_RESULT. The first
    overload says the rest."""

def auth(provider: str | None = None) -> None:
    """Run the agent's login and return None when it succeeds.

    Runs `codex login` the same way as run and returns None when it exits
    with status 0. Its standard output is discarded. provider may be None or
    "codex" in any mix of ASCII capitals; anything else raises
    ValueError("Only the 'codex' provider is currently supported."). Start
    failures and non-zero exits raise the same RuntimeErrors as run. With
    TAVIK_SKIP_AUTH set to exactly 1, returns None at once.

    Holds the interpreter lock while the agent runs, with no time limit. A
    fault inside the module itself raises _tavik.InternalFailure, which
    derives directly from BaseException.
    """
