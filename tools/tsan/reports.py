"""Sort the ThreadSanitizer reports of a run (./test.sh --tsan) into ours and
the rest.

    python tools/tsan/reports.py ROOT FILE_OR_DIR...

Every process of the run writes its reports to a file of its own (TSan's
log_path). The interpreter and NumPy are not built with ThreadSanitizer, so
only the module's code and the runtime's interceptors record accesses; a
report is ours when any frame of any of its stacks (the two accesses, a
mutex's creation, a heap block's allocation, a thread's start) lies in the
module: its shared object (_bindings.<tag>.so) or a source under ROOT/core or
ROOT/python. Reports of ours are printed whole; the others are counted in one
line by kind. A runtime that could not do its work (a FATAL or CHECK failure,
such as a memory mapping it cannot live with) also fails the run, since the
process it ran in was not checked.

Exit status: 0 when no report is ours and every runtime worked, 1 otherwise.
"""
import collections
import os
import re
import sys

SEPARATOR = "=================="
# "WARNING: ThreadSanitizer: data race (pid=123)",
# "==123==ERROR: ThreadSanitizer: SEGV on unknown address ..."
HEAD = re.compile(r"^(?:==\d+==)?(?:WARNING|ERROR): ThreadSanitizer: (.*?)(?: \(pid=\d+\))?\s*$")
FRAME = re.compile(r"^\s*#\d+ ")
MODULE = re.compile(r"\(_bindings(?:\.[\w-]+)?\.so\+0x[0-9a-f]+\)")
# Lines that mean the runtime ended its process or failed in it: a fatal
# error (such as a memory mapping where its shadow must go), a failed check
# of its own, or a refusal that ends the process ("... Dying").
BROKEN = re.compile(r"FATAL: ThreadSanitizer|ThreadSanitizer: CHECK failed|ThreadSanitizer:.*\bDying\b")


def split_reports(text):
    """(kind, lines) of each report of one log file, in order. A report runs
    from its WARNING or ERROR line to its SUMMARY line (or the file's end)."""
    reports, current = [], None
    for line in text.splitlines():
        m = HEAD.match(line)
        if m:
            if current is not None:
                reports.append(current)
            # the kind without the address of a SEGV and the like
            current = (re.sub(r" (?:on|at) (?:unknown )?address.*", "", m.group(1)), [line])
            continue
        if current is None:
            continue
        current[1].append(line)
        if line.startswith("SUMMARY: ThreadSanitizer:"):
            reports.append(current)
            current = None
    if current is not None:
        reports.append(current)
    return reports


def is_ours(lines, roots):
    for line in lines:
        if FRAME.match(line) and (MODULE.search(line) or any(r in line for r in roots)):
            return True
    return False


def log_files(paths):
    for p in paths:
        if os.path.isdir(p):
            for dirpath, _, names in os.walk(p):
                for n in sorted(names):
                    yield os.path.join(dirpath, n)
        else:
            yield p


def main(argv):
    if len(argv) < 3:
        print("usage: reports.py ROOT FILE_OR_DIR...", file=sys.stderr)
        return 2
    root = os.path.realpath(argv[1])
    roots = [os.path.join(root, "core") + os.sep, os.path.join(root, "python") + os.sep]
    ours, others, broken = [], collections.Counter(), []
    processes = 0
    for path in log_files(argv[2:]):
        with open(path, errors="replace") as f:
            text = f.read()
        name = os.path.basename(path)
        reports = split_reports(text)
        processes += bool(reports)
        for kind, lines in reports:
            if is_ours(lines, roots):
                ours.append((name, lines))
            else:
                others[kind] += 1
        broken += [(name, line) for line in text.splitlines() if BROKEN.search(line)]

    for name, lines in ours:
        print(f"==== {name}: a report with a frame in the module", file=sys.stderr)
        print("\n".join(lines), file=sys.stderr)
    for name, line in broken:
        print(f"==== {name}: the ThreadSanitizer runtime failed: {line.strip()}", file=sys.stderr)
    rest = sum(others.values())
    kinds = ", ".join(f"{n} {k}" for k, n in sorted(others.items(), key=lambda kv: (-kv[1], kv[0])))
    print(f"test.sh --tsan: {len(ours)} report(s) with a frame in the module, {rest} without"
          + (f" ({kinds})" if rest else "")
          + f", from {processes} process(es)"
          + (f"; the runtime failed in {len({n for n, _ in broken})} process(es)" if broken else ""),
          file=sys.stderr)
    return 1 if ours or broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
