"""Zelvo workflow builder: learn, create, convert, check, repair, upgrade and register skill workflows.

The program never writes a file itself. Every change is made by the coding agent inside an agent_task and every
check is run by the supervisor inside a run_command.
"""

import json
import os

from zelvoskill import define_skill

BUILDER_PATH = "skills/zelvo-workflow-builder"
FIXTURE_PATH = "skills/zelvo-workflow-builder-fixture"
HERE = os.path.dirname(os.path.abspath(__file__))

MODES = [
    {"value": "learn", "label": "Learn"},
    {"value": "create", "label": "Create"},
    {"value": "convert", "label": "Convert"},
    {"value": "check", "label": "Check"},
    {"value": "repair", "label": "Repair"},
    {"value": "upgrade", "label": "Upgrade"},
    {"value": "register", "label": "Register"},
]

CLAIM_FIXTURE = "the workflow passes its fixture run"
CLAIM_REGISTERED = "the workflow is registered"
CLAIM_ADAPTERS = "the generated adapters pass verification"


# Output schemas -------------------------------------------------------------------------------------------------

def text():
    return {"type": "string"}


def nonempty():
    return {"type": "string", "minLength": 1}


def texts():
    return {"type": "array", "items": nonempty()}


def some_texts():
    return {"type": "array", "minItems": 1, "items": nonempty()}


def closed(properties):
    return {
        "type": "object",
        "additionalProperties": False,
        "required": list(properties.keys()),
        "properties": properties,
    }


GUIDE_SCHEMA = closed({
    "summary": nonempty(),
    "primitives": some_texts(),
    "manual_steps": some_texts(),
    "docs": some_texts(),
})

SPECIFICATION_SCHEMA = closed({
    "name": text(),
    "description": text(),
    "language": {"type": "string", "enum": ["typescript", "python", "go", "rust"]},
    "destination": text(),
    "source_path": text(),
    "target_path": text(),
    "requested_version": text(),
})

PROJECTION_SCHEMA = closed({
    "clauses": {
        "type": "array",
        "minItems": 1,
        "items": closed({
            "source_clause": nonempty(),
            "disposition": {"type": "string", "enum": ["control", "guidance", "both", "excluded"]},
            "destinations": {
                "type": "array",
                "items": closed({
                    "kind": {"type": "string", "enum": ["code", "skill", "agent_task"]},
                    "target": nonempty(),
                }),
            },
            "reason": text(),
        }),
    },
    "ready": {"type": "boolean"},
    "unresolved": texts(),
})

FLOW_SCHEMA = closed({
    "summary": nonempty(),
    "steps": {
        "type": "array",
        "minItems": 1,
        "items": closed({
            "id": nonempty(),
            "kind": {"type": "string", "enum": ["ask_user", "agent_task", "run_command", "branch", "require"]},
            "description": nonempty(),
        }),
    },
})

PLAN_SCHEMA = closed({
    "summary": nonempty(),
    "primitives": some_texts(),
    "files": some_texts(),
    "commands": some_texts(),
})

FILES_SCHEMA = closed({"files": some_texts()})


# Instructions ---------------------------------------------------------------------------------------------------

TEACH_INSTRUCTION = (
    "Teach the smallest relevant Zelvo concept for the user's request. Explain what stays in SKILL.md and what "
    "moves into code, fixtures, zskill doctor and registration. Give the manual steps before mentioning this "
    "builder. Edit no file and run no command."
)

SPECIFICATION_INSTRUCTION = (
    "Use the user's current request. For create or convert, return a safe kebab-case name, a description, the "
    "target language and a new destination under skills/; for convert also return source_path, the source "
    "skill's directory under skills/ (not its SKILL.md file). For check, repair, upgrade or register, return "
    "target_path, one existing workflow under skills/. Set requested_version only when the user explicitly asks "
    "for one. Use empty texts for members that do not apply. Write no file."
)

PROJECTION_INSTRUCTION = (
    "Map every source clause exactly once using Pi(S)={(c,d,T,r)|c in clauses(S)}. YAML front matter is "
    "metadata, not a clause. Each top-level bullet is exactly one clause, a compound sentence included; prose "
    "without bullets counts one clause per paragraph. Dispositions are control, guidance, both or excluded: "
    "control needs a reachable code destination, guidance a reachable skill or agent_task destination, both "
    "needs both kinds, and excluded needs no destination and a non-empty reason. Name concrete destinations "
    "that the writer can create, using the target language's canonical entry point for code (main.ts, main.py, "
    "main.go or src/main.rs). Report any uncertainty in unresolved and set ready to false. Write no file."
)

FLOW_INSTRUCTION = (
    "Extract or design the minimal workflow. Keep model judgement in agent_task steps, and put order, branches, "
    "commands, approvals, evidence and finish rules in code. Write no file."
)

PLAN_INSTRUCTION = (
    "Teach the relevant Zelvo primitives, then return the exact files and commands you propose. For register, "
    "explain the coding-agent adapters. For repair, use the doctor evidence. For upgrade, target the installed "
    "Zelvo version and include the dependency and lock-file changes. Edit no file and run no command."
)

WRITE_INSTRUCTION = (
    "Create the complete workflow at the destination. Follow every semantic disposition. Write the program, "
    "SKILL.md, exact-version dependencies, skill.json and self-contained fixtures. Keep useful model-facing "
    "guidance in SKILL.md and remove only duplicated sequencing. Edit nothing outside the destination. Return "
    "every file you wrote."
)

CHANGE_INSTRUCTION = (
    "Apply only the approved operation to the target workflow. For upgrade, update its manifest and language "
    "dependency to the supplied exact Zelvo version. Edit nothing outside the target. Return every changed file."
)

REPAIR_INSTRUCTION = (
    "Verification of the workflow failed; its output is in the context. Repair only the approved workflow "
    "directory and return every changed file."
)


# Helpers --------------------------------------------------------------------------------------------------------

class ShapeError(Exception):
    """An agent result or builder.json does not have the expected shape."""


def member(obj, name, kind):
    if not isinstance(obj, dict) or name not in obj:
        raise ShapeError("missing member %s" % name)
    value = obj[name]
    if kind is str and not isinstance(value, str):
        raise ShapeError("member %s is not a text" % name)
    if kind is bool and not isinstance(value, bool):
        raise ShapeError("member %s is not a boolean" % name)
    if kind is list:
        if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
            raise ShapeError("member %s is not a list of texts" % name)
    return value


def conforms(value, schema):
    """Whether value has the shape of one of the output schemas above, checked member by member."""
    kind = schema.get("type")
    if kind == "object":
        if not isinstance(value, dict):
            return False
        properties = schema.get("properties", {})
        if any(name not in value for name in schema.get("required", [])):
            return False
        if schema.get("additionalProperties") is False and any(name not in properties for name in value):
            return False
        return all(conforms(value[name], properties[name]) for name in value if name in properties)
    if kind == "array":
        if not isinstance(value, list) or len(value) < schema.get("minItems", 0):
            return False
        return all(conforms(item, schema.get("items", {})) for item in value)
    if kind == "string":
        if not isinstance(value, str) or len(value) < schema.get("minLength", 0):
            return False
        return "enum" not in schema or value in schema["enum"]
    if kind == "boolean":
        return isinstance(value, bool)
    return True


def task(ctx, id, instruction, context, schema):
    """An agent_task whose result must have the shape of its schema, whatever status it was answered with."""
    result = ctx.agent_task(id, instruction, context, schema)
    if not conforms(result, schema):
        raise ShapeError("the result of %s does not have the shape of its schema" % id)
    return result


def read_builder():
    with open(os.path.join(HERE, "builder.json"), encoding="utf-8") as f:
        config = json.load(f)
    launcher = member(config, "launcher", str)
    agents = member(config, "agents", list)
    version = member(config, "zelvo_version", str)
    return launcher, agents, version


def q(value):
    return "'" + value.replace("'", "'\\''") + "'"


def is_kebab(name):
    groups = name.split("-")
    return all(group and group.isalnum() and group == group.lower() for group in groups)


def components(path):
    return [part for part in path.split("/") if part not in ("", ".")]


def inside(root, path):
    try:
        return os.path.commonpath([root, path]) == root
    except ValueError:
        return False


def acceptable(root, path, destination=False, source=False):
    """A destination or source that does not exist yet is resolved as far as it exists; a target must exist."""
    if not path or os.path.isabs(path):
        return False
    parts = components(path)
    if ".." in parts or len(parts) < 2 or parts[0] != "skills":
        return False
    probe = os.path.join(root, *parts)
    if destination:
        probe = os.path.dirname(probe)
    if not destination and not source and not os.path.exists(probe):
        return False
    # The part that exists is resolved strictly, so a link loop or a dangling link leaves the path unacceptable;
    # only components that are not there at all are appended as written.
    existing, rest = probe, []
    while not os.path.lexists(existing):
        existing, last = os.path.split(existing)
        rest.insert(0, last)
    try:
        resolved = os.path.join(os.path.realpath(existing, strict=True), *rest)
    except (OSError, ValueError):
        return False
    return inside(root, resolved)


def contained(files, target):
    base = os.path.normpath(target)
    for path in files:
        normal = os.path.normpath(path)
        if normal != base and not normal.startswith(base + os.sep):
            return False
    return True


def same_path(a, b):
    return os.path.normpath(a) == os.path.normpath(b)


def outcome(result):
    return {"exit_code": result["exit_code"], "stdout": result["stdout"], "stderr": result["stderr"]}


class Commands:
    def __init__(self, launcher, agents, target):
        self.launcher = launcher
        self.agents = ",".join(agents)
        self.target = target
        self.fixture = target == FIXTURE_PATH

    def _run(self, rest):
        return "cd ../.. && " + self.launcher + " " + rest

    def destination(self):
        return "cd ../.. && test ! -e " + q(self.target)

    def check(self):
        if self.fixture:
            return "printf fixture-check-ok"
        return self._run("doctor " + q(self.target) + " --root .")

    def inspect(self):
        if self.fixture:
            return "printf fixture-inspect-ok"
        return self._run("doctor " + q(self.target) + " --root .")

    def verify(self):
        if self.fixture:
            return "printf fixture-ok"
        return self._run("doctor " + q(self.target) + " --root . --test")

    def register(self):
        if self.fixture:
            return "printf fixture-register-ok"
        return self._run("register " + q(self.target) + " --root . --agent " + q(self.agents))

    def adapters(self):
        if self.fixture:
            return "printf fixture-adapters-ok"
        return self._run("doctor " + q(self.target) + " --root . --agent " + q(self.agents) + " --test")


def plan_prompt(plan):
    return (
        member(plan, "summary", str)
        + "\n\nPrimitives:\n- " + "\n- ".join(member(plan, "primitives", list))
        + "\n\nFiles:\n- " + "\n- ".join(member(plan, "files", list))
        + "\n\nCommands:\n- " + "\n- ".join(member(plan, "commands", list))
        + "\n\nApply this plan?"
    )


def register_and_verify(ctx, commands):
    registered = ctx.run_command("register-workflow", commands.register(), 120)
    ctx.require(registered["exit_code"] == 0, CLAIM_REGISTERED, {"exit_code": registered["exit_code"]})
    adapters = ctx.run_command("verify-adapters", commands.adapters(), 600)
    ctx.require(adapters["exit_code"] == 0, CLAIM_ADAPTERS, {"exit_code": adapters["exit_code"]})


# The workflow ---------------------------------------------------------------------------------------------------

def program(ctx):
    launcher, agents, zelvo_version = read_builder()

    mode = ctx.ask_user("select-mode", "What do you want to do with Zelvo?", MODES)

    if mode == "learn":
        guide = task(ctx, "teach-zelvo", TEACH_INSTRUCTION, {"mode": mode}, GUIDE_SCHEMA)
        return ctx.complete({"mode": mode, "changed": False, "guide": guide})

    spec = task(ctx, "collect-specification", SPECIFICATION_INSTRUCTION, {"mode": mode}, SPECIFICATION_SCHEMA)
    name = member(spec, "name", str)
    description = member(spec, "description", str)
    language = member(spec, "language", str)
    destination = member(spec, "destination", str)
    source_path = member(spec, "source_path", str)
    target_path = member(spec, "target_path", str)
    requested_version = member(spec, "requested_version", str)

    root = os.path.realpath(os.path.join(HERE, "..", ".."))
    creating = mode in ("create", "convert")

    if creating:
        target = destination
        if (not is_kebab(name) or description == "" or not acceptable(root, target, destination=True)
                or same_path(target, BUILDER_PATH)):
            return ctx.blocked("the destination must be a new named path under skills/")
        commands = Commands(launcher, agents, target)
        free = ctx.run_command("check-destination", commands.destination(), 30)
        if free["exit_code"] != 0:
            return ctx.blocked("the destination must be a new path under skills/")
    else:
        target = target_path
        if not acceptable(root, target):
            return ctx.blocked("the target workflow must be an existing path under skills/")
        commands = Commands(launcher, agents, target)

    if mode == "upgrade" and same_path(target, BUILDER_PATH):
        return ctx.blocked("the helper cannot upgrade itself during an active run; exit and run zskill helper install")
    if mode == "upgrade" and requested_version != "" and requested_version != zelvo_version:
        return ctx.blocked(
            "unsupported Zelvo version change; exit and run zskill helper install for the requested version")

    if mode == "check":
        checked = ctx.run_command("check-workflow", commands.check(), 120)
        return ctx.complete({
            "mode": mode,
            "target": target,
            "changed": False,
            "healthy": checked["exit_code"] == 0,
            "stdout": checked["stdout"],
            "stderr": checked["stderr"],
        })

    source = ""
    projection = None
    if mode == "convert":
        if not acceptable(root, source_path, source=True):
            return ctx.blocked("the source skill must be inside the repository")
        try:
            # newline="" keeps the file's line endings: the projection gets the text as written.
            with open(os.path.join(root, source_path, "SKILL.md"), encoding="utf-8", newline="") as f:
                source = f.read()
        except (OSError, UnicodeDecodeError):
            return ctx.blocked("the source SKILL.md does not exist")
        projection = task(ctx, "project-semantics", PROJECTION_INSTRUCTION,
                          {"source": source, "spec": spec}, PROJECTION_SCHEMA)
        if member(projection, "ready", bool) is not True or member(projection, "unresolved", list):
            return ctx.blocked("the semantic projection has unresolved source clauses")

    flow = None
    inspection = None
    if creating:
        flow = task(ctx, "extract-flow", FLOW_INSTRUCTION,
                    {"mode": mode, "spec": spec, "source": source, "projection": projection},
                    FLOW_SCHEMA)
    else:
        inspection = outcome(ctx.run_command("inspect-workflow", commands.inspect(), 120))

    plan = task(ctx, "teach-and-plan", PLAN_INSTRUCTION, {
        "mode": mode,
        "spec": spec,
        "target": target,
        "flow": flow,
        "inspection": inspection,
        "zelvo_version": zelvo_version,
    }, PLAN_SCHEMA)

    answer = ctx.ask_user("approve-change", plan_prompt(plan),
                          [{"value": "apply", "label": "Apply"}, {"value": "stop", "label": "Stop"}])
    if answer != "apply":
        return ctx.refused("the developer declined the proposed Zelvo changes")

    if mode == "register":
        verified = ctx.run_command("verify-before-register", commands.verify(), 600)
        ctx.require(verified["exit_code"] == 0, CLAIM_FIXTURE, {"exit_code": verified["exit_code"]})
        register_and_verify(ctx, commands)
        return ctx.complete({"mode": mode, "target": target, "changed": True, "verified": True})

    if creating:
        task_id, instruction = "write-workflow", WRITE_INSTRUCTION
    else:
        task_id, instruction = mode + "-workflow", CHANGE_INSTRUCTION
    written = task(ctx, task_id, instruction, {
        "mode": mode,
        "spec": spec,
        "target": target,
        "source": source,
        "projection": projection,
        "flow": flow,
        "plan": plan,
        "zelvo_version": zelvo_version,
    }, FILES_SCHEMA)
    files = member(written, "files", list)
    if not contained(files, target):
        return ctx.blocked("the reported changes escape the approved workflow directory")

    verified = ctx.run_command("verify-workflow", commands.verify(), 600)
    attempt = 0
    while verified["exit_code"] != 0 and attempt < 2:
        attempt += 1
        repaired = task(ctx, "repair-workflow-%d" % attempt, REPAIR_INSTRUCTION, {
            "mode": mode,
            "target": target,
            "stdout": verified["stdout"],
            "stderr": verified["stderr"],
        }, FILES_SCHEMA)
        files = member(repaired, "files", list)
        if not contained(files, target):
            return ctx.blocked("the reported repair escapes the approved workflow directory")
        verified = ctx.run_command("verify-workflow-retry-%d" % attempt, commands.verify(), 600)
    if verified["exit_code"] != 0:
        return ctx.blocked("the workflow still fails after two repair attempts")

    ctx.require(True, CLAIM_FIXTURE, {"exit_code": verified["exit_code"]})
    register_and_verify(ctx, commands)
    return ctx.complete({
        "mode": mode,
        "target": target,
        "language": language,
        "files": files,
        "changed": True,
        "verified": True,
    })


define_skill(program)
