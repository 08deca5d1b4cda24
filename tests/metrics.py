#!/usr/bin/python3
"""metrics.py SOURCE [--final] DIR...: reads fanrelay's metrics from SOURCE, a .prom file or the
URL of a node_exporter to scrape, with the Prometheus client's own parser, and checks them
against each served directory DIR: the text is UTF-8, each metric has its HELP and TYPE once
and its type, every sample carries dir, and each DIR has exactly one sample of each metric for
each of its logger directories, labelled as fanrelay(1) says (the name, every byte that is not
UTF-8 as U+FFFD, and then logger_hex with the name's bytes). With --final: the input has ended,
the ring is empty and every logger was written every byte read. Prints, for each DIR, its
counts the way the status report gives them (without pid), loggers sorted by name."""
import os
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

WHOLE = {"fanrelay_read_bytes": "counter", "fanrelay_loggers": "gauge",
         "fanrelay_ring_bytes": "gauge", "fanrelay_input_state": "gauge"}
PER_LOGGER = {"fanrelay_logger_taken_bytes": ("counter", "taken"),
              "fanrelay_logger_behind_bytes": ("gauge", "behind"),
              "fanrelay_logger_dropped_bytes": ("counter", "dropped"),
              "fanrelay_logger_lossy": ("gauge", "lossy"),
              "fanrelay_logger_stalled_seconds": ("gauge", "stalled"),
              "fanrelay_logger_gaps": ("counter", "gaps")}
STATES = ["open", "hung-up", "ended"]


def fail(text):
    sys.exit("metrics.py: " + text)


def loggers_of(directory):
    """The label values that fanrelay gives the logger directories of directory."""
    want = {}
    for entry in os.listdir(os.fsencode(directory)):
        path = os.path.join(os.fsencode(directory), entry)
        if entry.startswith(b".") or entry == b"supervise" or not os.path.isdir(path):
            continue
        try:
            want[(entry.decode("utf-8"), "")] = entry
        except UnicodeDecodeError:
            want[(entry.decode("utf-8", "replace"), entry.hex())] = entry
    return want


def main():
    args = sys.argv[1:]
    source = args.pop(0)
    final = bool(args) and args[0] == "--final"
    if final:
        args.pop(0)
    if source.startswith("http://"):
        raw = urllib.request.urlopen(source, timeout=30).read()
    else:
        with open(source, "rb") as f:
            raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        fail("not UTF-8: %s" % e)
    for kind in ("# HELP ", "# TYPE "):
        names = [line.split(" ")[2] for line in text.split("\n") if line.startswith(kind)]
        twice = {n for n in names if names.count(n) > 1}
        if twice:
            fail("%s more than once for %s" % (kind.strip(), sorted(twice)))
    families = {f.name: f for f in text_string_to_metric_families(text)
                if f.name.startswith("fanrelay_")}
    expected = dict(WHOLE, **{k: v[0] for k, v in PER_LOGGER.items()})
    if {n: f.type for n, f in families.items()} != expected:
        fail("metrics and types: %s" % {n: f.type for n, f in families.items()})
    for directory in args:
        directory = os.path.abspath(directory)
        mine = {n: [s for s in f.samples if s.labels.get("dir") == directory]
                for n, f in families.items()}
        whole = {n: int(mine[n][0].value) for n in WHOLE if n != "fanrelay_input_state"
                 and len(mine[n]) == 1}
        if len(whole) != 3:
            fail("%s: not one sample of each whole metric" % directory)
        state = {s.labels.get("state"): int(s.value) for s in mine["fanrelay_input_state"]}
        if sorted(state) != sorted(STATES) or sorted(state.values()) != [0, 0, 1]:
            fail("%s: input states %s" % (directory, state))
        current = [s for s in STATES if state[s] == 1][0]
        want = loggers_of(directory)
        if whole["fanrelay_loggers"] != len(want):
            fail("%s: %d loggers, %d directories" % (directory, whole["fanrelay_loggers"], len(want)))
        counts = {key: {} for key in want}
        for name, (_, field) in PER_LOGGER.items():
            for s in mine[name]:
                key = (s.labels.get("logger"), s.labels.get("logger_hex", ""))
                if key not in counts or field in counts[key]:
                    fail("%s: %s: unexpected or second sample %s" % (directory, name, key))
                counts[key][field] = int(s.value)
        for key, c in counts.items():
            if len(c) != len(PER_LOGGER):
                fail("%s: %s lacks samples: %s" % (directory, key, c))
        read = whole["fanrelay_read_bytes"]
        if final:
            bad = [k for k, c in counts.items() if c["taken"] != read or c["behind"] != 0]
            if current != "ended" or whole["fanrelay_ring_bytes"] != 0 or bad:
                fail("%s: not final: input %s, ring %d, not all taken: %s"
                     % (directory, current, whole["fanrelay_ring_bytes"], bad))
        print("read=%d loggers=%d ring=%d input=%s" % (read, whole["fanrelay_loggers"],
                                                        whole["fanrelay_ring_bytes"], current))
        for key in sorted(counts):
            c = counts[key]
            plain = key[1] == "" and all(ch.isalnum() or ch in "-_." for ch in key[0])
            print("logger=%s taken=%d behind=%d dropped=%d lossy=%s stalled=%d gaps=%d"
                  % (key[0] if plain else repr(key), c["taken"], c["behind"], c["dropped"],
                     "yes" if c["lossy"] else "no", c["stalled"], c["gaps"]))


main()
