#!/usr/bin/env python3
"""The lab's status service: accepts the program's status posts over plain HTTP
and HTTPS on loopback, records each request as one JSON line, and answers as the
control file says, so that tests and the demo can exercise every delivery failure.

Record file: one JSON object per request, in the order the requests arrived:
  {"time": <unix seconds>, "scheme": "http"|"https", "method": ..., "path": ...,
   "headers": {<name as sent>: <value>, ...}, "body": <body as text>}
A request is recorded once its body has been read, before it is answered.

Control file (JSON object, read again for every request; missing or empty file
means answer 200 at once). Keys, all optional:
  "status": <int>    status of the answer (default 200)
  "body":   <text>   body of the answer (default "ok")
  "bodyBytes": <n>   answer with a body of n bytes instead ("x" repeated), streamed
                     in chunks without being built in memory
  "stall":  <secs>   wait this long before answering (the request is recorded first)
  "close":  true     close the connection without answering
  "queue":  [ {...}, ... ]  per-request overrides of the keys above: the n-th request
                     after the control file last changed uses the n-th entry; requests
                     beyond the list use the top-level keys.
A control file that is not valid JSON is reported on stderr and answered as 200.

Stops cleanly on SIGTERM or SIGINT (exit status 0).
Example:
  lab/make-certs.sh /tmp/c
  lab/status_service.py --cert /tmp/c/server.pem --key /tmp/c/server.key \\
      --record /tmp/requests.jsonl --control /tmp/control.json
"""

import argparse
import ipaddress
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK_ONLY = "only loopback addresses may be served"


class Control:
    """Reads the control file for each request and hands out its queue in order."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.used = 0

    def next_action(self):
        action = {"status": 200, "body": "ok", "bodyBytes": 0, "stall": 0, "close": False}
        if not self.path:
            return action
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
            st = os.stat(self.path)
        except FileNotFoundError:
            return action
        try:
            conf = json.loads(raw) if raw.strip() else {}
            if not isinstance(conf, dict):
                raise ValueError("not an object")
        except ValueError as e:
            sys.stderr.write("status_service: control file %s ignored: %s\n" % (self.path, e))
            conf = {}
        with self.lock:
            stamp = (st.st_mtime_ns, st.st_size, raw)
            if stamp != self.stamp:
                self.stamp = stamp
                self.used = 0
            queue = conf.get("queue") or []
            entry = queue[self.used] if self.used < len(queue) else {}
            self.used += 1
        for key in action:
            if key in conf:
                action[key] = conf[key]
        action.update({k: v for k, v in entry.items() if k in action})
        return action


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def record(self, entry):
        if not self.path:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


CHUNK = b"x" * (1 << 20)


def stream_filler(out, size):
    """Writes size bytes of "x" to out, one chunk at a time."""
    while size > 0:
        n = min(size, len(CHUNK))
        out.write(CHUNK[:n] if n < len(CHUNK) else CHUNK)
        size -= n
    out.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "lab-status-service"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("status_service: %s %s\n" % (self.client_address[0], fmt % args))

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = {}
        for name, value in self.headers.items():
            headers[name] = value if name not in headers else headers[name] + ", " + value
        self.server.recorder.record({
            "time": time.time(),
            "scheme": self.server.scheme,
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
        })
        action = self.server.control.next_action()
        if action["stall"]:
            time.sleep(float(action["stall"]))
        if action["close"]:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        size = int(action["bodyBytes"] or 0)
        payload = str(action["body"]).encode("utf-8")
        self.send_response(int(action["status"]))
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(size if size > 0 else len(payload)))
        self.end_headers()
        if size <= 0:
            self.wfile.write(payload)
            return
        try:
            stream_filler(self.wfile, size)
        except OSError:
            # The client stopped reading: that is what a long answer is for.
            self.close_connection = True

    do_POST = _handle
    do_GET = _handle
    do_PUT = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, scheme, tls, recorder, control, verbose):
        self.address_family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.scheme = scheme
        self.tls = tls
        self.recorder = recorder
        self.control = control
        self.verbose = verbose
        super().__init__(addr, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socketserver.TCPServer.server_bind(self)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread so that a client that
        # refuses the certificate, or stalls, never blocks the accept loop.
        if self.tls is not None:
            request.settimeout(30)
            request = self.tls.wrap_socket(request, server_side=True)
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            sys.stderr.write("status_service: %s: %s\n" % (client_address[0], sys.exc_info()[1]))


def loopback(addr):
    try:
        if not ipaddress.ip_address(addr).is_loopback:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError("%s: %s" % (addr, LOOPBACK_ONLY))
    return addr


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", action="append", type=loopback, metavar="ADDR",
                    help="loopback address to serve on (127.0.0.1 or ::1); repeat for both "
                         "(default 127.0.0.1)")
    ap.add_argument("--http-port", type=int, default=8080,
                    help="plain HTTP port (default 8080; 0 picks a free port)")
    ap.add_argument("--https-port", type=int, default=8098,
                    help="HTTPS port (default 8098; 0 picks a free port)")
    ap.add_argument("--no-http", action="store_true", help="serve no plain HTTP")
    ap.add_argument("--no-https", action="store_true", help="serve no HTTPS")
    ap.add_argument("--cert", help="server certificate (PEM) for HTTPS, e.g. from make-certs.sh")
    ap.add_argument("--key", help="private key (PEM) of --cert")
    ap.add_argument("--record", help="file to append one JSON line per request to")
    ap.add_argument("--control", help="control file (JSON, see above), read for every request")
    ap.add_argument("--ports-file", help='once listening, write {"http": port, "https": port} '
                                         "here (written whole, by rename)")
    ap.add_argument("-v", "--verbose", action="store_true", help="log requests on stderr")
    args = ap.parse_args()

    if not args.no_https and not (args.cert and args.key):
        ap.error("HTTPS needs --cert and --key (or give --no-https)")
    if args.no_http and args.no_https:
        ap.error("nothing to serve")
    addrs = args.listen or ["127.0.0.1"]

    recorder = Recorder(args.record)
    control = Control(args.control)
    tls = None
    if not args.no_https:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    servers = []
    ports = {}
    wanted = []
    if not args.no_http:
        wanted.append(("http", args.http_port, None))
    if not args.no_https:
        wanted.append(("https", args.https_port, tls))
    for scheme, port, ctx in wanted:
        for addr in addrs:
            # With port 0 the first address picks the port and the others share it.
            srv = Server((addr, ports.get(scheme, port)), scheme, ctx, recorder, control,
                         args.verbose)
            ports[scheme] = srv.server_address[1]
            servers.append(srv)

    # The handler only records the signal: setting an Event there could deadlock on
    # the Event's own lock when the signal lands while the main thread holds it.
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopped.append(True))

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                                daemon=True) for s in servers]
    for t in threads:
        t.start()
    if args.ports_file:
        tmp = args.ports_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(ports, f)
        os.replace(tmp, args.ports_file)
    sys.stderr.write("status_service: listening on %s %s\n" % (addrs, ports))
    sys.stderr.flush()

    while not stopped:
        time.sleep(0.2)
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
