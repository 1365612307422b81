#!/usr/bin/env python3
"""Compiles, without generating code, every source of a compile_commands.json under the given
folders, with extra flags, some at a time; prints the compiler's diagnostics of the files that
failed and exits non-zero when any did.

usage: syntax_check.py COMPILE_COMMANDS ROOT JOBS FOLDER[,FOLDER...] -- FLAG...
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_only(entry, extra):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        # Nothing is written: no object, no dependency file.
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD"):
            continue
        out.append(arg)
    # A compiler cache in front of the compiler would only pass the command through.
    if out and os.path.basename(out[0]) == "ccache":
        out = out[1:]
    return out + ["-fsyntax-only"] + extra


def main(argv):
    split = argv.index("--")
    database, root, jobs, folders = argv[1:split]
    extra = argv[split + 1:]
    prefixes = [os.path.join(root, f.strip("/")) + "/" for f in folders.split(",")]
    with open(database) as f:
        entries = [e for e in json.load(f)
                   if any(os.path.join(e["directory"], e["file"]).startswith(p) for p in prefixes)]
    if not entries:
        print("no sources found under " + folders, file=sys.stderr)
        return 1

    def run(entry):
        result = subprocess.run(syntax_only(entry, extra), cwd=entry["directory"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return entry["file"], result.returncode, result.stdout

    failed = 0
    with ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        for path, status, output in pool.map(run, entries):
            if status != 0:
                failed += 1
                print(output, end="")
    print(f"{len(entries)} files checked, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
