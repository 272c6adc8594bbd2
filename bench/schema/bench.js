// ajv doing what ValidateResult does: parse both texts, a fresh validator with formats, compile (the schema
// checked against its metaschema), validate. Prints "<microseconds per call> <calls>".
const fs = require("fs");
const Ajv = require("ajv");
const addFormats = require("ajv-formats");

const [schemaPath, resultPath, secondsArg] = process.argv.slice(2);
const schemaText = fs.readFileSync(schemaPath, "utf8");
const resultText = fs.readFileSync(resultPath, "utf8");
const seconds = Number(secondsArg || 2);

function once() {
  const schema = JSON.parse(schemaText);
  const ajv = new Ajv({ allErrors: true, strict: false });
  addFormats(ajv);
  const validate = ajv.compile(schema);
  const ok = validate(JSON.parse(resultText));
  if (!ok) throw new Error(JSON.stringify(validate.errors));
}

once();
let calls = 0;
const start = process.hrtime.bigint();
const deadline = start + BigInt(Math.round(seconds * 1e9));
while (process.hrtime.bigint() < deadline) {
  once();
  calls++;
}
const us = Number(process.hrtime.bigint() - start) / 1e3 / calls;
console.log(us.toFixed(2), calls);
