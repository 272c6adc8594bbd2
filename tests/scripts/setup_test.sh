#!/usr/bin/env bash
# Runs scripts/setup against stand-in package managers on PATH and checks what it prints: one line per step, and the
# package manager's own output only when a step fails.
set -euo pipefail
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zskill-setup-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$source_dir/scripts/setup" "$work/repo/scripts/setup"

# Nothing is installed; apt-get and npm talk a lot, and fail when FAIL names them.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
for tool in apt-get npm; do
  cat >"$work/bin/$tool" <<SH
#!/bin/sh
i=0
while [ \$i -lt 50 ]; do echo "$tool chatter line \$i"; i=\$((i + 1)); done
case " \${FAIL:-} " in *" $tool "*) echo "$tool: the real failure" >&2; exit 3 ;; esac
exit 0
SH
done
chmod +x "$work/bin/"*
if [ "$(id -u)" -ne 0 ]; then
  printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo" && chmod +x "$work/bin/sudo"
fi

fail=0
check() {  # check <name> <want status> <want output> <got status> <got output>
  if [ "$2" != "$4" ] || [ "$3" != "$5" ]; then
    printf 'FAIL %s\n want status %s, output:\n%s\n got status %s, output:\n%s\n' "$1" "$2" "$3" "$4" "$5"
    fail=1
  fi
}
run() { PATH="$work/bin:/usr/bin:/bin" FAIL="$1" "$work/repo/scripts/setup" 2>&1; }

status=0; out=$(run "") || status=$?
lines=$(printf '%s\n' "$out" | wc -l)
check "quiet success: one line per step" 0 3 "$status" "$lines"
case "$out" in
  "setup: updating the package lists"$'\n'"setup: installing "*" packages ("*")"$'\n'"setup: installing "*" tools into .tools ("*")") ;;
  *) printf 'FAIL quiet success: unexpected lines:\n%s\n' "$out"; fail=1 ;;
esac

status=0; out=$(run "npm") || status=$?
check "failing step exits with its status" 3 yes "$status" "$(printf '%s' "$out" | grep -q 'npm: the real failure' && echo yes || echo no)"
last=$(printf '%s\n' "$out" | tail -n 1)
case "$last" in
  "setup: failed: installing "*" tools into .tools ("*") (exit status 3)") ;;
  *) printf 'FAIL failing step is not named last: %s\n' "$last"; fail=1 ;;
esac
check "failing step shows the tool's whole output" 0 1 0 "$(printf '%s\n' "$out" | grep -c 'npm chatter line 49')"
check "the steps before it stay quiet" 0 0 0 "$(printf '%s\n' "$out" | grep -c 'apt-get chatter' || true)"

exit "$fail"
