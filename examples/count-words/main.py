"""count-words: ask for a file, count it with a supervised shell command, prove it, complete."""
from zelvoskill import define_skill

FILES = ["SKILL.md", "main.py", "skill.json"]


def shell_quote(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


def program(ctx):
    name = ctx.ask_user(
        "pick-file",
        "Which file of this workflow should be counted?",
        options=[{"value": f, "label": f} for f in FILES],
    )
    if name not in FILES:
        ctx.refused("only the files of this workflow can be counted")

    out = ctx.run_command("count", "wc -l -w < " + shell_quote(name), 30)
    ctx.require(
        out["exit_code"] == 0,
        "the count command succeeded",
        {"exit_code": out["exit_code"]},
    )
    fields = out["stdout"].split()
    if out["exit_code"] != 0 or len(fields) != 2:
        ctx.blocked("wc failed: " + out["stderr"].strip())
    ctx.complete({"file": name, "lines": int(fields[0]), "words": int(fields[1])})


define_skill(program)
