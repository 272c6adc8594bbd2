// Package zelvo is a small stand-in of the Go skill SDK, used to run skill programs in tests.
//
// A skill program is a function of one context argument, handed to Main. Every execution starts afresh: Main reads
// the replay journal named by ZELVO_JOURNAL, runs the function, and answers each operation from the journal for as
// long as the journal reaches. The first operation past the journal's end is printed as a request and the process
// ends; an outcome (a returned Outcome, Blocked, Refused) is printed as a terminal output; a journaled request that
// no longer matches what the program asks is printed as a divergence.
//
// Exactly one JSON value is printed on standard output per execution, and the exit status is 0 whenever an output
// was printed. A program that returns any other error ends with status 1 and prints nothing on standard output.
package zelvo

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"strconv"
	"unicode/utf8"
)

const protocol = "zelvo.v1"

// Option is one choice offered by AskUser.
type Option struct {
	Value string `json:"value"`
	Label string `json:"label,omitempty"`
}

// CommandResult is the supervisor's result of a RunCommand operation.
type CommandResult struct {
	ExitCode int    `json:"exit_code"`
	Stdout   string `json:"stdout"`
	Stderr   string `json:"stderr"`
	TimedOut bool   `json:"timed_out,omitempty"`
}

// Outcome is what a program returns when it completes; Result becomes the terminal result (left out when nil).
type Outcome struct {
	Result any
}

// Program is a skill program. It returns its completion, or the error of Blocked or Refused, or any other error,
// which ends the execution unsuccessfully without an output.
type Program func(ctx *Context) (Outcome, error)

// Context answers the program's operations from the replay journal.
type Context struct {
	runID        string
	skill        json.RawMessage
	entries      []journalEntry
	sequence     int
	requirements []requirement
	terminal     *terminal
}

type journal struct {
	RunID   string          `json:"run_id"`
	Skill   json.RawMessage `json:"skill"`
	Entries []journalEntry  `json:"entries"`
}

type journalEntry struct {
	Request  json.RawMessage `json:"request"`
	Response struct {
		Result json.RawMessage `json:"result"`
	} `json:"response"`
}

type request struct {
	ID           string `json:"id"`
	Kind         string `json:"kind"`
	Payload      any    `json:"payload"`
	OutputSchema any    `json:"output_schema,omitempty"`
}

type envelope struct {
	Protocol string          `json:"protocol"`
	RunID    string          `json:"run_id"`
	Skill    json.RawMessage `json:"skill"`
	Sequence int             `json:"sequence"`
	Request  request         `json:"request"`
}

type terminal struct {
	Status string `json:"status"`
	Result any    `json:"result,omitempty"`
	Reason string `json:"reason,omitempty"`
}

type divergence struct {
	Sequence int    `json:"sequence"`
	Expected string `json:"expected_digest"`
	Got      string `json:"got_digest"`
	Detail   string `json:"detail,omitempty"`
}

type requirement struct {
	Claim    string `json:"claim"`
	Passed   bool   `json:"passed"`
	Evidence string `json:"evidence_digest,omitempty"`
}

type output struct {
	Type         string        `json:"type"`
	Envelope     *envelope     `json:"envelope,omitempty"`
	Terminal     *terminal     `json:"terminal,omitempty"`
	Divergence   *divergence   `json:"divergence,omitempty"`
	Requirements []requirement `json:"requirements,omitempty"`
}

// finished unwinds the program once its single output has been decided.
type finished struct{ out output }

// errTerminal is what Blocked and Refused return; Main prints the recorded outcome when the program returns it.
var errTerminal = errors.New("zelvo: the run ended with a terminal outcome")

// AskUser asks the user; it returns the chosen value as text. The value is the "value" member of the answer when the
// answer is an object that has one, else the whole answer; a text value is returned as it is, any other value as its
// compact JSON text (members in their order, null as "null").
func (c *Context) AskUser(id, prompt string, options ...Option) string {
	payload := struct {
		Prompt  string   `json:"prompt"`
		Options []Option `json:"options,omitempty"`
	}{prompt, options}
	answer := bytes.TrimSpace(c.operation(id, "ask_user", payload, nil))
	var object map[string]json.RawMessage
	if json.Unmarshal(answer, &object) == nil && object != nil {
		if value, ok := object["value"]; ok {
			answer = bytes.TrimSpace(value)
		}
	}
	var text string
	if len(answer) > 0 && answer[0] == '"' && json.Unmarshal(answer, &text) == nil {
		return text
	}
	return string(inOrder(answer, plainString))
}

// AgentTask hands a task to the coding agent; it returns the agent's JSON result (objects as map[string]any,
// numbers as json.Number).
func (c *Context) AgentTask(id, instruction string, context any, outputSchema any) any {
	if context == nil {
		context = map[string]any{}
	}
	payload := struct {
		Instruction string `json:"instruction"`
		Context     any    `json:"context"`
	}{instruction, context}
	return decodeAny(c.operation(id, "agent_task", payload, outputSchema))
}

// RunCommand has the supervisor run a shell command in the skill directory.
func (c *Context) RunCommand(id, command string, timeoutSeconds int) CommandResult {
	payload := struct {
		Command        string `json:"command"`
		TimeoutSeconds int    `json:"timeout_seconds,omitempty"`
	}{command, timeoutSeconds}
	raw := c.operation(id, "run_command", payload, nil)
	result := CommandResult{ExitCode: -1}
	var got struct {
		ExitCode *int   `json:"exit_code"`
		Stdout   string `json:"stdout"`
		Stderr   string `json:"stderr"`
		TimedOut bool   `json:"timed_out"`
	}
	if json.Unmarshal(raw, &got) == nil {
		if got.ExitCode != nil {
			result.ExitCode = *got.ExitCode
		}
		result.Stdout, result.Stderr, result.TimedOut = got.Stdout, got.Stderr, got.TimedOut
	}
	return result
}

// Require records a requirement; it is reported with the program's terminal output.
func (c *Context) Require(condition bool, claim string, evidence any) {
	r := requirement{Claim: claim, Passed: condition}
	if evidence != nil {
		r.Evidence = digest(canonical(evidence))
	}
	c.requirements = append(c.requirements, r)
}

// Complete ends the run as completed with result; return its error from the program.
func (c *Context) Complete(result any) error {
	c.terminal = &terminal{Status: "completed", Result: result}
	return errTerminal
}

// Blocked ends the run as blocked; return its error from the program.
func (c *Context) Blocked(reason string) error {
	c.terminal = &terminal{Status: "blocked", Reason: reason}
	return errTerminal
}

// Refused ends the run as refused; return its error from the program.
func (c *Context) Refused(reason string) error {
	c.terminal = &terminal{Status: "refused", Reason: reason}
	return errTerminal
}

func (c *Context) operation(id, kind string, payload, schema any) json.RawMessage {
	c.sequence++
	req := request{ID: id, Kind: kind, Payload: payload, OutputSchema: schema}
	if c.sequence <= len(c.entries) {
		entry := c.entries[c.sequence-1]
		var recorded struct {
			ID           string          `json:"id"`
			Kind         string          `json:"kind"`
			Payload      json.RawMessage `json:"payload"`
			OutputSchema json.RawMessage `json:"output_schema"`
		}
		_ = json.Unmarshal(entry.Request, &recorded)
		expected := requestDigest(recorded.Kind, recorded.ID, recorded.Payload, recorded.OutputSchema)
		got := requestDigest(kind, id, mustEncode(payload), encodeSchema(schema))
		if expected != got {
			panic(finished{output{Type: "diverged", Divergence: &divergence{
				Sequence: c.sequence, Expected: expected, Got: got,
				Detail: fmt.Sprintf("request %s no longer matches the journaled request %s",
					mustEncode(id), mustEncode(recorded.ID)),
			}}})
		}
		if entry.Response.Result == nil {
			return json.RawMessage("null")
		}
		return entry.Response.Result
	}
	panic(finished{output{Type: "request", Envelope: &envelope{
		Protocol: protocol, RunID: c.runID, Skill: c.skill, Sequence: c.sequence, Request: req,
	}}})
}

// finish attaches the requirements recorded so far; the supervisor records them only with a terminal output.
func (c *Context) finish(out output) output {
	out.Requirements = c.requirements
	return out
}

// Main runs program once against the replay journal and prints the single program output.
func Main(program Program) {
	ctx, err := load()
	if err != nil {
		fmt.Fprintf(os.Stderr, "zelvo: %v\n", err)
		os.Exit(2)
	}
	out, err := run(ctx, program)
	if err != nil {
		fmt.Fprintf(os.Stderr, "zelvo: %v\n", err)
		os.Exit(1)
	}
	os.Stdout.Write(append(mustEncode(out), '\n'))
	os.Exit(0)
}

func run(ctx *Context, program Program) (out output, err error) {
	defer func() {
		if r := recover(); r != nil {
			done, ok := r.(finished)
			if !ok {
				panic(r)
			}
			out, err = ctx.finish(done.out), nil
		}
	}()
	outcome, err := program(ctx)
	switch {
	case errors.Is(err, errTerminal):
	case err != nil:
		return output{}, err
	default:
		ctx.terminal = &terminal{Status: "completed", Result: outcome.Result}
	}
	return ctx.finish(output{Type: "terminal", Terminal: ctx.terminal}), nil
}

func load() (*Context, error) {
	path := os.Getenv("ZELVO_JOURNAL")
	if path == "" {
		return nil, errors.New("ZELVO_JOURNAL is not set; run this program through zskill")
	}
	data, err := os.ReadFile(path)
	if err != nil {
		return nil, err
	}
	var j journal
	if err := json.Unmarshal(data, &j); err != nil {
		return nil, fmt.Errorf("journal does not decode: %w", err)
	}
	skill := j.Skill
	if len(skill) == 0 || string(skill) == "null" {
		skill = json.RawMessage("{}")
	}
	return &Context{runID: j.RunID, skill: skill, entries: j.Entries}, nil
}

// mustEncode writes a value as compact JSON without HTML escaping, members in declaration (or sorted map) order.
func mustEncode(v any) []byte {
	var buf bytes.Buffer
	enc := json.NewEncoder(&buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		panic(fmt.Sprintf("zelvo: cannot encode %T: %v", v, err))
	}
	return bytes.TrimSuffix(buf.Bytes(), []byte("\n"))
}

func encodeSchema(schema any) []byte {
	if schema == nil {
		return nil
	}
	return mustEncode(schema)
}

func decodeAny(raw []byte) any {
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.UseNumber()
	var v any
	if err := dec.Decode(&v); err != nil {
		return nil
	}
	return v
}

// canonical is the compact JSON of a value with object members sorted, so equal values give equal bytes whatever
// the order or escapes they were written with.
func canonical(v any) []byte {
	raw, ok := v.(json.RawMessage)
	if !ok {
		raw = mustEncode(v)
	}
	return mustEncode(decodeAny(raw))
}

// inOrder writes JSON text compactly with members in the order written (a repeated member stays repeated) and
// numbers as written; every string is written afresh by str, so the journal's own escapes do not count. Text that
// is not one JSON value is given back unchanged.
func inOrder(raw []byte, str func(string) []byte) []byte {
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.UseNumber()
	var out bytes.Buffer
	if err := writeInOrder(dec, &out, str); err != nil {
		return raw
	}
	if _, err := dec.Token(); err != io.EOF {
		return raw
	}
	return out.Bytes()
}

func writeInOrder(dec *json.Decoder, out *bytes.Buffer, str func(string) []byte) error {
	tok, err := dec.Token()
	if err != nil {
		return err
	}
	switch t := tok.(type) {
	case json.Delim:
		closing := byte(']')
		if t == '{' {
			closing = '}'
		}
		out.WriteByte(byte(t))
		for first := true; dec.More(); first = false {
			if !first {
				out.WriteByte(',')
			}
			if closing == '}' {
				name, err := dec.Token()
				if err != nil {
					return err
				}
				out.Write(str(name.(string)))
				out.WriteByte(':')
			}
			if err := writeInOrder(dec, out, str); err != nil {
				return err
			}
		}
		if _, err := dec.Token(); err != nil {
			return err
		}
		out.WriteByte(closing)
	case string:
		out.Write(str(t))
	case json.Number:
		out.WriteString(t.String())
	case bool:
		out.WriteString(strconv.FormatBool(t))
	case nil:
		out.WriteString("null")
	}
	return nil
}

// plainString writes a string as JSON with the short escapes and \u00xx for other control characters only; every
// other character is written as it is.
func plainString(s string) []byte {
	out := []byte{'"'}
	for _, r := range s {
		switch {
		case r == '"' || r == '\\':
			out = append(out, '\\', byte(r))
		case r == '\b':
			out = append(out, '\\', 'b')
		case r == '\f':
			out = append(out, '\\', 'f')
		case r == '\n':
			out = append(out, '\\', 'n')
		case r == '\r':
			out = append(out, '\\', 'r')
		case r == '\t':
			out = append(out, '\\', 't')
		case r < 0x20:
			out = append(out, fmt.Sprintf("\\u%04x", r)...)
		default:
			out = utf8.AppendRune(out, r)
		}
	}
	return append(out, '"')
}

// encodedString writes a string as the program's own output writes it (mustEncode).
func encodedString(s string) []byte { return mustEncode(s) }

// requestDigest names one request by kind, id, payload and output schema as the wire protocol defines it: the
// compact JSON of the payload and schema with members in the program's order. Both are written afresh with the
// program's own string writer, so the journal's escapes (\u003c for "<") do not count as a change and a request
// read back from the journal digests as the program emitted it.
func requestDigest(kind, id string, payload, schema []byte) string {
	var key bytes.Buffer
	key.WriteString(kind)
	key.WriteByte(0)
	key.WriteString(id)
	key.WriteByte(0)
	if len(payload) == 0 {
		payload = []byte("null")
	}
	key.Write(inOrder(payload, encodedString))
	key.WriteByte(0)
	if len(schema) > 0 && string(schema) != "null" {
		key.Write(inOrder(schema, encodedString))
	}
	return digest(key.Bytes())
}

func digest(data []byte) string {
	sum := sha256.Sum256(data)
	return "sha256:" + hex.EncodeToString(sum[:])
}
