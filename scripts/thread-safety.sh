#!/usr/bin/env bash
# Checks the lock annotations of src/ (platform/ThreadSafety.h) with clang's
# thread-safety analysis: parses every .cpp under src/ with its include paths,
# defines and language standard from build-test/compile_commands.json, one
# clang++ per core, and fails on any warning the analysis gives. Given files,
# checks only those.
set -euo pipefail
cd "$(dirname "$0")/.."
commands=build-test/compile_commands.json
if [[ ! -f "$commands" ]]; then
  echo "thread-safety.sh: $commands is missing; configure build-test first (scripts/test.sh)" >&2
  exit 1
fi
exec /usr/bin/python3 - "$commands" "$PWD/src" "$(nproc)" "$@" <<'EOF'
import concurrent.futures, json, os, shlex, subprocess, sys, time

commands_path, source_root, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
only = {os.path.abspath(path) for path in sys.argv[4:]}
started = time.monotonic()

# Only what decides how the code parses; g++-only and sanitizer flags are left out.
KEPT_WITH_VALUE = ("-I", "-isystem", "-iquote", "-D", "-U", "-include")
KEPT_ALONE = ("-std=", "-pthread")

def clang_flags(entry):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, index = [], 0
    while index < len(words):
        word = words[index]
        if word in KEPT_WITH_VALUE and index + 1 < len(words):
            kept += [word, words[index + 1]]
            index += 1
        elif word.startswith(KEPT_WITH_VALUE + KEPT_ALONE):
            kept.append(word)
        index += 1
    return kept

entries = {}
for entry in json.load(open(commands_path)):
    path = os.path.normpath(os.path.join(entry.get("directory", "."), entry["file"]))
    if path.startswith(source_root + os.sep) and path.endswith(".cpp"):
        entries[path] = entry

sources = sorted(os.path.join(folder, name) for folder, _, names in os.walk(source_root)
                 for name in names if name.endswith(".cpp"))
if only:
    sources = [path for path in sources if path in only]
missing = [path for path in sources if path not in entries]
if missing:
    print("thread-safety.sh: no compile command for " + ", ".join(missing) + "; reconfigure build-test",
          file=sys.stderr)
    sys.exit(1)

def check(path):
    command = ["clang++", "-fsyntax-only", "-Wthread-safety", "-Werror", "-Wno-unknown-warning-option"]
    command += clang_flags(entries[path]) + [path]
    done = subprocess.run(command, cwd=entries[path].get("directory", "."), capture_output=True, text=True)
    return path, done.returncode, done.stdout + done.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, code, output in pool.map(check, sources):
        if code != 0 or output.strip():
            failed += 1
            sys.stderr.write(output)
seconds = time.monotonic() - started
if failed:
    print(f"thread-safety.sh: {failed} of {len(sources)} files have lock warnings ({seconds:.0f} s)", file=sys.stderr)
    sys.exit(1)
print(f"thread-safety.sh: {len(sources)} files checked, no lock warnings ({seconds:.0f} s)")
EOF
