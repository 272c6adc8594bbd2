#!/usr/bin/env node
// The stand-in's launcher: `npm exec --no -- zskill` runs the zskill executable that ZSKILL_UNDER_TEST names, with the
// same arguments, standard streams and exit status.
import { spawnSync } from "node:child_process"

const zskill = process.env.ZSKILL_UNDER_TEST ?? ""
if (zskill === "") {
  process.stderr.write("@halvorn/zelvo: ZSKILL_UNDER_TEST does not name a zskill executable\n")
  process.exit(2)
}
const run = spawnSync(zskill, process.argv.slice(2), { stdio: "inherit" })
if (run.error) {
  process.stderr.write(`@halvorn/zelvo: run ${zskill}: ${run.error.message}\n`)
  process.exit(127)
}
process.exit(run.status ?? 128)
