#!/usr/bin/env python3
"""A small vSphere Web Services endpoint for tests and the demo.

Serves SOAP 1.1 at /sdk on 127.0.0.1 (HTTP, or HTTPS with --cert and --key):
RetrieveServiceContent, Login, CurrentTime, QueryChangedDiskAreas and Logout, with a
session cookie and the API's faults (InvalidLogin, NotAuthenticated,
ManagedObjectNotFound for an unknown virtual machine or snapshot, InvalidArgument for
an unknown device key or offset, FileFault for an unknown change id).

The inventory and change journal come from a lab folder kept by labctl.py and are
read again for every request. Optional <lab>/sim-control.json, also read for every
request, changes the answers for tests:
  {"pageBytes": 100,                      size of one page of QueryChangedDiskAreas
   "pageLengths": {"200": 56},            page length answered at a given start offset
   "queryFaults": {"100": "SystemError"}, fault answered at a given start offset
   "queryFaultText": "text",              the text of those faults (default names
                                          the offset)
   "pageAreas": {"0": [[512, 1024]]},     changed areas (start, length) answered as
                                          they stand at a given start offset
   "currentTimeFault": true,              CurrentTime answers a fault
   "logoutFault": true,                   Logout answers a fault
   "stall": true,                         hold requests: true never answers, a number
                                          answers after that many seconds
   "stallMethods": ["Login"],             the requests that "stall" holds (absent: all)
   "bodyBytes": 1048576,                  answers carry an XML comment of that many
                                          bytes more, streamed in chunks without
                                          being built in memory
   "bodyMethods": ["Logout"],             the answers that "bodyBytes" pads (absent: all)
   "sessionManager": "text"}              the session manager's reference handed out
                                          (default "SessionManager"); Login and
                                          Logout naming another answer
                                          ManagedObjectNotFound
Every request is appended to <lab>/sim-requests.jsonl (method, path, headers, whether
the session was logged in, the parameters; never the password); a held request is
also appended, with "stalled", when the hold begins.

usage: vsphere_sim.py --lab DIR [--port N] [--port-file FILE] [--cert PEM --key KEY]
                      [--page-bytes N]
"""
import argparse
import datetime
import http.cookies
import http.server
import json
import os
import secrets
import socketserver
import ssl
import sys
import threading
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import labctl  # noqa: E402

COOKIE = "vmware_soap_session"
ENVELOPE_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<soapenv:Envelope xmlns:soapenc="http://schemas.xmlsoap.org/soap/encoding/" '
    'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
    'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n<soapenv:Body>'
)
ENVELOPE_TAIL = "</soapenv:Body>\n</soapenv:Envelope>"
FILLER = b"x" * (1 << 20)


class Fault(Exception):
    def __init__(self, kind, message, detail=""):
        super().__init__(message)
        self.kind = kind
        self.message = message
        self.detail = detail


def local(tag):
    return tag.rsplit("}", 1)[-1]


def child(elem, name):
    for c in elem:
        if local(c.tag) == name:
            return c
    return None


def child_text(elem, name, required=True):
    c = child(elem, name)
    if c is None or c.text is None:
        if required:
            raise Fault("InvalidRequest", "missing parameter %s" % name)
        return None
    return c.text.strip()


def mo(tag, kind, value):
    return '<%s type="%s">%s</%s>' % (tag, kind, escape(value), tag)


class Sessions:
    def __init__(self):
        self.lock = threading.Lock()
        self.users = {}  # cookie value -> user name, or None before Login

    def get(self, key):
        with self.lock:
            return key in self.users, self.users.get(key)

    def new(self):
        key = secrets.token_hex(16)
        with self.lock:
            self.users[key] = None
        return key

    def login(self, key, user):
        with self.lock:
            self.users[key] = user

    def drop(self, key):
        with self.lock:
            self.users.pop(key, None)


class Simulator:
    def __init__(self, lab_folder, page_bytes=None):
        self.lab = labctl.Lab(lab_folder)
        self.page_bytes = page_bytes
        self.sessions = Sessions()
        self.log_lock = threading.Lock()

    def control(self):
        try:
            with open(os.path.join(self.lab.folder, "sim-control.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, entry):
        with self.log_lock:
            with open(os.path.join(self.lab.folder, "sim-requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def stall(self, entry):
        """Holds a request as "stall" and "stallMethods" of the control file say."""
        ctl = self.control()
        stall = ctl.get("stall")
        methods = ctl.get("stallMethods")
        if not stall or (methods is not None and entry["method"] not in methods):
            return
        self.record(dict(entry, stalled=stall))
        threading.Event().wait(None if stall is True else float(stall))

    # Each handler returns the inner XML of the response element.

    def retrieve_service_content(self, inv, req, user):
        about = inv["server"]
        return (
            "<returnval>"
            + mo("rootFolder", "Folder", "group-d1")
            + mo("propertyCollector", "PropertyCollector", "propertyCollector")
            + "<about><name>Lab vCenter Server</name><fullName>%s</fullName>"
            "<vendor>Lab</vendor><version>7.0.3</version><build>20150588</build>"
            "<apiType>VirtualCenter</apiType><apiVersion>6.7</apiVersion></about>" % escape(about["fullName"])
            + mo("sessionManager", "SessionManager", self.session_manager())
            + "</returnval>"
        )

    def session_manager(self):
        return self.control().get("sessionManager", "SessionManager")

    def check_session_manager(self, req):
        """A Login or Logout must name the session manager exactly as it was handed out."""
        ref = child(req, "_this")
        named = ref.text if ref is not None else None
        if named != self.session_manager():
            raise Fault("ManagedObjectNotFound", "The object 'vim.SessionManager:%s' has already been deleted "
                        "or has not been completely created" % named)

    def current_time(self, inv, req, user):
        if self.control().get("currentTimeFault"):
            raise Fault("SystemError", "time is not available")
        now = datetime.datetime.now(datetime.timezone.utc)
        return "<returnval>%sZ</returnval>" % now.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3]

    def query_changed_disk_areas(self, inv, req, user):
        if user is None:
            raise Fault("NotAuthenticated", "The session is not authenticated.")
        vm_id = child_text(req, "_this")
        vm = inv["vms"].get(vm_id)
        if vm is None:
            raise Fault("ManagedObjectNotFound", "The object 'vim.VirtualMachine:%s' has already been deleted "
                        "or has not been completely created" % vm_id)
        snap_id = child_text(req, "snapshot")
        snap = vm["snapshots"].get(snap_id)
        if snap is None:
            raise Fault("ManagedObjectNotFound", "The object 'vim.vm.Snapshot:%s' has already been deleted "
                        "or has not been completely created" % snap_id)
        try:
            key = int(child_text(req, "deviceKey"))
            offset = int(child_text(req, "startOffset"))
        except ValueError:
            raise Fault("InvalidRequest", "deviceKey and startOffset must be integers")
        change = child_text(req, "changeId")
        disk = next((d for d in vm["disks"] if d["deviceKey"] == key), None)
        if disk is None or str(key) not in snap["disks"]:
            raise Fault("InvalidArgument", "A specified parameter was not correct: deviceKey", "deviceKey")
        ctl = self.control()
        fault = ctl.get("queryFaults", {}).get(str(offset))
        if fault:
            raise Fault(fault, ctl.get("queryFaultText", "injected fault at offset %d" % offset))
        cap = disk["capacity"]
        if offset < 0 or offset >= cap:
            raise Fault("InvalidArgument", "A specified parameter was not correct: startOffset", "startOffset")
        try:
            areas = labctl.changed_areas(inv, vm, disk, snap, change)
        except labctl.LabError:
            raise Fault("FileFault", "Error caused by file: unknown change id %s" % change)
        page = ctl.get("pageBytes") or self.page_bytes or inv["server"]["pageBytes"]
        length = ctl.get("pageLengths", {}).get(str(offset), min(page, cap - offset))
        out = ["<returnval><startOffset>%d</startOffset><length>%d</length>" % (offset, length)]
        end = offset + max(length, 0)
        page_areas = []
        for start, n in areas:
            s, e = max(start, offset), min(start + n, end)
            if s < e:
                page_areas.append((s, e - s))
        page_areas = ctl.get("pageAreas", {}).get(str(offset), page_areas)
        for s, n in page_areas:
            out.append("<changedArea><start>%d</start><length>%d</length></changedArea>" % (s, n))
        out.append("</returnval>")
        return "".join(out)

    def logout(self, inv, req, user):
        if user is None:
            raise Fault("NotAuthenticated", "The session is not authenticated.")
        self.check_session_manager(req)
        if self.control().get("logoutFault"):
            raise Fault("SystemError", "logout failed")
        return ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LabVsphere/1.0"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def do_GET(self):
        self.send_error(405)

    def do_POST(self):
        sim = self.server.sim
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        key = None
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(self.headers.get("Cookie", ""))
        except http.cookies.CookieError:
            pass
        if COOKIE in jar:
            key = jar[COOKIE].value.strip('"')
        known, user = sim.sessions.get(key) if key else (False, None)
        set_cookie = None
        if not known:
            key = sim.sessions.new()
            set_cookie = key
        entry = {"path": self.path, "headers": {k: v for k, v in self.headers.items()},
                 "loggedIn": user is not None}
        try:
            if self.path != "/sdk":
                raise Fault("InvalidRequest", "unknown path %s" % self.path)
            try:
                root = ET.fromstring(body)
            except ET.ParseError as e:
                raise Fault("InvalidRequest", "malformed request: %s" % e)
            soap_body = child(root, "Body")
            if soap_body is None or len(soap_body) == 0:
                raise Fault("InvalidRequest", "no SOAP body")
            req = soap_body[0]
            method = local(req.tag)
            entry["method"] = method
            entry["params"] = {local(c.tag): (c.text or "") for c in req if local(c.tag) != "password"}
            sim.stall(entry)
            inv = sim.lab.load()
            if method == "Login":
                sim.check_session_manager(req)
                name = child_text(req, "userName")
                password = child_text(req, "password", required=False) or ""
                srv = inv["server"]
                if name != srv["user"] or password != srv["password"]:
                    raise Fault("InvalidLogin", "Cannot complete login due to an incorrect user name or password.")
                sim.sessions.login(key, name)
                now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
                inner = ("<returnval><key>%s</key><userName>%s</userName><fullName>%s</fullName>"
                         "<loginTime>%s</loginTime><lastActiveTime>%s</lastActiveTime>"
                         "<locale>en</locale><messageLocale>en</messageLocale></returnval>"
                         % (key[:8], escape(name), escape(name), now, now))
            else:
                handler = {
                    "RetrieveServiceContent": sim.retrieve_service_content,
                    "CurrentTime": sim.current_time,
                    "QueryChangedDiskAreas": sim.query_changed_disk_areas,
                    "Logout": sim.logout,
                }.get(method)
                if handler is None:
                    raise Fault("MethodNotFound", "method %s is not served here" % method)
                inner = handler(inv, req, user)
                if method == "Logout":
                    sim.sessions.drop(key)
            text = "%s<%sResponse xmlns=\"urn:vim25\">%s</%sResponse>%s" % (
                ENVELOPE_HEAD, method, inner, method, ENVELOPE_TAIL)
            status = 200
        except Fault as f:
            entry["fault"] = f.kind
            prop = "<invalidProperty>%s</invalidProperty>" % escape(f.detail) if f.detail else ""
            text = ('%s<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>%s</faultstring>'
                    '<detail><%sFault xmlns="urn:vim25" xsi:type="%s">%s</%sFault></detail>'
                    "</soapenv:Fault>%s" % (ENVELOPE_HEAD, escape(f.message), f.kind, f.kind, prop, f.kind,
                                            ENVELOPE_TAIL))
            status = 500
        except (OSError, ValueError, KeyError) as e:
            entry["fault"] = "SystemError"
            text = ('%s<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>%s</faultstring>'
                    '<detail><SystemErrorFault xmlns="urn:vim25" xsi:type="SystemError"></SystemErrorFault>'
                    "</detail></soapenv:Fault>%s" % (ENVELOPE_HEAD, escape(str(e)), ENVELOPE_TAIL))
            status = 500
        sim.record(entry)
        data = text.encode("utf-8")
        ctl = sim.control()
        padding = int(ctl.get("bodyBytes") or 0)
        padded = ctl.get("bodyMethods")
        if padding > 0 and (padded is None or entry.get("method") in padded):
            # The comment opens right after the envelope's start tag, where it
            # changes nothing of the answer but its size.
            cut = data.index(b"<soapenv:Body>")
            head, tail = data[:cut] + b"<!--", b"-->" + data[cut:]
        else:
            padding, head, tail = 0, data, b""
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(head) + padding + len(tail)))
        if set_cookie:
            self.send_header("Set-Cookie", '%s="%s"; Path=/; HttpOnly; Secure' % (COOKIE, set_cookie)
                             if self.server.tls else '%s="%s"; Path=/; HttpOnly' % (COOKIE, set_cookie))
        # Headers and body in one write: sent apart, the body would wait for the
        # client's delayed acknowledgement of the headers (tens of milliseconds per
        # answer), and the lab's figures would show the simulator, not the program.
        self._headers_buffer.append(b"\r\n" + head)
        self.flush_headers()
        if padding:
            try:
                while padding > 0:
                    n = min(padding, len(FILLER))
                    self.wfile.write(FILLER if n == len(FILLER) else FILLER[:n])
                    padding -= n
                self.wfile.write(tail)
            except OSError:
                # The client stopped reading: that is what a long answer is for.
                self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, sim, tls):
        self.sim = sim
        self.tls = tls
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so a client that stalls
        # or refuses the certificate never holds up the others.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def main(argv=None):
    p = argparse.ArgumentParser(description="vSphere Web Services simulator")
    p.add_argument("--lab", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--page-bytes", type=labctl.parse_size)
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    sim = Simulator(args.lab, args.page_bytes)
    sim.lab.load()  # fail early without a lab
    server = Server(args.port, sim, tls)
    port = server.server_address[1]
    if args.port_file:
        labctl.write_atomic(args.port_file, "%d\n" % port)
    print("vsphere_sim listening on %s://127.0.0.1:%d/sdk" % ("https" if tls else "http", port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
