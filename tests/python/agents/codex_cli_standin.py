#!/usr/bin/env python3
"""A stand-in for the codex CLI, as its documentation describes it:

    codex exec [OPTIONS] [PROMPT | -]
    codex exec [OPTIONS] resume [SESSION_ID] [PROMPT | -]
    codex login

With --json, exec prints its events as JSON lines: thread.started, then
turn.started, items (item.started, item.updated, item.completed), then
turn.completed, or turn.failed or error. Options are parsed the way the CLI
parses them: an unknown one is a usage error (status 2); --image takes every
following value that is not an option, and splits values at commas; each
image must be a file. The prompt '-', or none, is read from standard input.

Environment variables:
  CODEX_STANDIN_RECORD=DIR   write what it was given into DIR: argv (each
                             argument NUL-ended, argument zero first), stdin,
                             environ (NUL-ended), fds ("N TARGET" lines), ids
                             ("PID PARENT-PID"), events (every line printed),
                             signals (one line per cancel signal received)
  CODEX_STANDIN_REPLIES=JSON a list of agent message texts, in order
                             (default ["Looking at it.", "Done."])
  CODEX_STANDIN_EARLY=N      print N filler events before reading stdin
  CODEX_STANDIN_EVENTS=N     print N more command items
  CODEX_STANDIN_WARNING=TEXT add an item of type error (a warning) to the turn
  CODEX_STANDIN_FAIL=KIND    end the turn with "turn.failed" or "error",
                             whose message is CODEX_STANDIN_MESSAGE, or
                             with "none" of the turn's end events
  CODEX_STANDIN_ESCAPE_TYPES=1  write the types agent_message, turn.failed
                             and error with \\u escapes, as JSON allows
  CODEX_STANDIN_HOLD=1       once it has read stdin, write DIR/ready and wait
                             for DIR/release; a SIGINT or SIGTERM is
                             recorded and ends it by that signal, or with
                             CODEX_STANDIN_ON_SIGNAL=ignore is only recorded
  CODEX_STANDIN_NOTICE=TEXT  print a top-level error event (a retry's
                             notice) before the replies; the turn goes on
  CODEX_STANDIN_RESULT_LINE=TEXT  print a turn.result line of its own, with
                             TEXT as its result, before the turn's end
  CODEX_STANDIN_LINGER=SECONDS  after turn.completed, wait that long before
                             exiting; a SIGINT or SIGTERM meanwhile is
                             recorded and ends it by that signal
  CODEX_STANDIN_ROLLOUT=0    write no rollout; otherwise, with CODEX_HOME
                             set, the turn goes to
                             CODEX_HOME/sessions/Y/M/D/rollout-...-ID.jsonl
                             before turn.completed is printed
  CODEX_STANDIN_SPAWN=1      start `sleep 60` in a session of its own, as the
                             CLI starts its shell and its tool commands;
                             its pid goes to DIR/spawned
  CODEX_STANDIN_STDERR=TEXT  write TEXT to standard error (with --json
                             before the turn's end, else at the end)
  CODEX_STANDIN_EXIT=N       exit with status N at the end
  CODEX_STANDIN_SIGNAL=N     kill itself with signal N at the end
"""

import json
import os
import signal
import subprocess
import sys
import time

VALUE_OPTIONS = {
    "--model": "model", "-m": "model",
    "--sandbox": "sandbox", "-s": "sandbox",
    "--output-schema": "output_schema",
    "--profile": "profile", "-p": "profile",
    "--config": "config", "-c": "config",
    "--cd": "cd", "-C": "cd",
    "--color": "color",
    "--output-last-message": "last_message", "-o": "last_message",
}
FLAGS = {"--json", "--full-auto", "--skip-git-repo-check", "--oss",
         "--dangerously-bypass-approvals-and-sandbox"}
SANDBOX_MODES = ("read-only", "workspace-write", "danger-full-access")
THREAD_ID = "0199a213-81c0-7800-8aa1-bbab2a035a53"

RECORD = os.environ.get("CODEX_STANDIN_RECORD")


def record(name, data, mode="wb"):
    if RECORD:
        with open(os.path.join(RECORD, name), mode) as file:
            file.write(data)


def usage_error(text):
    sys.stderr.write(f"error: {text}\n\nUsage: codex exec [OPTIONS] [PROMPT] [COMMAND]\n")
    sys.exit(2)


def parse_exec(arguments):
    options = {"images": [], "json": False, "config": []}
    positionals = []
    index = 0
    while index < len(arguments):
        argument = arguments[index]
        index += 1
        name, equals, attached = argument.partition("=")
        if not argument.startswith("--"):
            name, equals, attached = argument, "", ""
        if argument.startswith("-") and argument != "-":
            if name in ("--image", "-i"):
                values = [attached] if equals else []
                while not equals and index < len(arguments) and not (
                        arguments[index].startswith("-") and arguments[index] != "-"):
                    values.append(arguments[index])
                    index += 1
                if not values:
                    usage_error(f"a value is required for '{name} <FILE>' but none was supplied")
                options["images"].extend(part for value in values for part in value.split(","))
            elif name in VALUE_OPTIONS:
                if not equals:
                    if index == len(arguments):
                        usage_error(f"a value is required for '{name}' but none was supplied")
                    attached = arguments[index]
                    index += 1
                key = VALUE_OPTIONS[name]
                if key == "config":
                    options["config"].append(attached)
                else:
                    options[key] = attached
            elif argument in FLAGS:
                options[argument[2:].replace("-", "_")] = True
            else:
                usage_error(f"unexpected argument '{argument}' found")
        else:
            positionals.append(argument)
    if positionals[:1] == ["resume"]:
        positionals.pop(0)
        options["resume"] = positionals.pop(0) if len(positionals) > 1 else None
    if len(positionals) > 1:
        usage_error(f"unexpected argument '{positionals[1]}' found")
    options["prompt"] = positionals[0] if positionals else "-"
    if options.get("sandbox", SANDBOX_MODES[0]) not in SANDBOX_MODES:
        usage_error(f"invalid value '{options['sandbox']}' for '--sandbox <SANDBOX_MODE>'")
    for image in options["images"]:
        if not os.path.isfile(image):
            sys.stderr.write(f"Error: image not found: {image}\n")
            sys.exit(1)
    return options


ESCAPED = {'"agent_message"': '"\\u0061gent_message"', '"turn.failed"': '"turn\\u002efailed"',
           '"error"': '"\\u0065rror"'}


def emit(event):
    line = json.dumps(event, ensure_ascii=False) + "\n"
    if os.environ.get("CODEX_STANDIN_ESCAPE_TYPES") == "1":
        for plain, escaped in ESCAPED.items():
            line = line.replace(plain, escaped)
    try:
        line = line.encode()
    except UnicodeEncodeError:
        line = (json.dumps(event) + "\n").encode()  # a lone surrogate, as a \u escape
    record("events", line, "ab")
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()


def item(kind, number, **members):
    return {"id": f"item_{number}", "type": kind, **members}


def on_signal(signum, frame):
    record("signals", f"{signum}\n".encode(), "ab")
    if os.environ.get("CODEX_STANDIN_ON_SIGNAL") != "ignore":
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)


def catch_signals():
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, on_signal)


def hold():
    catch_signals()
    record("ready", b"")
    while not os.path.exists(os.path.join(RECORD, "release")):
        time.sleep(0.01)


def run_exec(options):
    env = os.environ
    if env.get("CODEX_STANDIN_HOLD") == "1":
        # From the start: a caller may cancel as soon as the first event is out.
        catch_signals()
    if env.get("CODEX_STANDIN_SPAWN") == "1":
        # Left running on purpose, as a tool command would be: a bare pid, not
        # a Popen whose collection would warn that it still runs.
        null = os.open(os.devnull, os.O_RDWR)
        sleeper = os.posix_spawnp("sleep", ["sleep", "60"], os.environ, setsid=True,
                                  file_actions=[(os.POSIX_SPAWN_DUP2, null, fd) for fd in (0, 1, 2)])
        os.close(null)
        record("spawned", f"{sleeper}\n".encode())
    emit({"type": "thread.started", "thread_id": options.get("resume") or THREAD_ID})
    for number in range(int(env.get("CODEX_STANDIN_EARLY", "0"))):
        emit({"type": "item.completed",
              "item": item("reasoning", number, text="Reading the prompt. " * 50)})
    prompt = sys.stdin.buffer.read() if options["prompt"] == "-" else os.fsencode(options["prompt"])
    record("stdin", prompt)
    if env.get("CODEX_STANDIN_HOLD") == "1":
        hold()
    emit({"type": "turn.started"})
    if env.get("CODEX_STANDIN_NOTICE"):
        emit({"type": "error", "message": env["CODEX_STANDIN_NOTICE"]})
    number = 1000
    for count in range(int(env.get("CODEX_STANDIN_EVENTS", "0"))):
        number += 1
        command = item("command_execution", number, command=f"echo {count}", aggregated_output="",
                       status="in_progress")
        emit({"type": "item.started", "item": command})
        emit({"type": "item.completed",
              "item": {**command, "aggregated_output": f"{count}\n", "exit_code": 0, "status": "completed"}})
    for text in json.loads(env.get("CODEX_STANDIN_REPLIES", '["Looking at it.", "Done."]')):
        number += 1
        emit({"type": "item.started", "item": item("agent_message", number, text="")})
        emit({"type": "item.updated", "item": item("agent_message", number, text=text[: len(text) // 2])})
        emit({"type": "item.completed", "item": item("agent_message", number, text=text)})
    if env.get("CODEX_STANDIN_WARNING"):
        number += 1
        emit({"type": "item.completed", "item": item("error", number, message=env["CODEX_STANDIN_WARNING"])})
    number += 1
    emit({"type": "item.completed",
          "item": item("todo_list", number, items=[{"text": "answer", "completed": True}])})
    # Before the turn's end, after which the adapter may end this process.
    write_stderr()
    if "CODEX_STANDIN_RESULT_LINE" in env:
        emit({"type": "turn.result", "result": env["CODEX_STANDIN_RESULT_LINE"]})
    failure = env.get("CODEX_STANDIN_FAIL")
    message = env.get("CODEX_STANDIN_MESSAGE", "something went wrong")
    if failure == "turn.failed":
        emit({"type": "turn.failed", "error": {"message": message}})
    elif failure == "error":
        emit({"type": "error", "message": message})
    elif failure == "none":
        pass  # ends without a turn's end
    else:
        write_rollout(options.get("resume") or THREAD_ID)
        linger = float(env.get("CODEX_STANDIN_LINGER", "0"))
        if linger:
            catch_signals()
        emit({"type": "turn.completed",
              "usage": {"input_tokens": 1200, "cached_input_tokens": 200, "output_tokens": 80}})
        time.sleep(linger)


def write_rollout(thread_id):
    home = os.environ.get("CODEX_HOME")
    if not home or os.environ.get("CODEX_STANDIN_ROLLOUT") == "0":
        return
    folder = os.path.join(home, "sessions", *time.strftime("%Y %m %d").split())
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"rollout-{time.strftime('%Y-%m-%dT%H-%M-%S')}-{thread_id}.jsonl")
    with open(path, "a") as rollout:
        rollout.write(json.dumps({"type": "event_msg", "payload": {"type": "user_message"}},
                                 separators=(",", ":")) + "\n")
        rollout.write(json.dumps({"type": "event_msg", "payload": {"type": "task_complete"}},
                                 separators=(",", ":")) + "\n")


def write_stderr():
    sys.stderr.write(os.environ.get("CODEX_STANDIN_STDERR", ""))
    sys.stderr.flush()


def main():
    arguments = sys.argv[1:]
    record("argv", b"".join(os.fsencode(a) + b"\0" for a in sys.argv))
    record("environ", b"".join(os.fsencode(f"{k}={v}") + b"\0" for k, v in os.environ.items()))
    record("ids", f"{os.getpid()} {os.getppid()}\n".encode())
    if RECORD:
        fds = []
        for name in sorted(os.listdir("/proc/self/fd"), key=int):
            try:
                fds.append(f"{name} {os.readlink(f'/proc/self/fd/{name}')}\n")
            except OSError:
                pass  # the listing's own descriptor
        record("fds", "".join(fds).encode())
    if arguments[:1] == ["login"]:
        record("stdin", sys.stdin.buffer.read())
        print("Logged in using the stand-in", flush=True)
    elif arguments[:1] == ["exec"]:
        options = parse_exec(arguments[1:])
        if options["json"]:
            run_exec(options)
        else:
            print("codex stand-in: human-readable output only; pass --json", flush=True)
    else:
        usage_error("a subcommand is required: exec or login")
    if arguments[:1] != ["exec"] or not options["json"]:
        write_stderr()
    if os.environ.get("CODEX_STANDIN_SIGNAL"):
        os.kill(os.getpid(), int(os.environ["CODEX_STANDIN_SIGNAL"]))
    sys.exit(int(os.environ.get("CODEX_STANDIN_EXIT", "0")))


if __name__ == "__main__":
    main()
