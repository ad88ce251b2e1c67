"""Starts and stops a faultpost-collector for the tests, the demo and the
benchmark: a scratch data folder, a free loopback port, and the addresses
read from the collector's own start-up lines."""

import glob
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DEFAULT_BINARY = os.path.join(ROOT, "build", "collector", "faultpost-collector")
TOKEN = "test-operator-token"


def make_certificate(directory):
    cert = os.path.join(directory, "collector-cert.pem")
    key = os.path.join(directory, "collector-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=faultpost-collector-test"], check=True, capture_output=True,
                   timeout=60)
    return cert, key


class Collector:
    def __init__(self, binary=None, data=None, https=False, port=0, https_port=0, extra=(), token=TOKEN,
                 log_name="collector-output.log"):
        self.binary = binary or os.environ.get("FAULTPOST_COLLECTOR", DEFAULT_BINARY)
        self.data = data or tempfile.mkdtemp(prefix="fp-collector-")
        self.token = token
        os.makedirs(self.data, exist_ok=True)
        self.args = [self.binary, "--data", self.data, "--port", str(port), "--token", token] + list(extra)
        if https:
            cert, key = make_certificate(self.data)
            self.args += ["--https-port", str(https_port), "--cert", cert, "--key", key]
        self.process = None
        self.log_path = os.path.join(self.data, log_name)
        self.start()

    def start(self, timeout=20):
        self.log = open(self.log_path, "ab")
        offset = self.log.tell()
        self.process = subprocess.Popen(self.args, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + timeout
        self.http = self.https = None
        while time.time() < deadline:
            text = self.output()[offset:]
            self.http = self.http or _find(r"listening on (http://\S+)", text)
            self.https = self.https or _find(r"listening on (https://\S+)", text)
            if "pages at" in text:
                return
            if self.process.poll() is not None:
                raise AssertionError("collector ended at start:\n" + text)
            time.sleep(0.05)
        raise AssertionError("collector did not start:\n" + self.output())

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)
        self.log.close()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        if not self.log.closed:
            self.log.close()

    @property
    def port(self):
        return int(self.http.rstrip("/").rsplit(":", 1)[1])

    @property
    def https_port(self):
        return int(self.https.rstrip("/").rsplit(":", 1)[1])

    # --- reading back --------------------------------------------------------
    def get(self, path, token=True, base=None):
        """(status, headers, body bytes) of a GET."""
        request = urllib.request.Request((base or self.http).rstrip("/") + path)
        if token:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.status, dict(reply.headers), reply.read()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read()

    def health(self):
        status, _, body = self.get("/health", token=False)
        return status, json.loads(body)

    def groups(self):
        """The group list page as rows: (id, count, code, module, top frame)."""
        status, _, body = self.get("/")
        assert status == 200, status
        rows = re.findall(r'<tr><td><a href="/group/(\d+)">#\d+</a></td><td class="n">(\d+)</td><td>([^<]*)</td>'
                          r'<td>([^<]*)</td><td>([^<]*)</td>', body.decode("utf-8"))
        return [(int(i), int(c), code, module, top) for i, c, code, module, top in rows]

    def report_ids(self, group):
        status, _, body = self.get("/group/%d" % group)
        assert status == 200, status
        return re.findall(r'/report/([0-9a-f]{32})/archive', body.decode("utf-8"))

    def stored_files(self):
        folder = os.path.join(self.data, "archives")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def wait_for_log(self, text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return True
            time.sleep(0.1)
        return False


def _find(pattern, text):
    found = re.search(pattern, text)
    return found.group(1) if found else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """A throw-away PostgreSQL server (Debian's postgresql) on a loopback
    port, trusting local connections; run as the postgres user when we are
    root, since the server refuses to run as root."""

    def __init__(self):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not found:
            raise unittest_skip("PostgreSQL server binaries are not installed")
        self.bin = os.path.dirname(found[-1])
        self.root = tempfile.mkdtemp(prefix="fp-postgres-")
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.root, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        data = os.path.join(self.root, "data")
        self._run([os.path.join(self.bin, "initdb"), "-D", data, "--auth=trust", "-U", "postgres", "-E", "UTF8"])
        self._run([os.path.join(self.bin, "pg_ctl"), "-D", data, "-l", os.path.join(self.root, "server.log"), "-w",
                   "-o", "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=on" % (self.port, self.root), "start"])
        self.data = data
        self.url = "postgresql://postgres@127.0.0.1:%d/postgres" % self.port

    def _run(self, args):
        done = subprocess.run(self.as_user + args, capture_output=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("%s failed: %s %s" % (args[0], done.stdout, done.stderr))

    def stop(self):
        subprocess.run(self.as_user + [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w",
                                       "stop"], capture_output=True, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)


def unittest_skip(reason):
    import unittest
    return unittest.SkipTest(reason)
