"""The collector's wire from outside, without Wine: posts built the way
Faultpost builds them (checked against the test service's own sign and
framing code), refusals that must leave nothing stored, the pages' token
and escaping, and a collector killed in the middle of storing."""

import gzip
import http.client
import io
import json
import os
import socket
import ssl
import sys
import tarfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "service"))

import collector_process as cp  # noqa: E402
import nimbrel_service as ns  # noqa: E402

DUMP_QUERY = "/rest/2.0/cumulo/dump?method=set&device_id=%s&device_type=8&time=%d&sign=%s&version=7.22.0.8&"
CRASH_LOG = ("OS VERSION: 10.0.19045    IM VERSION: 7.22.0.9    IP: [10.1.2.3]    OrvelID: 77    \n"
             "SN: TEST-SN\n\n"
             "Fault address: 0000000140001A2B  0001:00000A2B C:\\app\\sample-client.exe    Exception code = 0x%08X\n"
             "\nCall stack:\nAddress   Offset    Frame     Function      SourceFile\n"
             "0000000140001A2B  00001A2B  000000000022FD40  0001:00000A2B C:\\app\\sample-client.exe %s+1B "
             "C:/src/sample.cpp line 40\n"
             "0000000140001B00  00001B00  000000000022FD80  0001:00000B00 C:\\app\\sample-client.exe outer+20\n"
             "All 1 thread(s) exist.\n\n%s\n")


def crash_log(code=0xC0000005, top="crash_here", tail=""):
    return b"\xff\xfe" + (CRASH_LOG % (code, top, tail)).replace("\n", "\r\n").encode("utf-16-le")


def archive(members):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1700000000
            info.mode = 0o100666
            tar.addfile(info, io.BytesIO(data))
    return gzip.compress(raw.getvalue())


def report_archive(**log):
    return archive([("client_info.txt", crash_log(**log)), ("Nimbrel.dmp", b"MDMP" + os.urandom(4000))])


def dump_post(data, device="dev-1", when=None, sign=None, part=ns.DUMP_PART):
    when = int(time.time()) if when is None else when
    sign = sign or ns.expected_sign(data, str(when), device, "8")
    return DUMP_QUERY % (device, when, sign), part + data + ns.CLOSING


def post(base, target, body, content_type="multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY",
         context=None):
    host, port = base.split("//")[1].rstrip("/").split(":")
    if base.startswith("https"):
        connection = http.client.HTTPSConnection(host, int(port), timeout=30, context=context)
    else:
        connection = http.client.HTTPConnection(host, int(port), timeout=30)
    connection.request("POST", target, body=body, headers={"Content-Type": content_type, "User-Agent": "Faultpost"})
    reply = connection.getresponse()
    result = reply.status, reply.getheader("X-Collector-Outcome"), reply.read()
    connection.close()
    return result


class CollectorTest(unittest.TestCase):
    def start(self, **options):
        collector = cp.Collector(**options)
        self.addCleanup(collector.stop)
        return collector


class Wire(CollectorTest):
    def test_server_time_and_a_signed_dump_are_stored_and_grouped(self):
        c = self.start()
        status, _, body = c.get("/rest/2.0/cumulo/dumptimestamp?method=get", token=False)
        self.assertEqual(status, 200)
        served = json.loads(body)["dumptimestamp"]
        self.assertLess(abs(served - time.time()), 5)
        first = report_archive()
        status, outcome, body = post(c.http, *dump_post(first, when=served))
        self.assertEqual(status, 200, outcome)
        reply = json.loads(body)
        self.assertEqual(reply["errno"], 0)
        post(c.http, *dump_post(report_archive(), device="dev-2"))
        post(c.http, *dump_post(report_archive(code=0xC0000094, top="divide")))
        groups = c.groups()
        self.assertEqual([(count, code, module, top) for _, count, code, module, top in groups],
                         [(2, "0xC0000005", "sample-client.exe", "crash_here"),
                          (1, "0xC0000094", "sample-client.exe", "divide")])
        self.assertEqual(groups[0][0], reply["group"])
        ids = c.report_ids(reply["group"])
        self.assertIn(reply["report"], ids)
        status, headers, downloaded = c.get("/report/%s/archive" % reply["report"])
        self.assertEqual((status, downloaded), (200, first))
        self.assertIn("attachment", headers["Content-Disposition"])
        status, _, log = c.get("/report/%s/crashlog" % reply["report"])
        self.assertEqual(log, crash_log())
        status, _, dump = c.get("/report/%s/minidump" % reply["report"])
        self.assertTrue(dump.startswith(b"MDMP"))
        self.assertEqual(c.health(), (200, {"status": "ok", "reports": 3}))
        self.assertIn("POST /rest/2.0/cumulo/dump 200", c.output())
        self.assertIn("stored report %s in group %d" % (reply["report"], reply["group"]), c.output())

    def test_statistics_are_deciphered_and_counted(self):
        c = self.start()
        for code, version in (("c0000005", "7.22.0.8"), ("c0000005", "7.22.0.8"), ("c0000094", "7.22.0.9")):
            text = "client=sample@#exception_code=0x%s@#exception_addr=0x0000000140001234" % code
            target = "/statistics?clienttype=8&devuid=&channel=00000000&version=%s" % version
            status, outcome, _ = post(c.http, target, ns.STATISTICS_PART + ns.rc4(ns.STATISTICS_KEY, text.encode())
                                      + ns.CLOSING)
            self.assertEqual(status, 200, outcome)
        status, _, page = c.get("/stats")
        page = page.decode()
        self.assertIn("<svg", page)
        self.assertRegex(page, r"<td>7\.22\.0\.8</td><td>0xC0000005</td><td class=\"n\">2</td>")
        self.assertRegex(page, r"<td>7\.22\.0\.9</td><td>0xC0000094</td><td class=\"n\">1</td>")

    def test_refused_posts_leave_nothing(self):
        c = self.start(extra=["--max-body", "200000", "--max-unpacked", "300000"])
        good = report_archive()
        target, body = dump_post(good)
        old = int(time.time()) - 3 * 86400
        cases = [
            ("sign of another archive", target, ns.DUMP_PART + report_archive() + ns.CLOSING, 403, "sign"),
            ("sign time two days old", *dump_post(good, when=old), 403, "window"),
            ("sign not hex", target.replace("sign=", "sign=ZZ"), body, 400, "malformed"),
            ("no sign", target.replace("&sign=", "&nosign="), body, 400, "query lacks"),
            ("part named otherwise", *dump_post(good, part=ns.STATISTICS_PART), 400, "multipart"),
            ("not multipart", target, good, 400, "multipart"),
            ("archive not gzip", *dump_post(b"just some bytes"), 422, "gzip"),
            ("archive truncated", *dump_post(good[:len(good) // 2]), 422, "truncated"),
            ("tar member lying about its size",
             *dump_post(gzip.compress(tarfile.TarInfo("x").tobuf(tarfile.USTAR_FORMAT)[:124] +
                                      b"00000777777\0" + bytes(376) + bytes(1024))), 422, "archive"),
            ("gzip bomb", *dump_post(archive([("client_info.txt", bytes(400000))])), 413, "more than"),
            ("body over the limit", *dump_post(os.urandom(250000)), 413, "size limit"),
        ]
        for what, case_target, case_body, status, reason in cases:
            got, outcome, _ = post(c.http, case_target, case_body,
                                   content_type="application/octet-stream" if what == "not multipart" else
                                   "multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY")
            self.assertEqual(got, status, "%s: %s" % (what, outcome))
            if outcome:
                self.assertIn(reason, outcome, what)
        self.assertEqual(c.stored_files(), [])
        self.assertEqual(c.health()[1]["reports"], 0)
        self.assertEqual(c.groups(), [])
        status, outcome, _ = post(c.http, *dump_post(good))
        self.assertEqual(status, 200, outcome)  # and the same collector still stores a good one

    def test_concurrent_posts_are_all_counted(self):
        c = self.start()
        archives = [report_archive(top="one"), report_archive(top="two")]
        errors = []

        def send(n):
            for i in range(10):
                status, outcome, _ = post(c.http, *dump_post(archives[i % 2], device="d%d-%d" % (n, i)))
                if status != 200:
                    errors.append(outcome)

        threads = [threading.Thread(target=send, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(sorted(count for _, count, _, _, _ in c.groups()), [30, 30])
        self.assertEqual(len([f for f in c.stored_files() if f.endswith(".tgz")]), 60)

    def test_statistics_over_the_limit_are_refused(self):
        c = self.start(extra=["--max-statistics", "100"])
        target = "/statistics?clienttype=8&devuid=&channel=00000000&version=7.22.0.8"
        status, outcome, _ = post(c.http, target, ns.STATISTICS_PART + bytes(101) + ns.CLOSING)
        self.assertEqual(status, 413, outcome)
        status, outcome, _ = post(c.http, target, ns.DUMP_PART + bytes(10) + ns.CLOSING)
        self.assertEqual(status, 400, outcome)
        self.assertNotIn("<td>7.22.0.8</td>", c.get("/stats")[2].decode())

    def test_https_with_a_certificate_from_files(self):
        c = self.start(https=True)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        status, outcome, body = post(c.https, *dump_post(report_archive()), context=context)
        self.assertEqual(status, 200, outcome)
        self.assertEqual(len(c.groups()), 1)


class Pages(CollectorTest):
    def test_pages_need_the_token_and_escape_report_text(self):
        c = self.start()
        hostile = "<script>alert(1)</script><img src=x onerror=alert(2)>&amp;"
        data = report_archive(top="evil<b>", tail=hostile)
        status, outcome, body = post(c.http, *dump_post(data, device="<i>dev</i>"))
        self.assertEqual(status, 200, outcome)
        group = json.loads(body)["group"]
        for path in ("/", "/group/%d" % group, "/stats", "/report/%s/archive" % json.loads(body)["report"]):
            self.assertEqual(c.get(path, token=False)[0], 401, path)
            self.assertEqual(c.get(path)[0], 200, path)
        c.token, right = "wrong", c.token
        self.assertEqual(c.get("/")[0], 401)
        c.token = right
        page = c.get("/group/%d" % group)[2].decode()
        self.assertNotIn("<script>alert", page)
        self.assertNotIn("<i>dev</i>", page)
        self.assertIn("&lt;script&gt;alert(1)&lt;/script&gt;", page)
        self.assertIn("&amp;amp;", page)
        self.assertNotIn("<b>", c.get("/")[2].decode())
        self.assertEqual(c.get("/no/such/page")[0], 404)


class KilledCollector(CollectorTest):
    def test_killed_while_a_body_arrives_stores_nothing(self):
        c = self.start()
        target, body = dump_post(report_archive())
        host, port = "127.0.0.1", c.port
        s = socket.create_connection((host, port))
        s.sendall(("POST %s HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY"
                   "\r\nContent-Length: %d\r\n\r\n" % (target, len(body))).encode() + body[:len(body) // 2])
        time.sleep(0.3)
        c.kill()
        s.close()
        c.start()
        self.assertEqual(c.stored_files(), [])
        self.assertEqual(c.health()[1]["reports"], 0)

    def test_killed_between_archive_and_record_leaves_no_orphan(self):
        c = self.start(extra=["--stall-before-commit-ms", "60000"])
        target, body = dump_post(report_archive())
        s = socket.create_connection(("127.0.0.1", c.port))
        s.sendall(("POST %s HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=--MULTI-PARTS-FORM-DATA-BOUNDARY"
                   "\r\nContent-Length: %d\r\n\r\n" % (target, len(body))).encode() + body)
        deadline = time.time() + 20
        while time.time() < deadline and not [f for f in c.stored_files() if f.endswith(".tgz")]:
            time.sleep(0.05)
        self.assertEqual(len([f for f in c.stored_files() if f.endswith(".tgz")]), 1, "archive renamed into place")
        c.kill()
        s.close()
        c.start()
        self.assertEqual(c.stored_files(), [])
        self.assertEqual(c.health()[1]["reports"], 0)
        self.assertIn("1 orphan file(s) removed", c.output())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].startswith("--collector="):
        os.environ["FAULTPOST_COLLECTOR"] = sys.argv.pop(1).split("=", 1)[1]
    unittest.main(verbosity=2)
