// Zelvo workflow builder: learn, create, convert, check, repair, upgrade and register skill workflows.
//
// The program never writes a file itself. Every change is made by the coding agent inside an agent_task and every
// check is run by the supervisor inside a run_command.
import { readFileSync, realpathSync } from "node:fs"
import { dirname, isAbsolute, join, normalize, posix, relative, sep } from "node:path"
import { fileURLToPath } from "node:url"
import { defineSkill } from "@halvorn/zelvo"

type Json = any

const BUILDER_PATH = "skills/zelvo-workflow-builder"
const FIXTURE_PATH = "skills/zelvo-workflow-builder-fixture"
const HERE = dirname(fileURLToPath(import.meta.url))
const KEBAB = /^[a-z0-9]+(?:-[a-z0-9]+)*$/

const MODES = [
  { value: "learn", label: "Learn" },
  { value: "create", label: "Create" },
  { value: "convert", label: "Convert" },
  { value: "check", label: "Check" },
  { value: "repair", label: "Repair" },
  { value: "upgrade", label: "Upgrade" },
  { value: "register", label: "Register" },
]

const CLAIM_FIXTURE = "the workflow passes its fixture run"
const CLAIM_REGISTERED = "the workflow is registered"
const CLAIM_ADAPTERS = "the generated adapters pass verification"

// Output schemas ------------------------------------------------------------------------------------------------

const text = () => ({ type: "string" })
const nonempty = () => ({ type: "string", minLength: 1 })
const texts = () => ({ type: "array", items: nonempty() })
const someTexts = () => ({ type: "array", minItems: 1, items: nonempty() })
const oneOf = (...values: string[]) => ({ type: "string", enum: values })

function closed(properties: Record<string, Json>): Json {
  return { type: "object", additionalProperties: false, required: Object.keys(properties), properties }
}

const GUIDE_SCHEMA = closed({
  summary: nonempty(),
  primitives: someTexts(),
  manual_steps: someTexts(),
  docs: someTexts(),
})

const SPECIFICATION_SCHEMA = closed({
  name: text(),
  description: text(),
  language: oneOf("typescript", "python", "go", "rust"),
  destination: text(),
  source_path: text(),
  target_path: text(),
  requested_version: text(),
})

const PROJECTION_SCHEMA = closed({
  clauses: {
    type: "array",
    minItems: 1,
    items: closed({
      source_clause: nonempty(),
      disposition: oneOf("control", "guidance", "both", "excluded"),
      destinations: {
        type: "array",
        items: closed({ kind: oneOf("code", "skill", "agent_task"), target: nonempty() }),
      },
      reason: text(),
    }),
  },
  ready: { type: "boolean" },
  unresolved: texts(),
})

const FLOW_SCHEMA = closed({
  summary: nonempty(),
  steps: {
    type: "array",
    minItems: 1,
    items: closed({
      id: nonempty(),
      kind: oneOf("ask_user", "agent_task", "run_command", "branch", "require"),
      description: nonempty(),
    }),
  },
})

const PLAN_SCHEMA = closed({
  summary: nonempty(),
  primitives: someTexts(),
  files: someTexts(),
  commands: someTexts(),
})

const FILES_SCHEMA = closed({ files: someTexts() })

// Instructions --------------------------------------------------------------------------------------------------

const TEACH_INSTRUCTION =
  "Teach the smallest relevant Zelvo concept for the user's request. Explain what stays in SKILL.md and what " +
  "moves into code, fixtures, zskill doctor and registration. Give the manual steps before mentioning this " +
  "builder. Edit no file and run no command."

const SPECIFICATION_INSTRUCTION =
  "Use the user's current request. For create or convert, return a safe kebab-case name, a description, the " +
  "target language and a new destination under skills/; for convert also return source_path, the source " +
  "skill's directory under skills/ (not its SKILL.md file). For check, repair, upgrade or register, return " +
  "target_path, one existing workflow under skills/. Set requested_version only when the user explicitly asks " +
  "for one. Use empty texts for members that do not apply. Write no file."

const PROJECTION_INSTRUCTION =
  "Map every source clause exactly once using Pi(S)={(c,d,T,r)|c in clauses(S)}. YAML front matter is " +
  "metadata, not a clause. Each top-level bullet is exactly one clause, a compound sentence included; prose " +
  "without bullets counts one clause per paragraph. Dispositions are control, guidance, both or excluded: " +
  "control needs a reachable code destination, guidance a reachable skill or agent_task destination, both " +
  "needs both kinds, and excluded needs no destination and a non-empty reason. Name concrete destinations " +
  "that the writer can create, using the target language's canonical entry point for code (main.ts, main.py, " +
  "main.go or src/main.rs). Report any uncertainty in unresolved and set ready to false. Write no file."

const FLOW_INSTRUCTION =
  "Extract or design the minimal workflow. Keep model judgement in agent_task steps, and put order, branches, " +
  "commands, approvals, evidence and finish rules in code. Write no file."

const PLAN_INSTRUCTION =
  "Teach the relevant Zelvo primitives, then return the exact files and commands you propose. For register, " +
  "explain the coding-agent adapters. For repair, use the doctor evidence. For upgrade, target the installed " +
  "Zelvo version and include the dependency and lock-file changes. Edit no file and run no command."

const WRITE_INSTRUCTION =
  "Create the complete workflow at the destination. Follow every semantic disposition. Write the program, " +
  "SKILL.md, exact-version dependencies, skill.json and self-contained fixtures. Keep useful model-facing " +
  "guidance in SKILL.md and remove only duplicated sequencing. Edit nothing outside the destination. Return " +
  "every file you wrote."

const CHANGE_INSTRUCTION =
  "Apply only the approved operation to the target workflow. For upgrade, update its manifest and language " +
  "dependency to the supplied exact Zelvo version. Edit nothing outside the target. Return every changed file."

const REPAIR_INSTRUCTION =
  "Verification of the workflow failed; its output is in the context. Repair only the approved workflow " +
  "directory and return every changed file."

// Helpers -------------------------------------------------------------------------------------------------------

function member(obj: Json, name: string, kind: "string" | "boolean" | "texts"): Json {
  if (obj === null || typeof obj !== "object" || !(name in obj)) throw new Error(`missing member ${name}`)
  const value = obj[name]
  const ok =
    kind === "texts"
      ? Array.isArray(value) && value.every((item: Json) => typeof item === "string")
      : typeof value === kind
  if (!ok) throw new Error(`member ${name} does not have the expected kind`)
  return value
}

// Whether a value has the shape of one of the output schemas above (the part of JSON Schema that they use); a
// schema without a type, like an absent one, admits every value.
function conforms(value: Json, schema: Json): boolean {
  switch (schema?.type) {
    case "string":
      return (
        typeof value === "string" &&
        [...value].length >= (schema.minLength ?? 0) &&
        (schema.enum === undefined || schema.enum.includes(value))
      )
    case "boolean":
      return typeof value === "boolean"
    case "array":
      return (
        Array.isArray(value) &&
        value.length >= (schema.minItems ?? 0) &&
        value.every((item: Json) => conforms(item, schema.items))
      )
    case "object":
      return (
        value !== null &&
        typeof value === "object" &&
        !Array.isArray(value) &&
        (schema.required ?? []).every((name: string) => Object.hasOwn(value, name)) &&
        Object.keys(value).every((name) =>
          Object.hasOwn(schema.properties ?? {}, name)
            ? conforms(value[name], schema.properties[name])
            : schema.additionalProperties !== false,
        )
      )
    case undefined:
      return true
  }
  return false
}

// An agent task whose result must have the shape of its schema. The supervisor validates only completed results;
// one that reaches the program in another shape ends the program without an output.
function task(ctx: Json, id: string, instruction: string, context: Json, schema: Json): Json {
  const result = ctx.agentTask(id, instruction, context, schema)
  if (!conforms(result, schema)) throw new Error(`the result of ${id} does not have the shape of its schema`)
  return result
}

function readBuilder(): { launcher: string; agents: string[]; zelvoVersion: string } {
  const config = JSON.parse(readFileSync(join(HERE, "builder.json"), "utf8"))
  return {
    launcher: member(config, "launcher", "string"),
    agents: member(config, "agents", "texts"),
    zelvoVersion: member(config, "zelvo_version", "string"),
  }
}

const q = (value: string) => "'" + value.split("'").join("'\\''") + "'"

function inside(root: string, path: string): boolean {
  const rel = relative(root, path)
  return rel === "" || (rel !== ".." && !rel.startsWith(".." + sep) && !isAbsolute(rel))
}

function acceptable(root: string, path: string, destination: boolean): boolean {
  if (typeof path !== "string" || path === "" || isAbsolute(path)) return false
  if (!normalize(path).startsWith("skills" + sep)) return false
  let probe = join(root, path)
  if (destination) probe = dirname(probe)
  try {
    return inside(root, realpathSync(probe))
  } catch {
    return false
  }
}

function contained(files: string[], target: string): boolean {
  const base = posix.normalize(target).replace(/\/+$/, "")
  return files.every((file) => {
    const normal = posix.normalize(file)
    return normal === base || normal.startsWith(base + "/")
  })
}

const samePath = (a: string, b: string) => posix.normalize(a).replace(/\/+$/, "") === b

// The exit code of a command result, whichever spelling the result uses.
function exitCode(result: Json): number {
  if (result && typeof result.exit_code === "number") return result.exit_code
  if (result && typeof result.exitCode === "number") return result.exitCode
  return -1
}

function commandsFor(launcher: string, agents: string[], target: string) {
  const fixture = target === FIXTURE_PATH
  const run = (rest: string) => "cd ../.. && " + launcher + " " + rest
  const agentList = q(agents.join(","))
  return {
    destination: () => "cd ../.. && test ! -e " + q(target),
    check: () => (fixture ? "printf fixture-check-ok" : run("doctor " + q(target) + " --root .")),
    inspect: () => (fixture ? "printf fixture-inspect-ok" : run("doctor " + q(target) + " --root .")),
    verify: () => (fixture ? "printf fixture-ok" : run("doctor " + q(target) + " --root . --test")),
    register: () =>
      fixture ? "printf fixture-register-ok" : run("register " + q(target) + " --root . --agent " + agentList),
    adapters: () =>
      fixture
        ? "printf fixture-adapters-ok"
        : run("doctor " + q(target) + " --root . --agent " + agentList + " --test"),
  }
}

function planPrompt(plan: Json): string {
  return (
    member(plan, "summary", "string") +
    "\n\nPrimitives:\n- " + member(plan, "primitives", "texts").join("\n- ") +
    "\n\nFiles:\n- " + member(plan, "files", "texts").join("\n- ") +
    "\n\nCommands:\n- " + member(plan, "commands", "texts").join("\n- ") +
    "\n\nApply this plan?"
  )
}

function registerAndVerify(ctx: Json, commands: ReturnType<typeof commandsFor>): void {
  const registered = ctx.runCommand("register-workflow", commands.register(), 120)
  ctx.require(exitCode(registered) === 0, CLAIM_REGISTERED, { exit_code: exitCode(registered) })
  const adapters = ctx.runCommand("verify-adapters", commands.adapters(), 600)
  ctx.require(exitCode(adapters) === 0, CLAIM_ADAPTERS, { exit_code: exitCode(adapters) })
}

// The workflow --------------------------------------------------------------------------------------------------

defineSkill((ctx: Json) => {
  const { launcher, agents, zelvoVersion } = readBuilder()

  const mode = ctx.askUser("select-mode", "What do you want to do with Zelvo?", MODES)

  if (mode === "learn") {
    const guide = task(ctx, "teach-zelvo", TEACH_INSTRUCTION, { mode }, GUIDE_SCHEMA)
    member(guide, "summary", "string")
    return ctx.complete({ mode, changed: false, guide })
  }

  const spec = task(ctx, "collect-specification", SPECIFICATION_INSTRUCTION, { mode }, SPECIFICATION_SCHEMA)
  const name: string = member(spec, "name", "string")
  const description: string = member(spec, "description", "string")
  const language: string = member(spec, "language", "string")
  const destination: string = member(spec, "destination", "string")
  const sourcePath: string = member(spec, "source_path", "string")
  const targetPath: string = member(spec, "target_path", "string")
  const requestedVersion: string = member(spec, "requested_version", "string")

  const root = realpathSync(join(HERE, "..", ".."))
  const creating = mode === "create" || mode === "convert"

  let target: string
  if (creating) {
    target = destination
    if (!KEBAB.test(name) || description === "" || !acceptable(root, target, true) || samePath(target, BUILDER_PATH)) {
      return ctx.blocked("the destination must be a new named path under skills/")
    }
  } else {
    target = targetPath
    if (!acceptable(root, target, false)) {
      return ctx.blocked("the target workflow must be an existing path under skills/")
    }
  }
  const commands = commandsFor(launcher, agents, target)
  if (creating) {
    const free = ctx.runCommand("check-destination", commands.destination(), 30)
    if (exitCode(free) !== 0) return ctx.blocked("the destination must be a new path under skills/")
  }

  if (mode === "upgrade" && samePath(target, BUILDER_PATH)) {
    return ctx.blocked("the helper cannot upgrade itself during an active run; exit and run zskill helper install")
  }
  if (mode === "upgrade" && requestedVersion !== "" && requestedVersion !== zelvoVersion) {
    return ctx.blocked("unsupported Zelvo version change; exit and run zskill helper install for the requested version")
  }

  if (mode === "check") {
    const checked = ctx.runCommand("check-workflow", commands.check(), 120)
    return ctx.complete({
      mode,
      target,
      changed: false,
      healthy: exitCode(checked) === 0,
      stdout: checked.stdout,
      stderr: checked.stderr,
    })
  }

  let source = ""
  let projection: Json = null
  if (mode === "convert") {
    if (!acceptable(root, sourcePath, false)) return ctx.blocked("the source skill must be inside the repository")
    try {
      // A SKILL.md that is not UTF-8 has no text to hand on; it counts as unreadable.
      source = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(
        readFileSync(join(root, sourcePath, "SKILL.md")),
      )
    } catch {
      return ctx.blocked("the source SKILL.md does not exist")
    }
    projection = task(ctx, "project-semantics", PROJECTION_INSTRUCTION, { source, spec }, PROJECTION_SCHEMA)
    if (member(projection, "ready", "boolean") !== true || member(projection, "unresolved", "texts").length > 0) {
      return ctx.blocked("the semantic projection has unresolved source clauses")
    }
  }

  let flow: Json = null
  let inspection: Json = null
  if (creating) {
    flow = task(ctx, "extract-flow", FLOW_INSTRUCTION, { mode, spec, source, projection }, FLOW_SCHEMA)
  } else {
    inspection = ctx.runCommand("inspect-workflow", commands.inspect(), 120)
  }

  const plan = task(
    ctx,
    "teach-and-plan",
    PLAN_INSTRUCTION,
    { mode, spec, target, flow, inspection, zelvo_version: zelvoVersion },
    PLAN_SCHEMA,
  )

  const answer = ctx.askUser("approve-change", planPrompt(plan), [
    { value: "apply", label: "Apply" },
    { value: "stop", label: "Stop" },
  ])
  if (answer !== "apply") return ctx.refused("the developer declined the proposed Zelvo changes")

  if (mode === "register") {
    const verified = ctx.runCommand("verify-before-register", commands.verify(), 600)
    ctx.require(exitCode(verified) === 0, CLAIM_FIXTURE, { exit_code: exitCode(verified) })
    registerAndVerify(ctx, commands)
    return ctx.complete({ mode, target, changed: true, verified: true })
  }

  const taskId = creating ? "write-workflow" : mode + "-workflow"
  const instruction = creating ? WRITE_INSTRUCTION : CHANGE_INSTRUCTION
  const written = task(
    ctx,
    taskId,
    instruction,
    { mode, spec, target, source, projection, flow, plan, zelvo_version: zelvoVersion },
    FILES_SCHEMA,
  )
  let files: string[] = member(written, "files", "texts")
  if (!contained(files, target)) return ctx.blocked("the reported changes escape the approved workflow directory")

  let verified = ctx.runCommand("verify-workflow", commands.verify(), 600)
  for (let n = 1; exitCode(verified) !== 0 && n <= 2; n++) {
    const repaired = task(
      ctx,
      `repair-workflow-${n}`,
      REPAIR_INSTRUCTION,
      { mode, target, stdout: verified.stdout, stderr: verified.stderr },
      FILES_SCHEMA,
    )
    files = member(repaired, "files", "texts")
    if (!contained(files, target)) return ctx.blocked("the reported repair escapes the approved workflow directory")
    verified = ctx.runCommand(`verify-workflow-retry-${n}`, commands.verify(), 600)
  }
  if (exitCode(verified) !== 0) return ctx.blocked("the workflow still fails after two repair attempts")

  ctx.require(true, CLAIM_FIXTURE, { exit_code: exitCode(verified) })
  registerAndVerify(ctx, commands)
  return ctx.complete({ mode, target, language, files, changed: true, verified: true })
})
