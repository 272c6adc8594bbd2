"""python3-jsonschema doing what ValidateResult does: parse both texts, check the schema against its metaschema,
build a validator with format checking, validate. Prints "<microseconds per call> <calls>"."""
import json
import sys
import time

import jsonschema


def once(schema_text, result_text):
    schema = json.loads(schema_text)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    validator = cls(schema, format_checker=cls.FORMAT_CHECKER)
    validator.validate(json.loads(result_text))


def main():
    schema_text = open(sys.argv[1], encoding="utf-8").read()
    result_text = open(sys.argv[2], encoding="utf-8").read()
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    once(schema_text, result_text)
    calls = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        once(schema_text, result_text)
        calls += 1
    print("%.2f %d" % ((time.perf_counter() - start) * 1e6 / calls, calls))


main()
