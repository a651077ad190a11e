#!/usr/bin/python3
"""Sends every route and every error case to a real API host and checks each
answer against docs/openapi.yaml: the status must be described for that path
and method, the body must match the described media type and schema, and the
described headers must be there with the described values.

Usage: openapi_check.py OPENAPI_HOST_PROGRAM DOCS_OPENAPI_YAML
Everything runs on 127.0.0.1 and ends by itself: each exchange has a time
limit, and each host ends when its standard input is closed.
"""

import json
import re
import socket
import subprocess
import sys

import jsonschema
import yaml

HOST_PROGRAM, DESCRIPTION = sys.argv[1], sys.argv[2]
with open(DESCRIPTION, encoding="utf-8") as f:
    DOC = yaml.safe_load(f)

failures = []
checked = 0
seen = set()  # (method, path template) sent


def deref(node):
    """The node with every local $ref replaced by what it names."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = DOC
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return deref(target)
        return {k: deref(v) for k, v in node.items()}
    if isinstance(node, list):
        return [deref(v) for v in node]
    return node


def validate(value, schema, what):
    try:
        jsonschema.Draft202012Validator(deref(schema)).validate(value)
    except jsonschema.ValidationError as e:
        failures.append(f"{what}: {e.message}")


class Host:
    """One openapi_host process, ended when the block ends."""

    def __init__(self, *args):
        self.args = args

    def __enter__(self):
        self.proc = subprocess.Popen([HOST_PROGRAM, *self.args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def exchange(port, method, path, body=None, headers=None, raw=None):
    """One request on its own connection; (status, headers, body). `raw`, when
    given, is sent in place of the request made of the rest."""
    head = {"Host": "127.0.0.1", "Connection": "close"}
    head.update(headers or {})
    data = b"" if body is None else body.encode("utf-8")
    if body is not None:
        head.setdefault("Content-Length", str(len(data)))
    request = f"{method} {path} HTTP/1.1\r\n"
    request += "".join(f"{k}: {v}\r\n" for k, v in head.items()) + "\r\n"
    # A refused large body is answered before it has all been sent, and the server
    # reads the rest only for a while: on a busy machine the connection may be reset
    # under the answer. Such an exchange is tried again, a few times.
    for attempt in range(3):
        answer = b""
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            try:
                s.sendall(raw if raw is not None else request.encode("utf-8") + data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                answer += chunk
        if answer.startswith(b"HTTP/"):
            break
    raw_head, _, raw_body = answer.partition(b"\r\n\r\n")
    lines = raw_head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    return status, fields, raw_body.decode("utf-8")


def operation(method, path):
    for template, item in DOC["paths"].items():
        pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
        if re.match(pattern, path.split("?")[0]):
            return item.get(method.lower()), template
    return None, None


def check(port, method, path, expect, body=None, headers=None, raw=None):
    """Sends the request, checks the status it was sent for, then the answer
    against the description."""
    global checked
    checked += 1
    status, fields, text = exchange(port, method, path, body, headers, raw)
    what = f"{method} {path} -> {status}"
    if status != expect:
        failures.append(f"{what}: expected {expect} ({text.strip()})")
    op, template = operation(method, path)
    seen.add((method.lower(), template))
    if template is None and method == "OPTIONS":
        # The preflight is answered on any path, as the description says.
        response = deref(DOC["paths"]["/api/alarms"]["options"]["responses"]).get(str(status), {})
    elif template is None:
        # Outside every route: the router's plain-text 404.
        response = deref(DOC["components"]["responses"]["NotFound"])
    elif op is None:
        failures.append(f"{what}: {method} is not described for {template}")
        return
    else:
        responses = deref(op["responses"])
        if str(status) not in responses:
            failures.append(f"{what}: status not described for {method} {template}")
            return
        response = responses[str(status)]
    content = response.get("content")
    if content is None:
        if text or "content-type" in fields:
            failures.append(f"{what}: described without a body, got {fields.get('content-type')}")
    else:
        media = fields.get("content-type", "").split(";")[0]
        if media not in content:
            failures.append(f"{what}: media type {media!r} not described")
        else:
            schema = content[media]["schema"]
            if media == "application/json":
                if not text.endswith("\n"):
                    failures.append(f"{what}: JSON without its newline")
                try:
                    validate(json.loads(text), schema, what)
                except json.JSONDecodeError as e:
                    failures.append(f"{what}: not JSON: {e}")
            else:
                validate(text, schema, what)
    for name, header in response.get("headers", {}).items():
        header = deref(header)
        value = fields.get(name.lower())
        if value is None:
            if header.get("required"):
                failures.append(f"{what}: header {name} missing")
            continue
        validate(value, header["schema"], f"{what}: header {name}")
    return status, text


def main():
    alarm = '{"name":"Standup","time":"09:00","trigger":"once"}'
    with Host() as h:
        p = h.port
        check(p, "GET", "/api/alarms", 200)
        _, created = check(p, "POST", "/api/alarms", 201, alarm)
        ident = json.loads(created)["id"]
        check(p, "POST", "/api/alarms", 201, '{"name":"Cron <&>","trigger":"30 7 * * 1-5",'
              '"description":"d","sound_path":"/x.wav","enabled":false}')
        check(p, "GET", "/api/alarms", 200)
        check(p, "GET", f"/api/alarms/{ident}", 200)
        check(p, "PUT", f"/api/alarms/{ident}", 200, '{"name":"Later","enabled":false}')
        check(p, "PATCH", f"/api/alarms/{ident}/toggle", 200)
        for path in ("/api/alarms", f"/api/alarms/{ident}", f"/api/alarms/{ident}/toggle", "/x"):
            check(p, "OPTIONS", path, 204)
        # Errors of the routes.
        check(p, "GET", "/api/alarms/abc", 400)
        check(p, "GET", "/api/alarms/999", 404)
        check(p, "PUT", "/api/alarms/abc", 400, "{}")
        check(p, "PUT", "/api/alarms/999", 404, "{}")
        check(p, "PUT", f"/api/alarms/{ident}", 400, "{")
        check(p, "PUT", f"/api/alarms/{ident}", 400, '{"time":"' + "9" * 65 + '"}')
        check(p, "DELETE", "/api/alarms/abc", 400)
        check(p, "PATCH", "/api/alarms/abc/toggle", 400)
        check(p, "PATCH", "/api/alarms/999/toggle", 404)
        check(p, "POST", "/api/alarms", 400, "")
        check(p, "POST", "/api/alarms", 400, '{"name":5}')
        check(p, "POST", "/api/alarms", 400, '{"trigger":"once"}')
        check(p, "POST", "/api/alarms", 400, '{"name":"n"}')
        check(p, "POST", "/api/alarms", 400, '{"name":"' + "n" * 201 + '","trigger":"once"}')
        check(p, "POST", "/api/alarms", 413, " " * (1 << 20) + "{}")
        check(p, "PUT", f"/api/alarms/{ident}", 413, " " * (1 << 20) + "{}")
        # The router's own answers.
        check(p, "GET", "/nowhere", 404)
        check(p, "GET", "/api/alarms%2F1", 404)
        for method, path in (("PUT", "/api/alarms"), ("PATCH", "/api/alarms"),
                             ("DELETE", "/api/alarms"), ("POST", f"/api/alarms/{ident}"),
                             ("PATCH", f"/api/alarms/{ident}"), ("GET", f"/api/alarms/{ident}/toggle")):
            check(p, method, path, 405)
        # Without a password: other sites and rebinding names are refused.
        check(p, "GET", "/api/alarms", 403, headers={"Origin": "https://evil.example"})
        check(p, "POST", "/api/alarms", 403, alarm, headers={"Origin": "null"})
        check(p, "OPTIONS", "/api/alarms", 403, headers={"Origin": "http://evil.example"})
        check(p, "DELETE", f"/api/alarms/{ident}", 403, headers={"Host": "evil.example:9119"})
        check(p, "GET", "/api/alarms", 200, headers={"Origin": "http://localhost:3000"})
        # Framing that leaves doubt, refused by the transport.
        get = "GET /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        post = "POST /api/alarms HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        for raw in (post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
                    post + "Content-Length: 2, 2\r\n\r\n{}",
                    get + "X-A: b\r\n c\r\n\r\n",
                    get + "Origin: http://localhost\r\nOrigin: http://localhost\r\n\r\n",
                    "GET /api/alarms HTTP/1.1\nHost: 127.0.0.1\n\n"):
            method = raw.split(" ")[0]
            check(p, method, "/api/alarms", 400, raw=raw.encode("utf-8"))
        check(p, "DELETE", f"/api/alarms/{ident}", 400,
              raw=f"DELETE /api/alarms/{ident} HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n".encode())
        # One address holds its share of connections; the next is told so.
        held = [socket.create_connection(("127.0.0.1", p), timeout=10) for _ in range(256)]
        try:
            check(p, "GET", "/api/alarms", 503)
        finally:
            for s in held:
                s.close()
        check(p, "DELETE", f"/api/alarms/{ident}", 204)
        check(p, "DELETE", f"/api/alarms/{ident}", 404)

    with Host("secret") as h:
        p = h.port
        auth = {"Authorization": "Bearer secret"}
        check(p, "GET", "/api/alarms", 401)
        check(p, "GET", "/api/alarms", 401, headers={"Authorization": "Bearer wrong"})
        check(p, "POST", "/api/alarms", 401, alarm)
        check(p, "OPTIONS", "/api/alarms", 204)
        check(p, "GET", "/api/alarms", 200, headers=auth)
        # With a password the Origin is not looked at.
        check(p, "GET", "/api/alarms", 200, headers={**auth, "Origin": "https://elsewhere.example"})

    with Host("", "broken") as h:
        p = h.port
        check(p, "GET", "/api/alarms", 500)
        check(p, "POST", "/api/alarms", 500, alarm)
        check(p, "PUT", "/api/alarms/1", 500, "{}")
        check(p, "PATCH", "/api/alarms/1/toggle", 500)
        check(p, "DELETE", "/api/alarms/1", 500)

    for mode in ("busy", "damaged"):
        with Host("", mode) as h:
            p = h.port
            if mode == "busy":
                check(p, "GET", "/api/alarms", 503)
            check(p, "POST", "/api/alarms", 503, alarm)
            check(p, "PUT", "/api/alarms/1", 503, "{}")
            check(p, "PATCH", "/api/alarms/1/toggle", 503)
            check(p, "DELETE", "/api/alarms/1", 503)

    with Host("", "unreadable") as h:
        p = h.port
        check(p, "GET", "/api/alarms/7", 500)
        check(p, "PUT", "/api/alarms/7", 500, "{}")
        check(p, "PATCH", "/api/alarms/7/toggle", 500)
        check(p, "DELETE", "/api/alarms/7", 500)

    # Every operation the description has was sent at least once.
    for template, item in DOC["paths"].items():
        for method in item:
            if method != "parameters" and (method, template) not in seen:
                failures.append(f"{method.upper()} {template} is described but never sent")

    for f in failures:
        print("FAIL", f)
    print(f"{checked} answers checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
