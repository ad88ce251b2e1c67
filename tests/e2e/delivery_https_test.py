"""Sending over https with a self-signed certificate made at test time, and
the one fallback to plain http on port 80. Binds ports 80 and 443, so these
cases run one at a time.

On this Wine stack the server-time GET over https never goes out: the
unknown-issuer allowance is set on the root handle, which Wine does not
honour for the URL open, so the TLS handshake is refused by the client
(error 12045) and the preset status 200 stays. Such a first attempt is not
repeated over http, the sign uses the local clock, and the dump post
(whose allowance is on the request handle) goes over https."""

import delivery_support as ds


class HttpsSending(ds.DeliveryTest):
    def setUp(self):
        super().setUp()
        self.statistics_at("https://127.0.0.1/statistics")

    def no_handshake_for_the_time_request(self, service):
        self.assertEqual(service.requests("time"), [])
        self.assertTrue([e for e in service.events if e["scheme"] == "https"], service.events)

    def test_https_first_with_a_self_signed_certificate(self):
        service = self.start_service(http_port=80, https_port=443)
        messages, _ = self.send("https://127.0.0.1/", "--device-id=dev-tls", "--https=1")
        self.assertEqual(self.delivery_lines(messages), [
            "post crash statisitc return https=1 success=1 http code=200",
            "get server time failed https=1 http code=200",
            "post dump succeed https=1",
        ])
        self.assertEqual([(r["scheme"], r["port"], r["exchange"]) for r in service.requests()],
                         [("https", 443, "statistics"), ("https", 443, "dump")])
        self.assert_statistics(service.requests("statistics")[0])
        self.assert_dump(service.requests("dump")[0], "dev-tls", served=False)
        self.no_handshake_for_the_time_request(service)

    def send_and_expect_fallback_to_port_80(self, service):
        """Both https exchanges fail and each goes again over http on port 80."""
        self.statistics_at("https://127.0.0.1:8443/statistics")
        messages, _ = self.send("https://127.0.0.1:8443/", "--device-id=dev-tls", "--https=1")
        self.assertEqual(self.delivery_lines(messages), [
            "post crash statisitc failed with https, rollback to http",
            "post crash statisitc with http success=1 http code=200",
            "get server time failed https=1 http code=200",
            "post dump failed https=1 http code=0",
            "post dump succeed with http",
        ])
        self.assertEqual([(r["scheme"], r["port"], r["exchange"]) for r in service.requests()],
                         [("https", 8443, "statistics"), ("http", 80, "statistics"),
                          ("https", 8443, "dump"), ("http", 80, "dump")])

    def test_unanswered_https_falls_back_to_http_on_port_80(self):
        service = self.start_service(http_port=80, https_port=8443)
        service.behave("*", "close", scheme="https")
        self.send_and_expect_fallback_to_port_80(service)
        first, retry = service.requests("statistics")
        self.assertEqual((first["target"], first["body"]), (retry["target"], retry["body"]))
        self.assert_statistics(retry)
        first, retry = service.requests("dump")
        # the retry reuses the time and the sign
        self.assertEqual((first["target"], first["body"]), (retry["target"], retry["body"]))
        self.assert_dump(retry, "dev-tls", served=False)

    def test_https_replies_that_never_end_are_given_up_and_sent_again_over_http(self):
        service = self.start_service(http_port=80, https_port=8443)
        service.behave("*", "drip_headers", scheme="https", every=2, seconds=120)
        self.send_and_expect_fallback_to_port_80(service)
        self.assert_dump(service.requests("dump")[1], "dev-tls", served=False)
        # two https exchanges given up at their deadlines, the rest answered at once
        dump = service.requests("dump")[0]
        self.assertLess(self.delivery_seconds(), 2 * 15 + len(dump["body"]) / 65536.0 + 5)

    def test_no_fallback_when_the_https_attempt_never_went_out(self):
        service = self.start_service(http_port=80)  # nothing listens on 443
        messages, _ = self.send("https://127.0.0.1/", "--device-id=dev-tls", "--https=1")
        self.assertEqual(self.delivery_lines(messages), [
            "post crash statisitc return https=1 success=0 http code=200",
            "get server time failed https=1 http code=200",
            "post dump failed https=1 http code=200",
        ])
        self.assertEqual(service.requests(), [])
        self.assertFalse(ds.os.path.exists(self.report_path("ExceptionReport.tgz")))


if __name__ == "__main__":
    ds.main()
