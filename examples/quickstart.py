"""Run one prompt through the agent and show what came back.

    TAVIK_BIN=examples/codex python3 examples/quickstart.py ["your prompt"]

TAVIK_BIN names the agent executable; examples/codex is a stand-in that
prints a realistic event stream, so no real agent is needed.
"""

import collections
import json
import sys

import tavik

prompt = sys.argv[1] if len(sys.argv) > 1 else "Summarise the repository in one sentence"
try:
    result, events = tavik.run(prompt, timeout=600)
except tavik.AgentError as error:
    sys.exit(f"the agent failed: {error}")

print("result:")
print(json.dumps(result, indent=2, ensure_ascii=False))
if events is None:
    # A canned result from TAVIK_FAKE_RESULT comes without events.
    print("\nno events: the result was canned by TAVIK_FAKE_RESULT")
    sys.exit(0)
kinds = collections.Counter(
    event.get("type", "?") if isinstance(event, dict) else type(event).__name__
    for event in events
)
print(f"\n{len(events)} events:")
for kind, count in kinds.most_common():
    print(f"  {count:3} {kind}")
