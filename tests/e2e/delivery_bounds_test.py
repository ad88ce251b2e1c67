"""Servers that try to hold the report pass or defeat the report: redirects
without end, headers or a body dripped a little every few seconds, a time
reply nested deeper than the JSON reader goes, megabytes of headers, a
status line with an absurd code. Against each, a real crash of the sample
client sends silently, and from outside: the delivery step ends within its
bound, the repair pass starts, the log says what happened, the archive is
gone, and the dump reaches the service signed over the local clock where
the time exchange failed.

The bound: every exchange is given up at 15 s plus 1 s per 64 KiB it
posts; plain http makes three exchanges (statistics, time, dump)."""

import sys

import delivery_support as ds

EXCHANGE_SECONDS = 15.0
SLACK_SECONDS = 3.0   # starting threads and processes, writing the archive, the log's own stamps

STATISTICS_FAILED = "post crash statisitc return https=0 success=0 http code=0"
STATISTICS_OK = "post crash statisitc return https=0 success=1 http code=200"
TIME_FAILED = "get server time failed https=0 http code=200"
DUMP_SENT = "post dump succeed https=0"
DUMP_FAILED = "post dump failed https=0 http code=0"

# mode, options, exchanges that misbehave, expected log lines of the step
CASES = [
    ("redirect loop", "redirect", {}, "*",
     ["post crash statisitc return https=0 success=1 http code=302",
      "get server time failed https=0 http code=302", DUMP_SENT]),
    ("drip in headers", "drip_headers", {"every": 3, "seconds": 120}, "*",
     # the posts went out whole; their replies never ended
     [STATISTICS_FAILED, TIME_FAILED, DUMP_FAILED]),
    ("drip in body", "drip_body", {"bytes": 1, "every": 3}, "*",
     # the posts' reply bodies are not read
     [STATISTICS_OK, TIME_FAILED, DUMP_SENT]),
    ("drip in body, 256 bytes a second", "drip_body", {"bytes": 256, "every": 1}, "time",
     [STATISTICS_OK, TIME_FAILED, DUMP_SENT]),
    ("nesting beyond the reader", "deep", {"depth": 1000}, "time",
     [STATISTICS_OK, TIME_FAILED, DUMP_SENT]),
    ("absurd status code", "absurd", {"code": "99999999999"}, "*",
     ["post crash statisitc return https=0 success=0 http code=0",
      "get server time failed https=0 http code=0", DUMP_FAILED]),
    ("huge headers", "huge_headers", {"size": 8 << 20}, "*", None),
]


class Misbehaving(ds.DeliveryTest):
    def test_every_misbehaviour_is_bounded_and_the_dump_still_goes_out(self):
        worst = []
        first = True
        for name, mode, options, exchange, expected in CASES:
            with self.subTest(server=name):
                if not first:
                    self.session.close()
                    self.session = ds.fptest.Session(mode)
                first = False
                service = self.start_service(http_port=0)
                service.behave(exchange, mode, **options)
                port = service.http_port
                self.statistics_at("http://127.0.0.1:%d/statistics" % port)
                messages, elapsed = self.send("http://127.0.0.1:%d/" % port, "--device-id=dev-b")
                step = self.delivery_seconds()
                worst.append((name, step, elapsed))

                self.assertIn("no need restart application", messages, "the repair pass ran")
                self.assertFalse(ds.os.path.exists(self.report_path("ExceptionReport.tgz")))
                lines = self.delivery_lines(messages)
                if expected is None:
                    # Whether the stack gets through megabytes of headers
                    # before the deadline depends on the machine; either
                    # way the exchange ends and the dump goes out.
                    self.assertEqual(lines[0], STATISTICS_OK)
                    self.assertIn(lines[1], ("get server time succeed https=0", TIME_FAILED))
                    self.assertEqual(lines[2:], [DUMP_SENT])
                else:
                    self.assertEqual(lines, expected)
                # nothing but the three requests: no redirect was followed
                self.assertEqual([r["exchange"] for r in service.requests()], ["statistics", "time", "dump"])
                dump = service.requests("dump")[0]
                self.assertTrue(dump["complete"])
                self.assert_dump(dump, "dev-b", served=lines[1].startswith("get server time succeed"))
                bound = 3 * EXCHANGE_SECONDS + len(dump["body"]) / 65536.0 + SLACK_SECONDS
                self.assertLess(step, bound, "the delivery step took %.1f s" % step)
                # the whole pass: the crash analysis before, the exit after
                self.assertLess(elapsed, bound + 60, "the crash took %.1f s" % elapsed)
        for name, step, elapsed in worst:
            sys.stderr.write("%-36s delivery step %5.1f s, crash to client exit %5.1f s\n" % (name, step, elapsed))


class Addresses(ds.DeliveryTest):
    def test_posts_go_through_the_system_proxy_and_the_get_goes_direct(self):
        proxy = self.start_service(http_port=0)
        closed = ds.nimbrel_service.NimbrelService(http_port=0)
        port = closed.http_port   # nothing listens here: only a proxy can carry a request to it
        closed.close()
        self.statistics_at("http://127.0.0.1:%d/statistics" % port)
        launch = self.session.environment_options
        self.session.environment_options = lambda: launch() + ["--env=http_proxy=http://127.0.0.1:%d" %
                                                                proxy.http_port]
        messages, _ = self.send("http://127.0.0.1:%d/" % port, "--device-id=dev-p")
        self.assertEqual(self.delivery_lines(messages), [
            "post crash statisitc return https=0 success=1 http code=200",
            "get server time failed https=0 http code=200",   # direct, refused: never went out
            "post dump succeed https=0",
        ])
        requests = proxy.requests()
        self.assertEqual([(r["exchange"], r["proxied"], r.get("authority")) for r in requests],
                         [("statistics", True, "127.0.0.1:%d" % port), ("dump", True, "127.0.0.1:%d" % port)])
        self.assertEqual((requests[0]["path"], requests[0]["query"]), ("/statistics", ds.QUERY))
        self.assertTrue(requests[0]["statistics_text"].startswith(ds.STATISTICS_TEXT))
        self.assert_dump(requests[1], "dev-p", served=False)

    def test_a_statistics_url_without_a_path_sends_no_statistics(self):
        service = self.start_service(http_port=0)
        port = service.http_port
        self.statistics_at("http://127.0.0.1:%d" % port)
        messages, _ = self.send("http://127.0.0.1:%d/" % port, "--device-id=dev-s")
        self.assertEqual(self.delivery_lines(messages), [
            "post crash statisitc return https=0 success=0 http code=200",
            "get server time succeed https=0",
            "post dump succeed https=0",
        ])
        self.assertEqual([r["exchange"] for r in service.requests()], ["time", "dump"])
        self.assert_dump(service.requests("dump")[0], "dev-s")

    def test_an_upload_url_with_a_capital_scheme_is_plain_http(self):
        service = self.start_service(http_port=0)
        port = service.http_port
        self.statistics_at("http://127.0.0.1:%d/statistics" % port)
        messages, _ = self.send("HTTPS://127.0.0.1:%d/" % port, "--device-id=dev-c")
        self.assertEqual(self.delivery_lines(messages), [
            "post crash statisitc return https=0 success=1 http code=200",
            "get server time succeed https=0",
            "post dump succeed https=0",
        ])
        self.assertEqual([(r["scheme"], r["exchange"]) for r in service.requests()],
                         [("http", "statistics"), ("http", "time"), ("http", "dump")])
        self.assert_dump(service.requests("dump")[0], "dev-c")


if __name__ == "__main__":
    ds.main()
