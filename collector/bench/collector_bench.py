#!/usr/bin/env python3
"""Collector benchmark: ingest throughput and latency of signed dump posts
(an archive of a few hundred KB) from many concurrent senders on loopback,
and the group list's response time with 100,000 stored reports.

    collector_bench.py [--collector BINARY] [--senders 32] [--seconds 20]
                       [--archive-kb 300] [--postgres | --database postgresql://...]
"""

import argparse
import http.client
import os
import random
import sqlite3
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "service"))

import collector_process as cp  # noqa: E402
import collector_wire_test as wire  # noqa: E402
import nimbrel_service as ns  # noqa: E402


def big_archive(kb, top):
    # A crash log plus a minidump-like body: half random (incompressible),
    # half zeros, sized so the archive is about `kb` KiB.
    dump = b"MDMP" + os.urandom(kb * 1024) + bytes(kb * 1024)
    return wire.archive([("client_info.txt", wire.crash_log(top=top)), ("Nimbrel.dmp", dump)])


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


def ingest(collector, senders, seconds, kb, rate=None):
    """Closed loop (each sender posts again as soon as answered) or, with
    `rate`, open loop: post n is due at start + n/rate and its latency is
    counted from then, so a stall shows as the queue it causes."""
    archives = [big_archive(kb, "bench_frame_%d" % i) for i in range(8)]
    host, port = "127.0.0.1", collector.port
    latencies, errors = [], []
    lock = threading.Lock()
    stop = time.time() + seconds
    schedule = {"next": 0}
    origin = time.perf_counter() + 0.2

    def sender(n):
        connection = None
        rng = random.Random(n)
        while time.time() < stop:
            target, body = wire.dump_post(rng.choice(archives), device="bench-%d" % n)
            if rate:
                with lock:
                    due = origin + schedule["next"] / rate
                    schedule["next"] += 1
                time.sleep(max(0.0, due - time.perf_counter()))
                if time.time() >= stop:
                    break
            started = due if rate else time.perf_counter()
            try:
                connection = http.client.HTTPConnection(host, port, timeout=30)
                connection.request("POST", target, body=body,
                                   headers={"Content-Type": "multipart/form-data; "
                                            "boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY"})
                reply = connection.getresponse()
                reply.read()
                status = reply.status
            except OSError as error:
                status = str(error)
            finally:
                if connection:
                    connection.close()
            elapsed = time.perf_counter() - started
            with lock:
                (latencies.append(elapsed) if status == 200 else errors.append(status))

    began = time.time()
    threads = [threading.Thread(target=sender, args=(n,)) for n in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.time() - began
    return {"archive_bytes": len(archives[0]), "reports": len(latencies), "errors": len(errors),
            "rate": len(latencies) / wall, "p50_ms": percentile(latencies, 0.5) * 1000,
            "p99_ms": percentile(latencies, 0.99) * 1000, "max_ms": max(latencies) * 1000}


def fill_sqlite(path, reports, groups):
    """Rows as the collector writes them, added straight into its database."""
    db = sqlite3.connect(path)
    now = int(time.time())
    db.execute("BEGIN")
    for g in range(1, groups + 1):
        db.execute("INSERT INTO crash_groups(id, hash, signature, exception_code, module, top_frame, count, "
                   "first_seen, last_seen) VALUES(?, ?, ?, '0xC0000005', 'sample-client.exe', ?, 0, ?, ?)",
                   (g + 1000, "fill%028d" % g, "sig %d" % g, "frame_%d" % g, now - 86400, now))
    per = reports // groups
    for n in range(reports):
        g = 1001 + n % groups
        db.execute("INSERT INTO reports(id, group_id, received, device_id, device_type, version, client_time, "
                   "archive_size, os_version, im_version, crash_log, has_minidump) VALUES(?, ?, ?, 'dev', '8', "
                   "?, ?, 1000, 'Windows', ?, 'log text', 1)",
                   ("%032x" % (n + 1), g, now - n, "7.22.0.%d" % (n % 4), now, "7.22.0.%d" % (n % 4)))
    db.execute("UPDATE crash_groups SET count = ? WHERE id > 1000", (per,))
    for g in range(1, groups + 1):
        for v in range(4):
            db.execute("INSERT INTO group_versions(group_id, version, count) VALUES(?, ?, ?)",
                       (g + 1000, "7.22.0.%d" % v, per // 4))
    db.commit()
    db.close()


def group_list(collector, rounds=50):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        status, _, body = collector.get("/")
        times.append(time.perf_counter() - started)
        assert status == 200
    return {"p50_ms": percentile(times, 0.5) * 1000, "p99_ms": percentile(times, 0.99) * 1000,
            "page_bytes": len(body)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--collector")
    parser.add_argument("--senders", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--archive-kb", type=int, default=300)
    parser.add_argument("--rate", type=float, default=100,
                        help="offered reports/s of the latency run (after the throughput run)")
    parser.add_argument("--reports", type=int, default=100000)
    parser.add_argument("--groups", type=int, default=2000)
    parser.add_argument("--database", help="postgresql://... instead of SQLite")
    parser.add_argument("--postgres", action="store_true", help="start a throw-away PostgreSQL server and use it")
    args = parser.parse_args()
    server = None
    if args.postgres:
        server = cp.Postgres()
        args.database = server.url
    extra = ["--threads", str(max(16, args.senders))]
    if args.database:
        extra += ["--database", args.database]
    c = cp.Collector(binary=args.collector, extra=extra)
    try:
        result = ingest(c, args.senders, args.seconds, args.archive_kb)
        print("ingest (%s): %d senders, archive %d bytes: %d reports in %.0f s = %.0f reports/s, "
              "p50 %.1f ms, p99 %.1f ms, max %.1f ms, errors %d" % (
                  "PostgreSQL" if args.database else "SQLite", args.senders, result["archive_bytes"],
                  result["reports"], args.seconds, result["rate"], result["p50_ms"], result["p99_ms"],
                  result["max_ms"], result["errors"]), flush=True)
        result = ingest(c, args.senders, args.seconds, args.archive_kb, rate=args.rate)
        print("latency at %.0f reports/s offered: %d reports, p50 %.1f ms, p99 %.1f ms, max %.1f ms, errors %d" % (
            args.rate, result["reports"], result["p50_ms"], result["p99_ms"], result["max_ms"], result["errors"]),
            flush=True)
        if not args.database:
            c.stop()
            fill_sqlite(os.path.join(c.data, "collector.sqlite3"), args.reports, args.groups)
            c.start()
            count = c.health()[1]["reports"]
            result = group_list(c)
            print("group list with %d reports in %d groups (page of 500): p50 %.1f ms, p99 %.1f ms, %d bytes" % (
                count, args.groups, result["p50_ms"], result["p99_ms"], result["page_bytes"]))
    finally:
        c.stop()
        os.system("rm -rf '%s'" % c.data)
        if server:
            server.stop()


if __name__ == "__main__":
    main()
