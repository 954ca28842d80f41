#!/usr/bin/env bash
# scripts/secrets.sh DIR [BUILD]: after an end-to-end run with
# SKF_VT_E2E_LOG_DIR=DIR, searches every file under DIR (the library's logs
# and what skftool printed, per test) for every secret the tests use, as
# BUILD's e2e_known_secrets lists them (BUILD is build/ unless given): as raw
# bytes, as hex text in either case with and without spaces, and in the
# log's dumps joined across their line breaks; values over 16 bytes also as
# 12-byte pieces at every sixth byte (so any 17 bytes of one in a row). Fails naming the file and the secret's label (never its
# value). It must also find each value the run had to log, and finds a
# secret planted in a dump of its own making, so that it is seen to be able
# to fail.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: secrets.sh DIR [BUILD]}
build=${2:-$top/build}
list=$("$build/tests/e2e/e2e_known_secrets")
python3 - "$dir" "$list" <<'PYEOF'
import os, re, sys
dir = sys.argv[1]
secrets, logged = [], []
for line in sys.argv[2].splitlines():
    kind, label, hexed = line.split("\t")
    (secrets if kind == "secret" else logged).append((label, bytes.fromhex(hexed)))
if not secrets or not logged:
    sys.exit("secrets.sh: the list of secrets or of logged values is empty")

dump_line = re.compile(rb"^(?:[0-9a-f]{2} )+$")

def dumped_hex(data):
    """Every dump line's digits, joined: a value dumped across a line break is one run."""
    out = []
    for line in data.split(b"\n"):
        line = line.rstrip(b"\r")
        if dump_line.match(line):
            out.append(line.replace(b" ", b""))
    return b"".join(out)

def pieces(value):
    yield value
    if len(value) > 16:
        for at in range(0, len(value) - 11, 6):
            yield value[at:at + 12]

def found_as(data, lower, dumps, value):
    for p in pieces(value):
        h = p.hex().encode()
        if p in data:
            return "raw bytes"
        if h in lower or b" ".join(h[i:i + 2] for i in range(0, len(h), 2)) in lower:
            return "hex text"
        if h in dumps:
            return "a dump"
    return ""

def search(data, values):
    lower, dumps = data.lower(), dumped_hex(data)
    return [(label, how) for label, value in values for how in [found_as(data, lower, dumps, value)] if how]

# The search on a log of its own making: a secret dumped across a line
# break (as the log writes dumps: 16 bytes a line, CR LF) must be found.
label, value = secrets[0]
planted = bytes(range(11)) + value + bytes(range(20))
text = b"".join(b"".join(b"%02x " % x for x in planted[i:i + 16]) + b"\r\n" for i in range(0, len(planted), 16))
if not search(b"//0 SKF_VerifyPIN in:\r\n" + text, [(label, value)]) or search(text, [("none", b"\xff" * 9)]):
    sys.exit("secrets.sh: the search does not work on a log of its own making")

files, leaks, seen = 0, 0, set()
for root, _, names in os.walk(dir):
    for name in sorted(names):
        path = os.path.join(root, name)
        with open(path, "rb") as f:
            data = f.read()
        files += 1
        for label, how in search(data, secrets):
            print(f"secrets.sh: {os.path.relpath(path, dir)} holds {label} (as {how})")
            leaks += 1
        seen.update(label for label, _ in search(data, logged))
if files == 0:
    sys.exit(f"secrets.sh: nothing was kept in {dir}")
missing = [label for label, _ in logged if label not in seen]
if missing:
    sys.exit("secrets.sh: not found although the run logs it: " + ", ".join(missing))
if leaks:
    sys.exit(f"secrets.sh: {leaks} secret(s) found")
print(f"secrets.sh: {len(secrets)} secrets, none in {files} files; the logged values found")
PYEOF
