#!/usr/bin/env python3
"""One table of ratios from Google Benchmark JSON files: every benchmark of
ours beside the peer doing the same work in the same run.

A pair is found by a rule that turns the name of our benchmark into the name
of its peer. The rate compared is items or bytes per second where the
benchmark counts them, otherwise the inverse of the real time; the median of
the repetitions stands for each benchmark. A ratio above 1 means ours does
more work per second than the peer. The last column says what the row
measures: the label our benchmark gives itself, when it gives one.

A benchmark of ours without a peer in the same run still gets its row, with
"none" for the peer, and is named on stderr: the table never leaves a
figure out silently."""
import json
import os
import sys

# (our part of the name, the peer's part, the peer's name in the table)
RULES = [
    ("BM_GWLog_", "BM_spdlog_", "spdlog"),
    ("/ours/", "/libcups/", "libcups"),
    ("_ours/", "_openssl/", "OpenSSL"),
    ("_ours/", "_openssl_allocating/", "OpenSSL, allocating"),
    ("_ours/", "_zlib/", "zlib"),
    ("parse/complete/ours/", "parse/inet_pton/", "inet_pton"),
    ("parse/address/ours/", "parse/inet_pton/", "inet_pton"),
    ("print/ours/", "print/inet_ntop/", "inet_ntop"),
    # The network report against its floor (5 s of discovery plus its
    # slowest single query): at most 1x, the nearer the better.
    ("/report/", "/floor/", "floor"),
    ("analyze/ours/", "analyze/libzip/", "libzip, reading all"),
    # A gathering of a large tree against cp -r plus zip -6 -r of it.
    ("/gathering/", "/floor/", "floor"),
]

SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def medians(path):
    with open(path) as f:
        data = json.load(f)
    found = {}
    # Interleaved runs come out in a shuffled order; the table keeps the
    # order in which the program registers its benchmarks.
    ordered = sorted(data.get("benchmarks", []),
                     key=lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0)))
    for b in ordered:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        label = b.get("label", "")
        for key in ("items_per_second", "bytes_per_second"):
            if key in b:
                found[name] = (b[key], key, label)
                break
        else:
            found[name] = (1.0 / (b["real_time"] * SECONDS[b.get("time_unit", "ns")]), "per_second", label)
    return found


def is_peer(name):
    return any(theirs in name for mine, theirs, _ in RULES if mine not in name)


def shown(rate, kind):
    unit = {"items_per_second": "/s", "bytes_per_second": "B/s", "per_second": " calls/s"}[kind]
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rate >= factor:
            return f"{rate / factor:.3g} {prefix}{unit.strip()}"
    return f"{rate:.3g} {unit.strip()}"


def memory_rows(paths):
    """Benchmarks that measure a peak resident set at a small and a large
    input (counters peak_small_MiB, peak_large_MiB and the rest), one row each."""
    rows = []
    for path in paths:
        program = os.path.basename(path).removesuffix(".json")
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if "growth_MiB" not in b or b.get("error_occurred"):
                continue
            small, large = int(b["files_small"]), int(b["files_large"])
            rows.append((program, b.get("run_name", b["name"]).split("/iterations")[0],
                         f"{b['peak_small_MiB']:.1f} MiB ({small:,} files)",
                         f"{b['peak_large_MiB']:.1f} MiB ({large:,} files)",
                         f"{b['growth_MiB']:.1f} MiB",
                         f"{b['seconds_large']:.1f} s, {b['archive_large_MiB']:.1f} MiB archive"))
    return rows


def print_memory(rows):
    head = ("program", "benchmark", "peak, small", "peak, large", "growth", "large run")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print()
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)).rstrip())
    for r in rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())


def main(paths):
    rows = []
    unpaired = []
    for path in paths:
        program = os.path.basename(path).removesuffix(".json")
        results = medians(path)
        for name, (ours, kind, label) in results.items():
            paired = False
            for mine, theirs, peer in RULES:
                if mine not in name:
                    continue
                other = results.get(name.replace(mine, theirs, 1))
                if other is None or other[1] != kind:
                    continue
                paired = True
                rows.append((program, name, peer, shown(ours, kind), shown(other[0], kind),
                             f"{ours / other[0]:.2f}x", label))
            if not paired and not is_peer(name):
                rows.append((program, name, "none", shown(ours, kind), "-", "-", label))
                unpaired.append(f"{program}: {name}")
    if not rows:
        print("no benchmarks found", file=sys.stderr)
        return 1
    head = ("program", "benchmark (ours)", "peer", "ours", "peer rate", "ratio", "what")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head) - 1)]
    print("  ".join(h.ljust(w) for h, w in zip(head, widths)) + "  " + head[-1])
    for r in rows:
        print(("  ".join(str(v).ljust(w) for v, w in zip(r[:-1], widths)) + "  " + r[-1]).rstrip())
    for name in unpaired:
        print(f"no peer in the same run for {name}", file=sys.stderr)
    memory = memory_rows(paths)
    if memory:
        print_memory(memory)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
