"""The sample client crashes under wine64 and Faultpost sends its report to
the real collector (build/collector/faultpost-collector): over http and over
https, found on the group pages, grouped by signature, downloadable, and
its statistics counted."""

import os
import re
import ssl
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "collector", "tests", "e2e"))

import collector_process as cp  # noqa: E402
import delivery_support as ds  # noqa: E402


class CollectorDelivery(ds.DeliveryTest):
    def start_collector(self, **options):
        collector = cp.Collector(**options)
        self.addCleanup(collector.stop)
        return collector

    def crash_to(self, collector, crash="null-write", https=False):
        base = collector.https if https else collector.http
        self.statistics_at(base + "statistics")
        code = self.session.crash("--send=1", "--show=0", "--url=" + base, "--crash=" + crash,
                                  "--device-id=dev-" + crash, "--https=%d" % (1 if https else 0))
        self.assertEqual(code & 0xFFFFFFFF, {"null-write": 0xC0000005, "divide": 0xC0000094}[crash])
        messages = self.session.wait_for_repair_pass()
        self.assertIn("post dump succeed https=%d" % (1 if https else 0), messages)
        return messages

    def read_report_file(self, name):
        with open(self.report_path(name), "rb") as f:
            return f.read()

    def test_report_over_http_is_grouped_and_downloadable(self):
        c = self.start_collector()
        self.crash_to(c)
        self.assertTrue(c.wait_for_log("stored report"), c.output())
        [(group, count, code, module, top)] = c.groups()
        self.assertEqual((count, code, module), (1, "0xC0000005", "sample-client.exe"))
        self.assertNotRegex(top, r"^[0-9A-Fa-f]{8,}$")  # a name or module+offset, never an address
        [report] = c.report_ids(group)
        status, _, log = c.get("/report/%s/crashlog" % report)
        self.assertEqual((status, log), (200, self.read_report_file("client_info.txt")))
        status, _, dump = c.get("/report/%s/minidump" % report)
        self.assertEqual((status, dump), (200, self.read_report_file("Nimbrel.dmp")))
        status, _, archive = c.get("/report/%s/archive" % report)
        self.assertEqual(status, 200)
        self.assertTrue(archive.startswith(b"\x1f\x8b"))
        page = c.get("/group/%d" % group)[2].decode()
        self.assertIn("Call stack:", page)
        self.assertIn("dev-null-write", page)
        stats = c.get("/stats")[2].decode()
        self.assertRegex(stats, r"<td>7\.22\.0\.8</td><td>0xC0000005</td><td class=\"n\">1</td>")
        self.assertIn("POST /statistics 200", c.output())
        self.assertIn("GET /rest/2.0/cumulo/dumptimestamp 200", c.output())

    def test_report_over_https(self):
        c = self.start_collector(https=True, port=-1)
        self.crash_to(c, https=True)
        self.assertTrue(c.wait_for_log("stored report"), c.output())
        [(_, count, code, _, _)] = self.https_groups(c)
        self.assertEqual((count, code), (1, "0xC0000005"))

    def https_groups(self, c):
        """The group list read over https (the collector serves no http here)."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        request = urllib.request.Request(c.https, headers={"Authorization": "Bearer " + c.token})
        body = urllib.request.urlopen(request, context=context, timeout=30).read().decode()
        rows = re.findall(r'href="/group/(\d+)">#\d+</a></td><td class="n">(\d+)</td><td>([^<]*)</td>'
                          r'<td>([^<]*)</td><td>([^<]*)</td>', body)
        return [(int(i), int(n), code, module, top) for i, n, code, module, top in rows]

    def test_same_crash_twice_one_group_another_crash_another(self):
        c = self.start_collector()
        self.crash_to(c, "null-write")
        self.crash_to(c, "null-write")
        self.crash_to(c, "divide")
        self.assertTrue(c.wait_for_log("stored report", 10))
        groups = c.groups()
        self.assertEqual(sorted((count, code) for _, count, code, _, _ in groups),
                         [(1, "0xC0000094"), (2, "0xC0000005")], groups)
        self.assertEqual(c.health()[1]["reports"], 3)


if __name__ == "__main__":
    ds.main()
