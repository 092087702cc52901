#!/usr/bin/env python3
"""Reads an `strace -f -ttt` trace of one launcher update and prints what it created and when
each phase ran.

    update_trace.py TRACE ROOT -> "files dirs renames probe map fetch rebuild digest unpack swap"

files: distinct regular files opened with O_CREAT below ROOT (the log excluded); dirs: mkdir
calls below ROOT that succeeded; renames: renames below ROOT that succeeded. The phases, in
seconds, are read from the file events, so they need no log line of their own:
  probe   start of the trace to the first request for the package (a run of the curl tool
          naming /files/, or the first file of the download), or, in a differential update, to
          the opening of the older package in .launcher/downloads/
  map     that opening (the older package is cut while the chunk map travels) to the first
          request for the package's ranges
  fetch   the first numbered part file made to the creation of the package's ".zip.part" file
          (or, with no parts, its creation to its rename)
  rebuild the ".zip.part" file from its creation to its rename: the differential rebuild, or
          the join of a full download's parts
  digest  the package's rename to the first file made in .launcher/staging/ (its checks)
  unpack  the first to the last file made in .launcher/staging/
  swap    the end of unpack to the rename that publishes version.json
Times that cannot be told apart (no chunk map, no rebuild) print as "-".
"""
import re
import sys

trace_path, root = sys.argv[1], sys.argv[2].rstrip("/") + "/"
line_re = re.compile(r'^(?:\d+\s+)?(\d+\.\d+) (\w+)\((.*)\) += (-?\d+)')
path_re = re.compile(r'"((?:[^"\\]|\\.)*)"')


def unescape(text):
    return bytes(text, "latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")


events = []  # (time, pid, call, [paths], arguments text, result)
pending = {}  # pid -> (time, the first half of a call another thread's line cut)
start = None
for line in open(trace_path, encoding="latin-1"):
    m = re.match(r"^(\d+)\s+(\d+\.\d+) (.*)$", line.rstrip("\n"))
    if not m:
        continue
    pid, t, rest = int(m.group(1)), float(m.group(2)), m.group(3)
    if start is None:
        start = t
    if rest.endswith("<unfinished ...>"):
        pending[pid] = (t, rest[: -len("<unfinished ...>")])
        continue
    resumed = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
    if resumed and pid in pending:
        t, head = pending.pop(pid)
        rest = head + resumed.group(1)
    c = re.match(r"^(\w+)\((.*)\) += (-?\d+)", rest)
    if c:
        events.append((t, pid, c.group(1), [unescape(x) for x in path_re.findall(c.group(2))], c.group(2), int(c.group(3))))

created, dirs, renames = set(), 0, 0
first_request = map_start = map_end = None
fetch_start = join_start = package_done = None
unpack_start = unpack_end = swap_end = None
old_package_read = None  # a differential update: the older package opened to be cut
for t, pid, call, paths, args, result in events:
    if result < 0 or not paths:
        continue
    if call == "execve":
        # A run of the curl tool: the chunk map's request, or the first of the package's.
        if "/files/" in args and first_request is None:
            first_request = t
        continue
    below = [p for p in paths if p.startswith(root)]
    if not below:
        continue
    rel = below[-1][len(root):]
    if (call == "openat" and "O_CREAT" not in args and rel.startswith(".launcher/downloads/") and
            rel.endswith(".zip") and first_request is None and old_package_read is None):
        old_package_read = t
    if call in ("openat", "open", "creat") and ("O_CREAT" in args or call == "creat"):
        if rel.endswith("launcher.log"):
            continue
        created.add(rel)
        if rel.startswith(".launcher/downloads/") and ".part" in rel:
            if first_request is None:
                first_request = t  # the built-in client: the first file of the download
            if ".part-" in rel:
                fetch_start = fetch_start or t
            elif rel.endswith(".zip.part"):
                join_start = t
        elif rel.startswith(".launcher/staging/"):
            unpack_start = unpack_start or t
            unpack_end = t
    elif call in ("mkdir", "mkdirat"):
        dirs += 1
    elif call in ("rename", "renameat", "renameat2"):
        renames += 1
        if paths[0].endswith(".zip.part") and rel.startswith(".launcher/downloads/"):
            package_done = t
        if rel == "version.json":
            swap_end = t
def span(a, b):
    return "%.2f" % (b - a) if a is not None and b is not None else "-"


# A differential update cuts the older package while the chunk map travels: the map phase is
# from that cutting's start to the first request for the package's ranges.
if old_package_read is not None and first_request is not None:
    map_start, map_end, probe_end = old_package_read, first_request, old_package_read
else:
    probe_end = first_request
fetch_end = join_start if join_start and fetch_start and join_start > fetch_start else package_done
print(len(created), dirs, renames, span(start, probe_end), span(map_start, map_end),
      span(fetch_start or join_start, fetch_end), span(join_start, package_done), span(package_done, unpack_start),
      span(unpack_start, unpack_end), span(unpack_end, swap_end))
