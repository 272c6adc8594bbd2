//! A small stand-in of the Rust skill SDK, used to run skill programs in tests.
//!
//! A skill program is a function of one context, handed to `define_skill`. Every execution starts afresh:
//! `define_skill` reads the replay journal named by ZELVO_JOURNAL, runs the function, and answers each operation
//! from the journal for as long as the journal reaches. The first operation past the journal's end is printed as
//! a request and the process ends; an outcome (`Ok` for completed, `Err(ctx.blocked(..))`, `Err(ctx.refused(..))`)
//! is printed as a terminal output; a journaled request that no longer matches what the program asks is printed
//! as a divergence.
//!
//! Exactly one JSON value is printed on standard output per execution, and the exit status is 0 whenever an
//! output was printed. Requirements recorded so far travel with every output. Anything the program itself prints
//! should go to standard error.

mod sha256;

use std::io::Write;

use serde_json::{json, Map, Value};

const PROTOCOL: &str = "zelvo.v1";

/// What a program returns: `Ok` with the completed run's result, or `Err` with the outcome that ends it.
pub type SkillResult = Result<Value, Outcome>;

/// A terminal outcome other than a plain completion, made by `Context::blocked`, `refused` or `complete`.
#[derive(Debug)]
pub struct Outcome {
    terminal: Value,
}

/// The result of `run_command`.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct CommandResult {
    pub exit_code: i64,
    pub stdout: String,
    pub stderr: String,
    pub timed_out: bool,
}

/// The compact JSON text of a value, members in their order.
pub fn compact(value: &Value) -> String {
    value.to_string()
}

/// The digest naming one request: kind, id, payload and output schema, white space ignored.
pub fn request_digest(request: &Value) -> String {
    let text = |name: &str| {
        request
            .get(name)
            .and_then(Value::as_str)
            .unwrap_or("")
            .to_string()
    };
    let mut key = Vec::new();
    key.extend_from_slice(text("kind").as_bytes());
    key.push(0);
    key.extend_from_slice(text("id").as_bytes());
    key.push(0);
    key.extend_from_slice(compact(request.get("payload").unwrap_or(&Value::Null)).as_bytes());
    key.push(0);
    match request.get("output_schema") {
        Some(schema) if !schema.is_null() => key.extend_from_slice(compact(schema).as_bytes()),
        _ => {}
    }
    format!("sha256:{}", sha256::hex(&key))
}

/// A value with the members of every object sorted by name.
fn sorted(value: &Value) -> Value {
    match value {
        Value::Object(members) => {
            let mut names: Vec<&String> = members.keys().collect();
            names.sort();
            let mut out = Map::new();
            for name in names {
                out.insert(name.clone(), sorted(&members[name]));
            }
            Value::Object(out)
        }
        Value::Array(items) => Value::Array(items.iter().map(sorted).collect()),
        other => other.clone(),
    }
}

fn evidence_digest(evidence: &Value) -> String {
    format!(
        "sha256:{}",
        sha256::hex(compact(&sorted(evidence)).as_bytes())
    )
}

/// The program's view of one execution: the journal and the requirements recorded so far.
pub struct Context {
    run_id: String,
    skill: Value,
    entries: Vec<Value>,
    sequence: usize,
    requirements: Vec<Value>,
}

impl Context {
    fn new(journal: &Value) -> Context {
        Context {
            run_id: journal
                .get("run_id")
                .and_then(Value::as_str)
                .unwrap_or("")
                .to_string(),
            skill: journal.get("skill").cloned().unwrap_or_else(|| json!({})),
            entries: journal
                .get("entries")
                .and_then(Value::as_array)
                .cloned()
                .unwrap_or_default(),
            sequence: 0,
            requirements: Vec::new(),
        }
    }

    /// Asks the user to choose among options (value, label); returns the chosen value as text. The value is the
    /// "value" member of the answer when the answer is an object that has one, else the whole answer; a text value
    /// is returned as it is, any other value as its compact JSON text (null as "null").
    pub fn ask_user(&mut self, id: &str, prompt: &str, options: &[(&str, &str)]) -> String {
        let options: Vec<Value> = options
            .iter()
            .map(|(value, label)| json!({"value": value, "label": label}))
            .collect();
        let answer = self.operation(
            id,
            "ask_user",
            json!({"prompt": prompt, "options": options}),
            None,
        );
        match answer.get("value").unwrap_or(&answer) {
            Value::String(value) => value.clone(),
            other => compact(other),
        }
    }

    /// Hands a task to the coding agent; returns its JSON result.
    pub fn agent_task(
        &mut self,
        id: &str,
        instruction: &str,
        context: Value,
        output_schema: Value,
    ) -> Value {
        let payload = json!({"instruction": instruction, "context": context});
        self.operation(id, "agent_task", payload, Some(output_schema))
    }

    /// Has the supervisor run a shell command in the skill directory; a time-out of 0 leaves the default.
    pub fn run_command(&mut self, id: &str, command: &str, timeout_seconds: u64) -> CommandResult {
        let mut payload = json!({"command": command});
        if timeout_seconds > 0 {
            payload["timeout_seconds"] = json!(timeout_seconds);
        }
        let result = self.operation(id, "run_command", payload, None);
        CommandResult {
            exit_code: result
                .get("exit_code")
                .and_then(Value::as_i64)
                .unwrap_or(-1),
            stdout: result
                .get("stdout")
                .and_then(Value::as_str)
                .unwrap_or("")
                .to_string(),
            stderr: result
                .get("stderr")
                .and_then(Value::as_str)
                .unwrap_or("")
                .to_string(),
            timed_out: result
                .get("timed_out")
                .and_then(Value::as_bool)
                .unwrap_or(false),
        }
    }

    /// Records a requirement; it is reported with the program's output. Null evidence records no digest.
    pub fn require(&mut self, condition: bool, claim: &str, evidence: Value) {
        let mut requirement = json!({"claim": claim, "passed": condition});
        if !evidence.is_null() {
            requirement["evidence_digest"] = json!(evidence_digest(&evidence));
        }
        self.requirements.push(requirement);
    }

    /// Ends the run completed with a result (null for none); `Ok(result)` from the program does the same.
    pub fn complete(&mut self, result: Value) -> Outcome {
        let mut terminal = json!({"status": "completed"});
        if !result.is_null() {
            terminal["result"] = result;
        }
        Outcome { terminal }
    }

    /// Ends the run blocked with a reason.
    pub fn blocked(&mut self, reason: &str) -> Outcome {
        Outcome {
            terminal: json!({"status": "blocked", "reason": reason}),
        }
    }

    /// Ends the run refused with a reason.
    pub fn refused(&mut self, reason: &str) -> Outcome {
        Outcome {
            terminal: json!({"status": "refused", "reason": reason}),
        }
    }

    fn operation(&mut self, id: &str, kind: &str, payload: Value, schema: Option<Value>) -> Value {
        self.sequence += 1;
        let sequence = self.sequence;
        let mut request = json!({"id": id, "kind": kind, "payload": payload});
        if let Some(schema) = schema {
            request["output_schema"] = schema;
        }
        if let Some(entry) = self.entries.get(sequence - 1) {
            let recorded = entry.get("request").cloned().unwrap_or(Value::Null);
            let expected = request_digest(&recorded);
            let got = request_digest(&request);
            if expected != got {
                let recorded_id = recorded.get("id").and_then(Value::as_str).unwrap_or("");
                let detail = format!(
                    "request {} no longer matches the journaled request {}",
                    json!(id),
                    json!(recorded_id)
                );
                let divergence = json!({
                    "sequence": sequence,
                    "expected_digest": expected,
                    "got_digest": got,
                    "detail": detail,
                });
                self.finish(json!({"type": "diverged", "divergence": divergence}));
            }
            return entry
                .get("response")
                .and_then(|r| r.get("result"))
                .cloned()
                .unwrap_or(Value::Null);
        }
        let envelope = json!({
            "protocol": PROTOCOL,
            "run_id": self.run_id,
            "skill": self.skill,
            "sequence": sequence,
            "request": request,
        });
        self.finish(json!({"type": "request", "envelope": envelope}))
    }

    /// Prints the execution's single output and ends the process.
    fn finish(&self, mut output: Value) -> ! {
        if !self.requirements.is_empty() {
            output["requirements"] = Value::Array(self.requirements.clone());
        }
        let mut stdout = std::io::stdout().lock();
        let written = writeln!(stdout, "{}", compact(&output)).and_then(|_| stdout.flush());
        std::process::exit(if written.is_ok() { 0 } else { 1 })
    }
}

fn load_journal() -> Value {
    let path = std::env::var("ZELVO_JOURNAL").unwrap_or_default();
    if path.is_empty() {
        eprintln!("zelvoskill: ZELVO_JOURNAL is not set; run this program through zskill");
        std::process::exit(2);
    }
    let text = std::fs::read_to_string(&path).unwrap_or_else(|err| {
        eprintln!("zelvoskill: read journal {path}: {err}");
        std::process::exit(2)
    });
    serde_json::from_str(&text).unwrap_or_else(|err| {
        eprintln!("zelvoskill: journal {path} does not decode: {err}");
        std::process::exit(2)
    })
}

/// Runs program once against the replay journal and prints the single program output.
pub fn define_skill(program: fn(&mut Context) -> SkillResult) {
    let mut ctx = Context::new(&load_journal());
    let outcome = match program(&mut ctx) {
        Ok(result) => ctx.complete(result),
        Err(outcome) => outcome,
    };
    ctx.finish(json!({"type": "terminal", "terminal": outcome.terminal}))
}
