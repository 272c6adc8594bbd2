// A small stand-in of the TypeScript skill SDK, used to run skill programs in tests.
//
// A skill program is a function of one context argument, handed to defineSkill. Every execution starts afresh:
// defineSkill reads the replay journal named by ZELVO_JOURNAL, runs the function, and answers each operation from
// the journal for as long as the journal reaches. The first operation past the journal's end is printed as a request
// and the process ends; an outcome (complete, blocked, refused) is printed as a terminal output; a journaled request
// that no longer matches what the program asks is printed as a divergence.
//
// Exactly one JSON value is printed on standard output per execution, and the exit status is 0 whenever an output
// was printed. A program that throws prints nothing on standard output and exits with status 1.
import { createHash } from "node:crypto"
import { readFileSync, writeSync } from "node:fs"

const PROTOCOL = "zelvo.v1"

// The compact JSON text of a value (member order kept, no white space).
export function compact(value) {
  return JSON.stringify(value === undefined ? null : value)
}

// The same text with the members of every object sorted by name: the form whose digest names evidence.
function sortedCompact(value) {
  if (Array.isArray(value)) return "[" + value.map(sortedCompact).join(",") + "]"
  if (value !== null && typeof value === "object") {
    const names = Object.keys(value).sort()
    return "{" + names.map((n) => JSON.stringify(n) + ":" + sortedCompact(value[n])).join(",") + "}"
  }
  return compact(value)
}

const sha256 = (data) => "sha256:" + createHash("sha256").update(data).digest("hex")

// The digest naming one request: kind, id, payload and output schema, white space ignored.
export function requestDigest(request) {
  const schema = request.output_schema
  const key = [
    Buffer.from(request.kind ?? "", "utf8"),
    Buffer.from([0]),
    Buffer.from(request.id ?? "", "utf8"),
    Buffer.from([0]),
    Buffer.from(compact(request.payload ?? null), "utf8"),
    Buffer.from([0]),
    Buffer.from(schema === undefined || schema === null ? "" : compact(schema), "utf8"),
  ]
  return sha256(Buffer.concat(key))
}

// Unwinds the program once its single output has been decided.
class Finished extends Error {
  constructor(output) {
    super("finished")
    this.output = output
  }
}

class Context {
  #runId
  #skill
  #entries
  #sequence = 0
  #requirements = []
  // The output decided so far; kept here too, so a program that catches everything cannot lose it.
  decided = null

  constructor(journal) {
    this.#runId = journal.run_id ?? ""
    this.#skill = journal.skill ?? {}
    this.#entries = Array.isArray(journal.entries) ? journal.entries : []
  }

  // Asks the user; returns the chosen value as text. The value is the "value" member of the answer when the answer
  // is an object that has one, else the whole answer; a text value is returned as it is, any other value as its
  // compact JSON text (null as "null").
  askUser(id, prompt, options) {
    const payload = { prompt }
    if (options !== undefined && options !== null) payload.options = [...options]
    let answer = this.#operation(id, "ask_user", payload, undefined)
    if (answer !== null && typeof answer === "object" && !Array.isArray(answer) && Object.hasOwn(answer, "value")) {
      answer = answer.value
    }
    return typeof answer === "string" ? answer : compact(answer)
  }

  // Hands a task to the coding agent; returns its JSON result.
  agentTask(id, instruction, context, outputSchema) {
    const payload = { instruction, context: context ?? {} }
    return this.#operation(id, "agent_task", payload, outputSchema)
  }

  // Has the supervisor run a shell command; returns {exit_code, stdout, stderr[, timed_out]}.
  runCommand(id, command, timeoutSeconds) {
    const payload = { command }
    if (timeoutSeconds) payload.timeout_seconds = Math.trunc(timeoutSeconds)
    let result = this.#operation(id, "run_command", payload, undefined)
    if (result === null || typeof result !== "object" || Array.isArray(result)) result = {}
    const out = {
      exit_code: result.exit_code ?? -1,
      stdout: result.stdout ?? "",
      stderr: result.stderr ?? "",
    }
    if (result.timed_out) out.timed_out = true
    return out
  }

  // Records a requirement; it is reported with the program's output.
  require(condition, claim, evidence) {
    const requirement = { claim, passed: Boolean(condition) }
    if (evidence !== undefined && evidence !== null) requirement.evidence_digest = sha256(sortedCompact(evidence))
    this.#requirements.push(requirement)
  }

  complete(result) {
    const terminal = { status: "completed" }
    if (result !== undefined && result !== null) terminal.result = result
    this.#finish({ type: "terminal", terminal })
  }

  blocked(reason) {
    this.#finish({ type: "terminal", terminal: { status: "blocked", reason } })
  }

  refused(reason) {
    this.#finish({ type: "terminal", terminal: { status: "refused", reason } })
  }

  #finish(output) {
    if (this.decided === null) {
      if (this.#requirements.length > 0) output.requirements = this.#requirements
      this.decided = output
    }
    throw new Finished(this.decided)
  }

  #operation(id, kind, payload, schema) {
    if (this.decided !== null) throw new Finished(this.decided)
    const sequence = ++this.#sequence
    const request = { id, kind, payload }
    if (schema !== undefined && schema !== null) request.output_schema = schema
    if (sequence <= this.#entries.length) {
      const entry = this.#entries[sequence - 1] ?? {}
      const recorded = entry.request ?? {}
      const expected = requestDigest(recorded)
      const got = requestDigest(request)
      if (expected !== got) {
        this.#finish({
          type: "diverged",
          divergence: {
            sequence,
            expected_digest: expected,
            got_digest: got,
            detail:
              `request ${JSON.stringify(id)} no longer matches ` +
              `the journaled request ${JSON.stringify(recorded.id ?? "")}`,
          },
        })
      }
      return (entry.response ?? {}).result ?? null
    }
    this.#finish({
      type: "request",
      envelope: { protocol: PROTOCOL, run_id: this.#runId, skill: this.#skill, sequence, request },
    })
  }
}

function loadJournal() {
  const path = process.env.ZELVO_JOURNAL ?? ""
  if (path === "") {
    process.stderr.write("@halvorn/zelvo: ZELVO_JOURNAL is not set; run this program through zskill\n")
    process.exit(2)
  }
  return JSON.parse(readFileSync(path, "utf8"))
}

function emit(output) {
  const data = Buffer.from(compact(output) + "\n", "utf8")
  for (let off = 0; off < data.length; ) {
    try {
      off += writeSync(1, data, off)
    } catch (err) {
      if (err.code !== "EAGAIN") throw err
    }
  }
  process.exit(0)
}

// Runs program(ctx) once against the replay journal and prints the single program output.
export function defineSkill(program) {
  const ctx = new Context(loadJournal())
  try {
    const result = program(ctx)
    if (ctx.decided === null) ctx.complete(result)
  } catch (err) {
    if (!(err instanceof Finished) && ctx.decided === null) {
      process.stderr.write(`@halvorn/zelvo: the skill program failed: ${err?.stack ?? err}\n`)
      process.exit(1)
    }
  }
  emit(ctx.decided)
}
