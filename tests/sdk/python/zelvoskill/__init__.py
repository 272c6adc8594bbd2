"""A small stand-in of the Python skill SDK, used to run skill programs in tests.

A skill program is a function of one context argument, handed to define_skill. Every execution starts afresh:
define_skill reads the replay journal named by ZELVO_JOURNAL, runs the function, and answers each operation
from the journal for as long as the journal reaches. The first operation past the journal's end is printed as a
request and the process ends; an outcome (complete, blocked, refused) is printed as a terminal output; a
journaled request that no longer matches what the program asks is printed as a divergence.

Exactly one JSON value is printed on standard output per execution, and the exit status is 0 whenever an
output was printed. Anything the program itself prints should go to standard error.
"""

import hashlib
import json
import os
import sys

__all__ = ["define_skill", "Context", "CommandResult", "request_digest", "compact"]

PROTOCOL = "zelvo.v1"


def compact(value):
    """The compact JSON text of a value (member order kept, no white space)."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _compact_text(text):
    try:
        return compact(json.loads(text))
    except ValueError:
        return text


def request_digest(request):
    """The digest naming one request: kind, id, payload and output schema, white space ignored."""
    payload = request.get("payload")
    schema = request.get("output_schema")
    key = b"".join([
        request.get("kind", "").encode("utf-8"), b"\0",
        request.get("id", "").encode("utf-8"), b"\0",
        compact(payload).encode("utf-8"), b"\0",
        (compact(schema).encode("utf-8") if schema is not None else b""),
    ])
    return "sha256:" + hashlib.sha256(key).hexdigest()


def _digest_value(value):
    data = json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")
    return "sha256:" + hashlib.sha256(data).hexdigest()


class CommandResult(dict):
    """The result of run_command: a dict whose members can also be read as attributes (result.exit_code)."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


class _Finished(BaseException):
    """Unwinds the program once its single output has been decided."""

    def __init__(self, output):
        super().__init__("finished")
        self.output = output


class Context:
    def __init__(self, journal):
        self._run_id = journal.get("run_id", "")
        self._skill = journal.get("skill") or {}
        self._entries = journal.get("entries") or []
        self._sequence = 0
        self._requirements = []

    # Operations -----------------------------------------------------------------------------------------

    def ask_user(self, id, prompt, options=None):
        """Asks the user; returns the chosen value as text.

        The value is the "value" member of the answer when the answer is an object that has one, else the whole
        answer. A text value is returned as it is; any other value as its compact JSON text (null as "null").
        """
        payload = {"prompt": prompt}
        if options is not None:
            payload["options"] = list(options)
        answer = self._operation(id, "ask_user", payload, None)
        if isinstance(answer, dict) and "value" in answer:
            answer = answer["value"]
        if isinstance(answer, str):
            return answer
        return compact(answer)

    def agent_task(self, id, instruction, context=None, output_schema=None):
        """Hands a task to the coding agent; returns its JSON result."""
        payload = {"instruction": instruction, "context": context if context is not None else {}}
        return self._operation(id, "agent_task", payload, output_schema)

    def run_command(self, id, command, timeout_seconds=0):
        """Has the supervisor run a shell command; returns {exit_code, stdout, stderr[, timed_out]}."""
        payload = {"command": command}
        if timeout_seconds:
            payload["timeout_seconds"] = int(timeout_seconds)
        result = self._operation(id, "run_command", payload, None)
        if not isinstance(result, dict):
            result = {}
        out = CommandResult(
            exit_code=result.get("exit_code", -1),
            stdout=result.get("stdout", ""),
            stderr=result.get("stderr", ""),
        )
        if result.get("timed_out"):
            out["timed_out"] = True
        return out

    def require(self, condition, claim, evidence=None):
        """Records a requirement; it is reported with the program's output."""
        req = {"claim": claim, "passed": bool(condition)}
        if evidence is not None:
            req["evidence_digest"] = _digest_value(evidence)
        self._requirements.append(req)

    def complete(self, result=None):
        terminal = {"status": "completed"}
        if result is not None:
            terminal["result"] = result
        self._finish({"type": "terminal", "terminal": terminal})

    def blocked(self, reason):
        self._finish({"type": "terminal", "terminal": {"status": "blocked", "reason": reason}})

    def refused(self, reason):
        self._finish({"type": "terminal", "terminal": {"status": "refused", "reason": reason}})

    # Internals ------------------------------------------------------------------------------------------

    def _finish(self, output):
        if self._requirements:
            output["requirements"] = self._requirements
        raise _Finished(output)

    def _operation(self, id, kind, payload, schema):
        self._sequence += 1
        seq = self._sequence
        request = {"id": id, "kind": kind, "payload": payload}
        if schema is not None:
            request["output_schema"] = schema
        if seq <= len(self._entries):
            entry = self._entries[seq - 1]
            recorded = entry.get("request") or {}
            expected = request_digest(recorded)
            got = request_digest(request)
            if expected != got:
                divergence = {
                    "sequence": seq,
                    "expected_digest": expected,
                    "got_digest": got,
                    "detail": "request %s no longer matches the journaled request %s"
                    % (json.dumps(id), json.dumps(recorded.get("id", ""))),
                }
                self._finish({"type": "diverged", "divergence": divergence})
            return (entry.get("response") or {}).get("result")
        envelope = {
            "protocol": PROTOCOL,
            "run_id": self._run_id,
            "skill": self._skill,
            "sequence": seq,
            "request": request,
        }
        self._finish({"type": "request", "envelope": envelope})


def _load_journal():
    path = os.environ.get("ZELVO_JOURNAL", "")
    if not path:
        sys.stderr.write("zelvoskill: ZELVO_JOURNAL is not set; run this program through zskill\n")
        sys.exit(2)
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def define_skill(program):
    """Runs program(ctx) once against the replay journal and prints the single program output."""
    ctx = Context(_load_journal())
    try:
        result = program(ctx)
        ctx.complete(result)
    except _Finished as done:
        output = done.output
    sys.stdout.flush()
    sys.stdout.buffer.write((compact(output) + "\n").encode("utf-8"))
    sys.stdout.buffer.flush()
    sys.exit(0)
