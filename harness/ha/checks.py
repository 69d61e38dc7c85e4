"""What decides a fault run through the replicated stack (run.py)
beyond what harness/chaos/checks.py decides: the numbers that clients received
against the records kept, how long writes stopped at each fault, whether
Patroni moved the primary in time, and whether an old primary took a write
after another node had been promoted. No Odoo, no database, no Patroni: the
run hands in what it saw."""
import collections
import dataclasses

SLACK = 0.2  # seconds: the probes and the monitor read one clock, from threads of their own


@dataclasses.dataclass(frozen=True)
class Received:
    """A number that a client received, at AT, for the record it named NAME."""
    at: float
    name: str
    number: str


def reissued(journal, rows):
    """The numbers handed out for more than one record: received for one name
    and later for another (JOURNAL: Received), or received for one name and
    kept in the database (ROWS: (name, number)) by another. {number: [the
    names, in the order they had it, the database's last]}."""
    names = collections.defaultdict(list)
    for entry in sorted(journal, key=lambda e: e.at):
        if entry.name not in names[entry.number]:
            names[entry.number].append(entry.name)
    for name, number in rows:
        if number in names and name not in names[number]:
            names[number].append(name)
    return {number: holders for number, holders in names.items() if len(holders) > 1}


@dataclasses.dataclass(frozen=True)
class Attempt:
    """One create, sent at SENT and answered at DONE, that committed (OK) or not."""
    sent: float
    done: float
    ok: bool


def write_outage(start, end, attempts, idle=(), stop=None):
    """The longest spell from START (a fault's moment) on in which no create
    succeeded, until the first create answered after END (when the stack was
    whole again) that succeeded: how long the writes stopped, as the clients
    saw it. The time in IDLE spells ((from, to): no client wanted to write)
    does not count. STOP, the next fault's moment, ends the last spell if no
    create succeeded between END and it: what comes after is that fault's.
    None if no create succeeded after END (nor a next fault came)."""
    done = sorted(a.done for a in attempts if a.ok and a.done > start)
    after = next((d for d in done if d >= end), None)
    if stop is not None and (after is None or after > stop):
        after = max(stop, end)
    if after is None:
        return None
    points = [start] + [d for d in done if d < after] + [after]
    return max(b - a - sum(max(0.0, min(b, to) - max(a, since)) for since, to in idle)
               for a, b in zip(points, points[1:]))


@dataclasses.dataclass(frozen=True)
class Seen:
    """The leader that Patroni named at AT (None: no leader), on TIMELINE."""
    at: float
    leader: str | None
    timeline: int | None = None


def promotions(seen):
    """The moves of the primary in SEEN (in time order): (when the new leader
    was first seen, the old leader, the new one). A spell with no leader
    between two sightings of the same node is no move."""
    moves, last = [], None
    for s in sorted(seen, key=lambda s: s.at):
        if s.leader is None:
            continue
        if last is not None and s.leader != last:
            moves.append((s.at, last, s.leader))
        last = s.leader
    return moves


def failover_delays(faults, seen, limit):
    """For each fault (start, kind, the leader as it struck) that must move
    the primary: the seconds until another leader was seen. Returns ([(kind,
    delay)], [problems]): a fault after which no other leader was seen before
    the next such fault struck, or seen later than LIMIT seconds."""
    moves = promotions(seen)
    faults = sorted(faults)
    delays, problems = [], []
    for i, (start, kind, leader) in enumerate(faults):
        until = faults[i + 1][0] if i + 1 < len(faults) else float("inf")
        move = next((m for m in moves if start <= m[0] < until and m[2] != leader), None)
        if move is None:
            problems.append(f"{kind} of {leader}'s primary: no other node became the primary")
            continue
        delays.append((kind, move[0] - start))
        if move[0] - start > limit:
            problems.append(f"{kind} of {leader}'s primary: {move[2]} took over after {move[0] - start:.1f} s, "
                            f"past Patroni's {limit} s")
    return delays, problems


@dataclasses.dataclass(frozen=True)
class Write:
    """A write that NODE committed at AT, on its TIMELINE."""
    at: float
    node: str
    timeline: int


def stale_writes(writes, seen=()):
    """The WRITES that a node took after another node had been promoted past
    its timeline: a write of another node on a later timeline, or a leader
    that Patroni named (SEEN) on a later timeline, before it. A node that took
    such a write was a second primary."""
    facts = [(w.at, w.node, w.timeline) for w in writes]
    facts += [(s.at, s.leader, s.timeline) for s in seen if s.leader is not None and s.timeline is not None]
    return [w for w in writes
            if any(at < w.at - SLACK and node != w.node and timeline > w.timeline for at, node, timeline in facts)]
