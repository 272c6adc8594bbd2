//! Zelvo workflow builder: learn, create, convert, check, repair, upgrade and register skill workflows.
//!
//! The program never writes a file itself. Every change is made by the coding agent inside an agent_task and every
//! check is run by the supervisor inside a run_command.

use std::path::{Path, PathBuf};

use serde_json::{json, Value};
use zelvoskill::{define_skill, Context, SkillResult};

const BUILDER_PATH: &str = "skills/zelvo-workflow-builder";
const FIXTURE_PATH: &str = "skills/zelvo-workflow-builder-fixture";

const CLAIM_FIXTURE: &str = "the workflow passes its fixture run";
const CLAIM_REGISTERED: &str = "the workflow is registered";
const CLAIM_ADAPTERS: &str = "the generated adapters pass verification";

const MODES: &[(&str, &str)] = &[
    ("learn", "Learn"),
    ("create", "Create"),
    ("convert", "Convert"),
    ("check", "Check"),
    ("repair", "Repair"),
    ("upgrade", "Upgrade"),
    ("register", "Register"),
];

// Instructions ---------------------------------------------------------------------------------------------------

const TEACH_INSTRUCTION: &str = "Teach the smallest relevant Zelvo concept for the user's request. Explain what \
stays in SKILL.md and what moves into code, fixtures, zskill doctor and registration. Give the manual steps before \
mentioning this builder. Edit no file and run no command.";

const SPECIFICATION_INSTRUCTION: &str = "Use the user's current request. For create or convert, return a safe \
kebab-case name, a description, the target language and a new destination under skills/; for convert also return \
source_path, the source skill's directory under skills/ (not its SKILL.md file). For check, repair, upgrade or \
register, return target_path, one existing workflow under skills/. Set requested_version only when the user \
explicitly asks for one. Use empty texts for members that do not apply. Write no file.";

const PROJECTION_INSTRUCTION: &str = "Map every source clause exactly once using Pi(S)={(c,d,T,r)|c in \
clauses(S)}. YAML front matter is metadata, not a clause. Each top-level bullet is exactly one clause, a compound \
sentence included; prose without bullets counts one clause per paragraph. Dispositions are control, guidance, both \
or excluded: control needs a reachable code destination, guidance a reachable skill or agent_task destination, both \
needs both kinds, and excluded needs no destination and a non-empty reason. Name concrete destinations that the \
writer can create, using the target language's canonical entry point for code (main.ts, main.py, main.go or \
src/main.rs). Report any uncertainty in unresolved and set ready to false. Write no file.";

const FLOW_INSTRUCTION: &str =
    "Extract or design the minimal workflow. Keep model judgement in agent_task steps, \
and put order, branches, commands, approvals, evidence and finish rules in code. Write no file.";

const PLAN_INSTRUCTION: &str = "Teach the relevant Zelvo primitives, then return the exact files and commands you \
propose. For register, explain the coding-agent adapters. For repair, use the doctor evidence. For upgrade, target \
the installed Zelvo version and include the dependency and lock-file changes. Edit no file and run no command.";

const WRITE_INSTRUCTION: &str = "Create the complete workflow at the destination. Follow every semantic \
disposition. Write the program, SKILL.md, exact-version dependencies, skill.json and self-contained fixtures. Keep \
useful model-facing guidance in SKILL.md and remove only duplicated sequencing. Edit nothing outside the \
destination. Return every file you wrote.";

const CHANGE_INSTRUCTION: &str = "Apply only the approved operation to the target workflow. For upgrade, update its \
manifest and language dependency to the supplied exact Zelvo version. Edit nothing outside the target. Return every \
changed file.";

const REPAIR_INSTRUCTION: &str =
    "Verification of the workflow failed; its output is in the context. Repair only the \
approved workflow directory and return every changed file.";

// Output schemas -------------------------------------------------------------------------------------------------

fn text() -> Value {
    json!({"type": "string"})
}

fn nonempty() -> Value {
    json!({"type": "string", "minLength": 1})
}

fn texts() -> Value {
    json!({"type": "array", "items": nonempty()})
}

fn some_texts() -> Value {
    json!({"type": "array", "minItems": 1, "items": nonempty()})
}

fn one_of(values: &[&str]) -> Value {
    json!({"type": "string", "enum": values})
}

/// An object schema with every member required and no others.
fn closed(members: &[(&str, Value)]) -> Value {
    let mut properties = serde_json::Map::new();
    let mut required = Vec::new();
    for (name, schema) in members {
        properties.insert(name.to_string(), schema.clone());
        required.push(Value::String(name.to_string()));
    }
    json!({"type": "object", "additionalProperties": false, "required": required, "properties": properties})
}

fn guide_schema() -> Value {
    closed(&[
        ("summary", nonempty()),
        ("primitives", some_texts()),
        ("manual_steps", some_texts()),
        ("docs", some_texts()),
    ])
}

fn specification_schema() -> Value {
    closed(&[
        ("name", text()),
        ("description", text()),
        ("language", one_of(&["typescript", "python", "go", "rust"])),
        ("destination", text()),
        ("source_path", text()),
        ("target_path", text()),
        ("requested_version", text()),
    ])
}

fn projection_schema() -> Value {
    let destination = closed(&[
        ("kind", one_of(&["code", "skill", "agent_task"])),
        ("target", nonempty()),
    ]);
    let clause = closed(&[
        ("source_clause", nonempty()),
        (
            "disposition",
            one_of(&["control", "guidance", "both", "excluded"]),
        ),
        (
            "destinations",
            json!({"type": "array", "items": destination}),
        ),
        ("reason", text()),
    ]);
    closed(&[
        (
            "clauses",
            json!({"type": "array", "minItems": 1, "items": clause}),
        ),
        ("ready", json!({"type": "boolean"})),
        ("unresolved", texts()),
    ])
}

fn flow_schema() -> Value {
    let step = closed(&[
        ("id", nonempty()),
        (
            "kind",
            one_of(&["ask_user", "agent_task", "run_command", "branch", "require"]),
        ),
        ("description", nonempty()),
    ]);
    closed(&[
        ("summary", nonempty()),
        (
            "steps",
            json!({"type": "array", "minItems": 1, "items": step}),
        ),
    ])
}

fn plan_schema() -> Value {
    closed(&[
        ("summary", nonempty()),
        ("primitives", some_texts()),
        ("files", some_texts()),
        ("commands", some_texts()),
    ])
}

fn files_schema() -> Value {
    closed(&[("files", some_texts())])
}

// Helpers --------------------------------------------------------------------------------------------------------

/// Ends the program unsuccessfully without an output: builder.json or an agent result has the wrong shape.
fn fail(message: &str) -> ! {
    eprintln!("zelvo-workflow-builder: {message}");
    std::process::exit(1)
}

/// Whether a value has the shape its schema describes, for the keywords the output schemas above use. The supervisor
/// validates only completed results, so any other result reaches the program unchecked.
fn conforms(value: &Value, schema: &Value) -> bool {
    let kind = match schema.get("type").and_then(Value::as_str) {
        Some("object") => value.is_object(),
        Some("array") => value.is_array(),
        Some("string") => value.is_string(),
        Some("boolean") => value.is_boolean(),
        _ => true,
    };
    if !kind {
        return false;
    }
    if let Some(allowed) = schema.get("enum").and_then(Value::as_array) {
        if !allowed.contains(value) {
            return false;
        }
    }
    if let (Some(min), Some(text)) = (
        schema.get("minLength").and_then(Value::as_u64),
        value.as_str(),
    ) {
        if (text.chars().count() as u64) < min {
            return false;
        }
    }
    if let Some(items) = value.as_array() {
        if let Some(min) = schema.get("minItems").and_then(Value::as_u64) {
            if (items.len() as u64) < min {
                return false;
            }
        }
        if let Some(item) = schema.get("items") {
            if !items.iter().all(|each| conforms(each, item)) {
                return false;
            }
        }
    }
    if let Some(members) = value.as_object() {
        let empty = serde_json::Map::new();
        let properties = schema
            .get("properties")
            .and_then(Value::as_object)
            .unwrap_or(&empty);
        let required = schema
            .get("required")
            .and_then(Value::as_array)
            .map(Vec::as_slice)
            .unwrap_or(&[]);
        if !required
            .iter()
            .filter_map(Value::as_str)
            .all(|name| members.contains_key(name))
        {
            return false;
        }
        let closed = schema.get("additionalProperties") == Some(&Value::Bool(false));
        for (name, member) in members {
            match properties.get(name) {
                Some(property) if !conforms(member, property) => return false,
                None if closed => return false,
                _ => {}
            }
        }
    }
    true
}

/// An agent task whose result must have the shape of its schema; any other result ends the program.
fn task(ctx: &mut Context, id: &str, instruction: &str, context: Value, schema: Value) -> Value {
    let result = ctx.agent_task(id, instruction, context, schema.clone());
    if !conforms(&result, &schema) {
        fail(&format!(
            "the result of {id} does not have the shape of its output schema"
        ));
    }
    result
}

fn member_text(value: &Value, name: &str) -> String {
    match value.get(name).and_then(Value::as_str) {
        Some(s) => s.to_string(),
        None => fail(&format!("member {name} is not a text")),
    }
}

fn member_bool(value: &Value, name: &str) -> bool {
    match value.get(name).and_then(Value::as_bool) {
        Some(b) => b,
        None => fail(&format!("member {name} is not a boolean")),
    }
}

fn member_texts(value: &Value, name: &str) -> Vec<String> {
    let items = match value.get(name).and_then(Value::as_array) {
        Some(items) => items,
        None => fail(&format!("member {name} is not a list")),
    };
    items
        .iter()
        .map(|item| match item.as_str() {
            Some(s) => s.to_string(),
            None => fail(&format!("member {name} holds a value that is not a text")),
        })
        .collect()
}

fn q(value: &str) -> String {
    format!("'{}'", value.replace('\'', "'\\''"))
}

fn is_kebab(name: &str) -> bool {
    !name.is_empty()
        && name.split('-').all(|group| {
            !group.is_empty()
                && group
                    .chars()
                    .all(|c| c.is_ascii_lowercase() || c.is_ascii_digit())
        })
}

fn components(path: &str) -> Vec<&str> {
    path.split('/')
        .filter(|part| !part.is_empty() && *part != ".")
        .collect()
}

fn acceptable(root: &Path, path: &str, destination: bool) -> bool {
    if path.is_empty() || Path::new(path).is_absolute() {
        return false;
    }
    let parts = components(path);
    if parts.len() < 2 || parts[0] != "skills" || parts.contains(&"..") {
        return false;
    }
    let mut probe: PathBuf = root.to_path_buf();
    for part in &parts {
        probe.push(part);
    }
    if destination {
        probe.pop();
    }
    match std::fs::canonicalize(&probe) {
        Ok(resolved) => resolved.starts_with(root),
        Err(_) => false,
    }
}

/// The lexical normal form: "." components dropped, ".." applied to the component before it.
fn normalise(path: &str) -> String {
    let mut out: Vec<&str> = Vec::new();
    let absolute = path.starts_with('/');
    for part in path.split('/') {
        match part {
            "" | "." => {}
            ".." => {
                if matches!(out.last(), Some(last) if *last != "..") {
                    out.pop();
                } else if !absolute {
                    out.push("..");
                }
            }
            _ => out.push(part),
        }
    }
    let joined = out.join("/");
    if absolute {
        format!("/{joined}")
    } else if joined.is_empty() {
        ".".to_string()
    } else {
        joined
    }
}

fn contained(files: &[String], target: &str) -> bool {
    let base = normalise(target);
    files.iter().all(|file| {
        let normal = normalise(file);
        normal == base || normal.starts_with(&format!("{base}/"))
    })
}

struct Commands {
    launcher: String,
    agents: String,
    target: String,
    fixture: bool,
}

impl Commands {
    fn run(&self, rest: &str) -> String {
        format!("cd ../.. && {} {}", self.launcher, rest)
    }

    fn destination(&self) -> String {
        format!("cd ../.. && test ! -e {}", q(&self.target))
    }

    fn doctor(&self, fixture: &str) -> String {
        if self.fixture {
            return fixture.to_string();
        }
        self.run(&format!("doctor {} --root .", q(&self.target)))
    }

    fn verify(&self) -> String {
        if self.fixture {
            return "printf fixture-ok".to_string();
        }
        self.run(&format!("doctor {} --root . --test", q(&self.target)))
    }

    fn register(&self) -> String {
        if self.fixture {
            return "printf fixture-register-ok".to_string();
        }
        self.run(&format!(
            "register {} --root . --agent {}",
            q(&self.target),
            q(&self.agents)
        ))
    }

    fn adapters(&self) -> String {
        if self.fixture {
            return "printf fixture-adapters-ok".to_string();
        }
        self.run(&format!(
            "doctor {} --root . --agent {} --test",
            q(&self.target),
            q(&self.agents)
        ))
    }
}

fn plan_prompt(plan: &Value) -> String {
    format!(
        "{}\n\nPrimitives:\n- {}\n\nFiles:\n- {}\n\nCommands:\n- {}\n\nApply this plan?",
        member_text(plan, "summary"),
        member_texts(plan, "primitives").join("\n- "),
        member_texts(plan, "files").join("\n- "),
        member_texts(plan, "commands").join("\n- ")
    )
}

fn register_and_verify(ctx: &mut Context, commands: &Commands) {
    let registered = ctx.run_command("register-workflow", &commands.register(), 120);
    ctx.require(
        registered.exit_code == 0,
        CLAIM_REGISTERED,
        json!({"exit_code": registered.exit_code}),
    );
    let adapters = ctx.run_command("verify-adapters", &commands.adapters(), 600);
    ctx.require(
        adapters.exit_code == 0,
        CLAIM_ADAPTERS,
        json!({"exit_code": adapters.exit_code}),
    );
}

// The workflow ---------------------------------------------------------------------------------------------------

fn program(ctx: &mut Context) -> SkillResult {
    let config: Value = match std::fs::read_to_string("builder.json") {
        Ok(data) => match serde_json::from_str(&data) {
            Ok(config) => config,
            Err(err) => fail(&format!("builder.json does not decode: {err}")),
        },
        Err(err) => fail(&format!("builder.json cannot be read: {err}")),
    };
    let launcher = member_text(&config, "launcher");
    let agents = member_texts(&config, "agents");
    let zelvo_version = member_text(&config, "zelvo_version");

    let mode = ctx.ask_user("select-mode", "What do you want to do with Zelvo?", MODES);

    if mode == "learn" {
        let guide = task(
            ctx,
            "teach-zelvo",
            TEACH_INSTRUCTION,
            json!({"mode": mode}),
            guide_schema(),
        );
        return Ok(json!({"mode": mode, "changed": false, "guide": guide}));
    }

    let spec = task(
        ctx,
        "collect-specification",
        SPECIFICATION_INSTRUCTION,
        json!({"mode": mode}),
        specification_schema(),
    );
    let name = member_text(&spec, "name");
    let description = member_text(&spec, "description");
    let language = member_text(&spec, "language");
    let destination = member_text(&spec, "destination");
    let source_path = member_text(&spec, "source_path");
    let target_path = member_text(&spec, "target_path");
    let requested_version = member_text(&spec, "requested_version");

    let cwd = match std::env::current_dir() {
        Ok(cwd) => cwd,
        Err(err) => fail(&format!("no working directory: {err}")),
    };
    let root = match std::fs::canonicalize(cwd.join("..").join("..")) {
        Ok(root) => root,
        Err(err) => fail(&format!("the repository root cannot be resolved: {err}")),
    };
    let creating = mode == "create" || mode == "convert";

    let target = if creating { destination } else { target_path };
    let commands = Commands {
        launcher,
        agents: agents.join(","),
        target: target.clone(),
        fixture: target == FIXTURE_PATH,
    };
    if creating {
        if !is_kebab(&name)
            || description.is_empty()
            || !acceptable(&root, &target, true)
            || normalise(&target) == BUILDER_PATH
        {
            return Err(ctx.blocked("the destination must be a new named path under skills/"));
        }
        let free = ctx.run_command("check-destination", &commands.destination(), 30);
        if free.exit_code != 0 {
            return Err(ctx.blocked("the destination must be a new path under skills/"));
        }
    } else if !acceptable(&root, &target, false) {
        return Err(ctx.blocked("the target workflow must be an existing path under skills/"));
    }

    if mode == "upgrade" && normalise(&target) == BUILDER_PATH {
        return Err(ctx.blocked(
            "the helper cannot upgrade itself during an active run; exit and run zskill helper install",
        ));
    }
    if mode == "upgrade" && !requested_version.is_empty() && requested_version != zelvo_version {
        return Err(ctx.blocked(
            "unsupported Zelvo version change; exit and run zskill helper install for the requested version",
        ));
    }

    if mode == "check" {
        let checked = ctx.run_command(
            "check-workflow",
            &commands.doctor("printf fixture-check-ok"),
            120,
        );
        return Ok(json!({
            "mode": mode,
            "target": target,
            "changed": false,
            "healthy": checked.exit_code == 0,
            "stdout": checked.stdout,
            "stderr": checked.stderr,
        }));
    }

    let mut source = String::new();
    let mut projection = Value::Null;
    if mode == "convert" {
        if !acceptable(&root, &source_path, false) {
            return Err(ctx.blocked("the source skill must be inside the repository"));
        }
        let mut file = root.clone();
        for part in components(&source_path) {
            file.push(part);
        }
        file.push("SKILL.md");
        source = match std::fs::read_to_string(&file) {
            Ok(text) => text,
            Err(_) => return Err(ctx.blocked("the source SKILL.md does not exist")),
        };
        projection = task(
            ctx,
            "project-semantics",
            PROJECTION_INSTRUCTION,
            json!({"source": source, "spec": spec}),
            projection_schema(),
        );
        if !member_bool(&projection, "ready") || !member_texts(&projection, "unresolved").is_empty()
        {
            return Err(ctx.blocked("the semantic projection has unresolved source clauses"));
        }
    }

    let mut flow = Value::Null;
    let mut inspection = Value::Null;
    if creating {
        flow = task(
            ctx,
            "extract-flow",
            FLOW_INSTRUCTION,
            json!({"mode": mode, "spec": spec, "source": source, "projection": projection}),
            flow_schema(),
        );
    } else {
        let inspected = ctx.run_command(
            "inspect-workflow",
            &commands.doctor("printf fixture-inspect-ok"),
            120,
        );
        inspection = json!({
            "exit_code": inspected.exit_code,
            "stdout": inspected.stdout,
            "stderr": inspected.stderr,
        });
    }

    let plan = task(
        ctx,
        "teach-and-plan",
        PLAN_INSTRUCTION,
        json!({
            "mode": mode,
            "spec": spec,
            "target": target,
            "flow": flow,
            "inspection": inspection,
            "zelvo_version": zelvo_version,
        }),
        plan_schema(),
    );

    let answer = ctx.ask_user(
        "approve-change",
        &plan_prompt(&plan),
        &[("apply", "Apply"), ("stop", "Stop")],
    );
    if answer != "apply" {
        return Err(ctx.refused("the developer declined the proposed Zelvo changes"));
    }

    if mode == "register" {
        let verified = ctx.run_command("verify-before-register", &commands.verify(), 600);
        ctx.require(
            verified.exit_code == 0,
            CLAIM_FIXTURE,
            json!({"exit_code": verified.exit_code}),
        );
        register_and_verify(ctx, &commands);
        return Ok(json!({"mode": mode, "target": target, "changed": true, "verified": true}));
    }

    let (task_id, instruction) = match mode.as_str() {
        "create" | "convert" => ("write-workflow", WRITE_INSTRUCTION),
        "repair" => ("repair-workflow", CHANGE_INSTRUCTION),
        _ => ("upgrade-workflow", CHANGE_INSTRUCTION),
    };
    let written = task(
        ctx,
        task_id,
        instruction,
        json!({
            "mode": mode,
            "spec": spec,
            "target": target,
            "source": source,
            "projection": projection,
            "flow": flow,
            "plan": plan,
            "zelvo_version": zelvo_version,
        }),
        files_schema(),
    );
    let mut files = member_texts(&written, "files");
    if !contained(&files, &target) {
        return Err(ctx.blocked("the reported changes escape the approved workflow directory"));
    }

    let mut verified = ctx.run_command("verify-workflow", &commands.verify(), 600);
    let mut attempt = 0;
    while verified.exit_code != 0 && attempt < 2 {
        attempt += 1;
        let repaired = task(
            ctx,
            &format!("repair-workflow-{attempt}"),
            REPAIR_INSTRUCTION,
            json!({"mode": mode, "target": target, "stdout": verified.stdout, "stderr": verified.stderr}),
            files_schema(),
        );
        files = member_texts(&repaired, "files");
        if !contained(&files, &target) {
            return Err(ctx.blocked("the reported repair escapes the approved workflow directory"));
        }
        verified = ctx.run_command(
            &format!("verify-workflow-retry-{attempt}"),
            &commands.verify(),
            600,
        );
    }
    if verified.exit_code != 0 {
        return Err(ctx.blocked("the workflow still fails after two repair attempts"));
    }

    ctx.require(
        true,
        CLAIM_FIXTURE,
        json!({"exit_code": verified.exit_code}),
    );
    register_and_verify(ctx, &commands);
    Ok(json!({
        "mode": mode,
        "target": target,
        "language": language,
        "files": files,
        "changed": true,
        "verified": true,
    }))
}

fn main() {
    define_skill(program);
}
