# Counts the programs an strace -f -ttt -e trace=execve,clone,clone3,vfork,fork output shows
# started, by name. With a root marker (the arguments after the program name of one
# execve, e.g. '"-c", "-f"'), only the programs started below the thread that started
# that one count, so other threads of the same process are left out.
#   python3 spawns.py FILE LABEL [MARKER]
import re
import sys

parent, execs, root, pending = {}, [], None, {}
marker = sys.argv[3] if len(sys.argv) > 3 else None


def started(pid, name, rest):
    global root
    execs.append((pid, name))
    if marker and root is None and rest.startswith(", " + marker):
        root = parent.get(pid)


for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    m = re.match(r"(\d+) +[\d.]+ +(?:<\.\.\. )?(?:clone3?|vfork|fork)\b.*= (\d+)$", line)
    if m:
        parent[int(m.group(2))] = int(m.group(1))
        continue
    m = re.match(r'(\d+) +[\d.]+ +execve\("[^"]*", \["([^"]*)"(.*?)\], 0x[0-9a-f]+ (.*)$', line)
    if m:
        pid = int(m.group(1))
        if m.group(4).endswith("<unfinished ...>"):
            pending[pid] = (m.group(2), m.group(3))
        elif m.group(4).endswith("= 0"):
            started(pid, m.group(2), m.group(3))
        continue
    m = re.match(r"(\d+) +[\d.]+ +<\.\.\. execve resumed>.*= 0$", line)
    if m and int(m.group(1)) in pending:
        started(int(m.group(1)), *pending.pop(int(m.group(1))))

def below(pid):
    while pid is not None:
        if pid == root:
            return True
        pid = parent.get(pid)
    return False


mine = [name.split("/")[-1] for pid, name in execs if root is None or below(pid)]
print("%s: %d programs started" % (sys.argv[2], len(mine)))
for name in sorted(set(mine), key=lambda n: (-mine.count(n), n)):
    print("  %5d %s" % (mine.count(name), name))
