"""Two collector instances on loopback sharing one real PostgreSQL server
(started here) and one archive folder: crashes sent to either are grouped
together, counted exactly under concurrent posts, and downloadable from
either."""

import json
import os
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import collector_process as cp  # noqa: E402
import collector_wire_test as wire  # noqa: E402


class SharedDatabase(unittest.TestCase):
    def setUp(self):
        self.postgres = cp.Postgres()
        self.addCleanup(self.postgres.stop)
        self.data = cp.tempfile.mkdtemp(prefix="fp-collector-shared-")
        self.a = self.instance("a")
        self.b = self.instance("b")

    def instance(self, name):
        c = cp.Collector(data=self.data, extra=["--database", self.postgres.url],
                         log_name="collector-%s.log" % name)
        self.addCleanup(c.stop)
        return c

    def test_crashes_sent_to_either_instance_share_groups(self):
        x, y = wire.report_archive(top="crash_x"), wire.report_archive(top="crash_y")
        status, _, body = wire.post(self.a.http, *wire.dump_post(x))
        self.assertEqual(status, 200)
        stored_by_a = json.loads(body)
        status, _, body = wire.post(self.b.http, *wire.dump_post(x, device="dev-b"))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["group"], stored_by_a["group"])
        wire.post(self.b.http, *wire.dump_post(y))
        for c in (self.a, self.b):
            self.assertEqual([(count, top) for _, count, _, _, top in c.groups()], [(2, "crash_x"), (1, "crash_y")])
        # An archive stored by one instance downloads from the other.
        status, _, data = self.b.get("/report/%s/archive" % stored_by_a["report"])
        self.assertEqual((status, data), (200, x))

    def test_concurrent_posts_to_both_are_all_counted(self):
        archive = wire.report_archive(top="busy")
        errors = []

        def send(c, n):
            for i in range(n):
                status, outcome, _ = wire.post(c.http, *wire.dump_post(archive, device="d%d" % i))
                if status != 200:
                    errors.append(outcome)

        threads = [threading.Thread(target=send, args=(c, 10)) for c in (self.a, self.b, self.a, self.b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual([count for _, count, _, _, _ in self.a.groups()], [40])
        self.assertEqual(self.b.health()[1]["reports"], 40)
        self.assertEqual(len([f for f in os.listdir(os.path.join(self.data, "archives")) if f.endswith(".tgz")]), 40)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].startswith("--collector="):
        os.environ["FAULTPOST_COLLECTOR"] = sys.argv.pop(1).split("=", 1)[1]
    unittest.main(verbosity=2)
