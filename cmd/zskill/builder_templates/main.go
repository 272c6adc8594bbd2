// Zelvo workflow builder: learn, create, convert, check, repair, upgrade and register skill workflows.
//
// The program never writes a file itself. Every change is made by the coding agent inside an agent_task and every
// check is run by the supervisor inside a run_command.
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"path"
	"path/filepath"
	"regexp"
	"strings"
	"unicode/utf8"

	"github.com/halvorn/zelvo/zelvo"
)

const (
	builderPath = "skills/zelvo-workflow-builder"
	fixturePath = "skills/zelvo-workflow-builder-fixture"

	claimFixture    = "the workflow passes its fixture run"
	claimRegistered = "the workflow is registered"
	claimAdapters   = "the generated adapters pass verification"
)

var kebab = regexp.MustCompile(`^[a-z0-9]+(?:-[a-z0-9]+)*$`)

var modes = []zelvo.Option{
	{Value: "learn", Label: "Learn"},
	{Value: "create", Label: "Create"},
	{Value: "convert", Label: "Convert"},
	{Value: "check", Label: "Check"},
	{Value: "repair", Label: "Repair"},
	{Value: "upgrade", Label: "Upgrade"},
	{Value: "register", Label: "Register"},
}

type object = map[string]any

// Output schemas.

func text() object     { return object{"type": "string"} }
func nonempty() object { return object{"type": "string", "minLength": 1} }
func texts() object    { return object{"type": "array", "items": nonempty()} }
func someTexts() object {
	return object{"type": "array", "minItems": 1, "items": nonempty()}
}
func enum(values ...string) object { return object{"type": "string", "enum": values} }

// closed gives an object schema with every member required and no others; names keeps the members' order.
func closed(names []string, properties object) object {
	return object{"type": "object", "additionalProperties": false, "required": names, "properties": properties}
}

var guideSchema = closed([]string{"summary", "primitives", "manual_steps", "docs"}, object{
	"summary": nonempty(), "primitives": someTexts(), "manual_steps": someTexts(), "docs": someTexts(),
})

var specificationSchema = closed(
	[]string{"name", "description", "language", "destination", "source_path", "target_path", "requested_version"},
	object{
		"name": text(), "description": text(), "language": enum("typescript", "python", "go", "rust"),
		"destination": text(), "source_path": text(), "target_path": text(), "requested_version": text(),
	})

var projectionSchema = closed([]string{"clauses", "ready", "unresolved"}, object{
	"clauses": object{
		"type":     "array",
		"minItems": 1,
		"items": closed([]string{"source_clause", "disposition", "destinations", "reason"}, object{
			"source_clause": nonempty(),
			"disposition":   enum("control", "guidance", "both", "excluded"),
			"destinations": object{
				"type": "array",
				"items": closed([]string{"kind", "target"}, object{
					"kind": enum("code", "skill", "agent_task"), "target": nonempty(),
				}),
			},
			"reason": text(),
		}),
	},
	"ready":      object{"type": "boolean"},
	"unresolved": texts(),
})

var flowSchema = closed([]string{"summary", "steps"}, object{
	"summary": nonempty(),
	"steps": object{
		"type":     "array",
		"minItems": 1,
		"items": closed([]string{"id", "kind", "description"}, object{
			"id":          nonempty(),
			"kind":        enum("ask_user", "agent_task", "run_command", "branch", "require"),
			"description": nonempty(),
		}),
	},
})

var planSchema = closed([]string{"summary", "primitives", "files", "commands"}, object{
	"summary": nonempty(), "primitives": someTexts(), "files": someTexts(), "commands": someTexts(),
})

var filesSchema = closed([]string{"files"}, object{"files": someTexts()})

// Instructions.

const teachInstruction = "Teach the smallest relevant Zelvo concept for the user's request. Explain what stays in " +
	"SKILL.md and what moves into code, fixtures, zskill doctor and registration. Give the manual steps before " +
	"mentioning this builder. Edit no file and run no command."

const specificationInstruction = "Use the user's current request. For create or convert, return a safe kebab-case " +
	"name, a description, the target language and a new destination under skills/; for convert also return " +
	"source_path, the source skill's directory under skills/ (not its SKILL.md file). For check, repair, upgrade or " +
	"register, return target_path, one existing workflow under skills/. Set requested_version only when the user " +
	"explicitly asks for one. Use empty texts for members that do not apply. Write no file."

const projectionInstruction = "Map every source clause exactly once using Pi(S)={(c,d,T,r)|c in clauses(S)}. YAML " +
	"front matter is metadata, not a clause. Each top-level bullet is exactly one clause, a compound sentence " +
	"included; prose without bullets counts one clause per paragraph. Dispositions are control, guidance, both or " +
	"excluded: control needs a reachable code destination, guidance a reachable skill or agent_task destination, " +
	"both needs both kinds, and excluded needs no destination and a non-empty reason. Name concrete destinations " +
	"that the writer can create, using the target language's canonical entry point for code (main.ts, main.py, " +
	"main.go or src/main.rs). Report any uncertainty in unresolved and set ready to false. Write no file."

const flowInstruction = "Extract or design the minimal workflow. Keep model judgement in agent_task steps, and put " +
	"order, branches, commands, approvals, evidence and finish rules in code. Write no file."

const planInstruction = "Teach the relevant Zelvo primitives, then return the exact files and commands you propose. " +
	"For register, explain the coding-agent adapters. For repair, use the doctor evidence. For upgrade, target the " +
	"installed Zelvo version and include the dependency and lock-file changes. Edit no file and run no command."

const writeInstruction = "Create the complete workflow at the destination. Follow every semantic disposition. Write " +
	"the program, SKILL.md, exact-version dependencies, skill.json and self-contained fixtures. Keep useful " +
	"model-facing guidance in SKILL.md and remove only duplicated sequencing. Edit nothing outside the destination. " +
	"Return every file you wrote."

const changeInstruction = "Apply only the approved operation to the target workflow. For upgrade, update its " +
	"manifest and language dependency to the supplied exact Zelvo version. Edit nothing outside the target. Return " +
	"every changed file."

const repairInstruction = "Verification of the workflow failed; its output is in the context. Repair only the " +
	"approved workflow directory and return every changed file."

// Records read from builder.json and from agent results.

type builderConfig struct {
	Launcher     string   `json:"launcher"`
	Agents       []string `json:"agents"`
	ZelvoVersion string   `json:"zelvo_version"`
}

// readConfig decodes builder.json; the launcher, the agents and the Zelvo version must all be given (an empty
// launcher or Zelvo version is still given).
func readConfig(data []byte) (builderConfig, error) {
	var given struct {
		Launcher     *string   `json:"launcher"`
		Agents       *[]string `json:"agents"`
		ZelvoVersion *string   `json:"zelvo_version"`
	}
	if err := json.Unmarshal(data, &given); err != nil {
		return builderConfig{}, fmt.Errorf("builder.json does not decode: %w", err)
	}
	if given.Launcher == nil || given.Agents == nil || given.ZelvoVersion == nil {
		return builderConfig{}, fmt.Errorf("builder.json must give launcher, agents and zelvo_version")
	}
	return builderConfig{Launcher: *given.Launcher, Agents: *given.Agents, ZelvoVersion: *given.ZelvoVersion}, nil
}

type specification struct {
	Name             string `json:"name"`
	Description      string `json:"description"`
	Language         string `json:"language"`
	Destination      string `json:"destination"`
	SourcePath       string `json:"source_path"`
	TargetPath       string `json:"target_path"`
	RequestedVersion string `json:"requested_version"`
}

type projection struct {
	Clauses    []json.RawMessage `json:"clauses"`
	Ready      bool              `json:"ready"`
	Unresolved []string          `json:"unresolved"`
}

type plan struct {
	Summary    string   `json:"summary"`
	Primitives []string `json:"primitives"`
	Files      []string `json:"files"`
	Commands   []string `json:"commands"`
}

type fileList struct {
	Files []string `json:"files"`
}

// conforms reports where value departs from the shape of schema: the kinds, required and closed members, minimum
// lengths and counts, and enumerations that the output schemas above use. A result reaches the program unchecked
// when its answer did not claim to be completed, so the program checks every result itself.
func conforms(value any, schema object, where string) error {
	switch schema["type"] {
	case "object":
		members, ok := value.(map[string]any)
		if !ok {
			return fmt.Errorf("%s must be an object", where)
		}
		properties, _ := schema["properties"].(object)
		for _, name := range schema["required"].([]string) {
			if _, ok := members[name]; !ok {
				return fmt.Errorf("%s lacks %s", where, name)
			}
		}
		for name, member := range members {
			property, ok := properties[name].(object)
			if !ok {
				return fmt.Errorf("%s has the unexpected member %s", where, name)
			}
			if err := conforms(member, property, where+"."+name); err != nil {
				return err
			}
		}
	case "array":
		items, ok := value.([]any)
		if !ok {
			return fmt.Errorf("%s must be a list", where)
		}
		if least, ok := schema["minItems"].(int); ok && len(items) < least {
			return fmt.Errorf("%s must hold at least %d items", where, least)
		}
		for i, item := range items {
			if err := conforms(item, schema["items"].(object), fmt.Sprintf("%s[%d]", where, i)); err != nil {
				return err
			}
		}
	case "string":
		s, ok := value.(string)
		if !ok {
			return fmt.Errorf("%s must be a text", where)
		}
		if least, ok := schema["minLength"].(int); ok && utf8.RuneCountInString(s) < least {
			return fmt.Errorf("%s must not be empty", where)
		}
		if values, ok := schema["enum"].([]string); ok {
			known := false
			for _, v := range values {
				known = known || v == s
			}
			if !known {
				return fmt.Errorf("%s must be one of %s", where, strings.Join(values, ", "))
			}
		}
	case "boolean":
		if _, ok := value.(bool); !ok {
			return fmt.Errorf("%s must be a boolean", where)
		}
	}
	return nil
}

// decodeResult checks an agent result against the schema it was asked with, then reads it into out.
func decodeResult(result any, schema object, out any) (json.RawMessage, error) {
	raw, err := json.Marshal(result)
	if err != nil {
		return nil, err
	}
	decoder := json.NewDecoder(bytes.NewReader(raw))
	decoder.UseNumber()
	var value any
	if err := decoder.Decode(&value); err != nil {
		return nil, fmt.Errorf("agent result does not decode: %w", err)
	}
	if err := conforms(value, schema, "agent result"); err != nil {
		return nil, err
	}
	if err := json.Unmarshal(raw, out); err != nil {
		return nil, fmt.Errorf("agent result does not decode: %w", err)
	}
	return raw, nil
}

func q(value string) string { return "'" + strings.ReplaceAll(value, "'", `'\''`) + "'" }

func components(p string) []string {
	var out []string
	for _, part := range strings.Split(p, "/") {
		if part != "" && part != "." {
			out = append(out, part)
		}
	}
	return out
}

func inside(root, p string) bool {
	rel, err := filepath.Rel(root, p)
	if err != nil {
		return false
	}
	return rel == "." || (rel != ".." && !strings.HasPrefix(rel, ".."+string(filepath.Separator)))
}

func acceptable(root, p string, destination bool) bool {
	if p == "" || filepath.IsAbs(p) {
		return false
	}
	parts := components(p)
	if len(parts) < 2 || parts[0] != "skills" {
		return false
	}
	for _, part := range parts {
		if part == ".." {
			return false
		}
	}
	probe := filepath.Join(append([]string{root}, parts...)...)
	if destination {
		probe = filepath.Dir(probe)
	}
	resolved, err := filepath.EvalSymlinks(probe)
	if err != nil {
		return false
	}
	return inside(root, resolved)
}

func contained(files []string, target string) bool {
	base := path.Clean(target)
	for _, f := range files {
		normal := path.Clean(f)
		if normal != base && !strings.HasPrefix(normal, base+"/") {
			return false
		}
	}
	return true
}

type commands struct {
	launcher, agents, target string
	fixture                  bool
}

func (c commands) run(rest string) string { return "cd ../.. && " + c.launcher + " " + rest }

func (c commands) destination() string { return "cd ../.. && test ! -e " + q(c.target) }

func (c commands) check(fixture string) string {
	if c.fixture {
		return fixture
	}
	return c.run("doctor " + q(c.target) + " --root .")
}

func (c commands) verify() string {
	if c.fixture {
		return "printf fixture-ok"
	}
	return c.run("doctor " + q(c.target) + " --root . --test")
}

func (c commands) register() string {
	if c.fixture {
		return "printf fixture-register-ok"
	}
	return c.run("register " + q(c.target) + " --root . --agent " + q(c.agents))
}

func (c commands) adapters() string {
	if c.fixture {
		return "printf fixture-adapters-ok"
	}
	return c.run("doctor " + q(c.target) + " --root . --agent " + q(c.agents) + " --test")
}

func planPrompt(p plan) string {
	return p.Summary +
		"\n\nPrimitives:\n- " + strings.Join(p.Primitives, "\n- ") +
		"\n\nFiles:\n- " + strings.Join(p.Files, "\n- ") +
		"\n\nCommands:\n- " + strings.Join(p.Commands, "\n- ") +
		"\n\nApply this plan?"
}

func outcome(r zelvo.CommandResult) object {
	return object{"exit_code": r.ExitCode, "stdout": r.Stdout, "stderr": r.Stderr}
}

func registerAndVerify(ctx *zelvo.Context, c commands) {
	registered := ctx.RunCommand("register-workflow", c.register(), 120)
	ctx.Require(registered.ExitCode == 0, claimRegistered, object{"exit_code": registered.ExitCode})
	adapters := ctx.RunCommand("verify-adapters", c.adapters(), 600)
	ctx.Require(adapters.ExitCode == 0, claimAdapters, object{"exit_code": adapters.ExitCode})
}

func program(ctx *zelvo.Context) (zelvo.Outcome, error) {
	data, err := os.ReadFile("builder.json")
	if err != nil {
		return zelvo.Outcome{}, err
	}
	config, err := readConfig(data)
	if err != nil {
		return zelvo.Outcome{}, err
	}

	mode := ctx.AskUser("select-mode", "What do you want to do with Zelvo?", modes...)

	if mode == "learn" {
		guide := ctx.AgentTask("teach-zelvo", teachInstruction, object{"mode": mode}, guideSchema)
		var g map[string]any
		raw, err := decodeResult(guide, guideSchema, &g)
		if err != nil {
			return zelvo.Outcome{}, err
		}
		return zelvo.Outcome{Result: object{"mode": mode, "changed": false, "guide": raw}}, nil
	}

	var spec specification
	specRaw, err := decodeResult(
		ctx.AgentTask("collect-specification", specificationInstruction, object{"mode": mode}, specificationSchema),
		specificationSchema, &spec)
	if err != nil {
		return zelvo.Outcome{}, err
	}

	wd, err := os.Getwd()
	if err != nil {
		return zelvo.Outcome{}, err
	}
	root, err := filepath.EvalSymlinks(filepath.Join(wd, "..", ".."))
	if err != nil {
		return zelvo.Outcome{}, err
	}
	creating := mode == "create" || mode == "convert"

	var target string
	if creating {
		target = spec.Destination
		if !kebab.MatchString(spec.Name) || spec.Description == "" || !acceptable(root, target, true) ||
			path.Clean(target) == builderPath {
			return zelvo.Outcome{}, ctx.Blocked("the destination must be a new named path under skills/")
		}
	} else {
		target = spec.TargetPath
		if !acceptable(root, target, false) {
			return zelvo.Outcome{}, ctx.Blocked("the target workflow must be an existing path under skills/")
		}
	}
	c := commands{launcher: config.Launcher, agents: strings.Join(config.Agents, ","), target: target,
		fixture: target == fixturePath}
	if creating {
		free := ctx.RunCommand("check-destination", c.destination(), 30)
		if free.ExitCode != 0 {
			return zelvo.Outcome{}, ctx.Blocked("the destination must be a new path under skills/")
		}
	}

	if mode == "upgrade" && path.Clean(target) == builderPath {
		return zelvo.Outcome{}, ctx.Blocked(
			"the helper cannot upgrade itself during an active run; exit and run zskill helper install")
	}
	if mode == "upgrade" && spec.RequestedVersion != "" && spec.RequestedVersion != config.ZelvoVersion {
		return zelvo.Outcome{}, ctx.Blocked(
			"unsupported Zelvo version change; exit and run zskill helper install for the requested version")
	}

	if mode == "check" {
		checked := ctx.RunCommand("check-workflow", c.check("printf fixture-check-ok"), 120)
		return zelvo.Outcome{Result: object{
			"mode": mode, "target": target, "changed": false, "healthy": checked.ExitCode == 0,
			"stdout": checked.Stdout, "stderr": checked.Stderr,
		}}, nil
	}

	source := ""
	var projectionRaw any
	if mode == "convert" {
		if !acceptable(root, spec.SourcePath, false) {
			return zelvo.Outcome{}, ctx.Blocked("the source skill must be inside the repository")
		}
		text, err := os.ReadFile(filepath.Join(root, filepath.FromSlash(spec.SourcePath), "SKILL.md"))
		if err != nil || !utf8.Valid(text) {
			return zelvo.Outcome{}, ctx.Blocked("the source SKILL.md does not exist")
		}
		source = string(text)
		var p projection
		raw, err := decodeResult(
			ctx.AgentTask("project-semantics", projectionInstruction, object{"source": source, "spec": specRaw},
				projectionSchema),
			projectionSchema, &p)
		if err != nil {
			return zelvo.Outcome{}, err
		}
		if !p.Ready || len(p.Unresolved) > 0 {
			return zelvo.Outcome{}, ctx.Blocked("the semantic projection has unresolved source clauses")
		}
		projectionRaw = raw
	}

	var flowRaw, inspection any
	if creating {
		var f map[string]any
		raw, err := decodeResult(
			ctx.AgentTask("extract-flow", flowInstruction,
				object{"mode": mode, "spec": specRaw, "source": source, "projection": projectionRaw}, flowSchema),
			flowSchema, &f)
		if err != nil {
			return zelvo.Outcome{}, err
		}
		flowRaw = raw
	} else {
		inspection = outcome(ctx.RunCommand("inspect-workflow", c.check("printf fixture-inspect-ok"), 120))
	}

	var p plan
	planRaw, err := decodeResult(
		ctx.AgentTask("teach-and-plan", planInstruction, object{
			"mode": mode, "spec": specRaw, "target": target, "flow": flowRaw, "inspection": inspection,
			"zelvo_version": config.ZelvoVersion,
		}, planSchema),
		planSchema, &p)
	if err != nil {
		return zelvo.Outcome{}, err
	}

	answer := ctx.AskUser("approve-change", planPrompt(p),
		zelvo.Option{Value: "apply", Label: "Apply"}, zelvo.Option{Value: "stop", Label: "Stop"})
	if answer != "apply" {
		return zelvo.Outcome{}, ctx.Refused("the developer declined the proposed Zelvo changes")
	}

	if mode == "register" {
		verified := ctx.RunCommand("verify-before-register", c.verify(), 600)
		ctx.Require(verified.ExitCode == 0, claimFixture, object{"exit_code": verified.ExitCode})
		registerAndVerify(ctx, c)
		return zelvo.Outcome{Result: object{"mode": mode, "target": target, "changed": true, "verified": true}}, nil
	}

	taskID, instruction := mode+"-workflow", changeInstruction
	if creating {
		taskID, instruction = "write-workflow", writeInstruction
	}
	var written fileList
	if _, err := decodeResult(ctx.AgentTask(taskID, instruction, object{
		"mode": mode, "spec": specRaw, "target": target, "source": source, "projection": projectionRaw,
		"flow": flowRaw, "plan": planRaw, "zelvo_version": config.ZelvoVersion,
	}, filesSchema), filesSchema, &written); err != nil {
		return zelvo.Outcome{}, err
	}
	files := written.Files
	if !contained(files, target) {
		return zelvo.Outcome{}, ctx.Blocked("the reported changes escape the approved workflow directory")
	}

	verified := ctx.RunCommand("verify-workflow", c.verify(), 600)
	for n := 1; verified.ExitCode != 0 && n <= 2; n++ {
		var repaired fileList
		if _, err := decodeResult(ctx.AgentTask(fmt.Sprintf("repair-workflow-%d", n), repairInstruction, object{
			"mode": mode, "target": target, "stdout": verified.Stdout, "stderr": verified.Stderr,
		}, filesSchema), filesSchema, &repaired); err != nil {
			return zelvo.Outcome{}, err
		}
		files = repaired.Files
		if !contained(files, target) {
			return zelvo.Outcome{}, ctx.Blocked("the reported repair escapes the approved workflow directory")
		}
		verified = ctx.RunCommand(fmt.Sprintf("verify-workflow-retry-%d", n), c.verify(), 600)
	}
	if verified.ExitCode != 0 {
		return zelvo.Outcome{}, ctx.Blocked("the workflow still fails after two repair attempts")
	}

	ctx.Require(true, claimFixture, object{"exit_code": verified.ExitCode})
	registerAndVerify(ctx, c)
	return zelvo.Outcome{Result: object{
		"mode": mode, "target": target, "language": spec.Language, "files": files, "changed": true, "verified": true,
	}}, nil
}

func main() {
	zelvo.Main(program)
}
