#!/usr/bin/python3
"""The lumoctl program end to end, with a throw-away HOME: on a bare store, and
through a real API host (openapi_host) given with --url, then with that host
stopped. Every --json answer is checked against the Alarm schema of
docs/openapi.yaml, as the API's own answers are.

Usage: lumoctl_e2e.py LUMOCTL OPENAPI_HOST_PROGRAM DOCS_OPENAPI_YAML
Everything runs on 127.0.0.1 and ends by itself: each run has a time limit,
and the host ends when its standard input is closed.
"""

import json
import os
import subprocess
import sys
import tempfile

import jsonschema
import yaml

LUMOCTL, HOST_PROGRAM, DESCRIPTION = sys.argv[1], sys.argv[2], sys.argv[3]
with open(DESCRIPTION, encoding="utf-8") as f:
    DOC = yaml.safe_load(f)
failures = []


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


ALARM = deref(DOC["components"]["schemas"]["Alarm"])
SCHEMAS = {
    "alarm": ALARM,
    "list": {"type": "array", "items": ALARM},
    "next": {
        "type": "object",
        "additionalProperties": False,
        "required": ["alarm", "at"],
        "properties": {
            "alarm": {"oneOf": [ALARM, {"type": "null"}]},
            "at": {"oneOf": [deref(DOC["components"]["schemas"]["TimeText"]),
                             {"type": "null"}]},
        },
    },
}


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")


def lumoctl(home, *args, status=0, stdin=""):
    """One run; its standard output. The status and the JSON are checked by the caller's words."""
    env = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
    r = subprocess.run([LUMOCTL, *args], env=env, input=stdin, capture_output=True, text=True,
                       timeout=60, check=False)
    check(f"lumoctl {' '.join(args)}: status", r.returncode == status,
          f"{r.returncode}, stderr {r.stderr!r}")
    return r.stdout, r.stderr


def json_of(home, schema, *args, status=0):
    out, _ = lumoctl(home, *args, "--json", status=status)
    check(f"lumoctl {' '.join(args)} --json: one line", out.count("\n") == 1, repr(out))
    try:
        value = json.loads(out)
    except json.JSONDecodeError as e:
        failures.append(f"lumoctl {' '.join(args)} --json: {e}: {out!r}")
        return None
    try:
        jsonschema.Draft202012Validator(SCHEMAS[schema]).validate(value)
    except jsonschema.ValidationError as e:
        failures.append(f"lumoctl {' '.join(args)} --json against {schema}: {e.message}")
    return value


def exercise(home, *via):
    """The commands against one target; `via` picks it (nothing: the store)."""
    wake = json_of(home, "alarm", *via, "add", "07:30", "Wake", "-d", "coffee")
    json_of(home, "alarm", *via, "add", "30 7 * * 1-5", "Work")
    json_of(home, "alarm", *via, "add", "TZ=America/New_York 0 9 * * *", "NY", "--off")
    out, err = lumoctl(home, *via, "add", "7:30", "W", status=1)
    check("refused time", err == "lumoctl: Time must be in HH:MM format (00:00-23:59)\n", err)
    out, err = lumoctl(home, *via, "add", "* * * 13 *", "W", status=1)
    check("refused cron", err.startswith("lumoctl: Invalid cron expression: "), err)

    listed = json_of(home, "list", *via, "list")
    check("listed", listed and [a["name"] for a in listed] == ["NY", "Work", "Wake"],
          repr(listed))
    out, _ = lumoctl(home, *via, "list")
    lines = out.splitlines()
    check("table heading", lines and lines[0].split() == ["ID", "STATE", "NEXT", "WHEN", "NAME"],
          out)
    check("table rows", len(lines) == 4, out)

    nxt = json_of(home, "next", *via, "next")
    check("next", nxt and nxt["alarm"] is not None and nxt["at"].endswith(":30:00Z"), repr(nxt))
    out, _ = lumoctl(home, *via, "next")
    check("next text", " (in " in out, out)

    ident = str(wake["id"]) if wake else "1"
    off = json_of(home, "alarm", *via, "off", ident)
    check("off", off and off["enabled"] is False, repr(off))
    on = json_of(home, "alarm", *via, "on", ident)
    check("on", on and on["enabled"] is True, repr(on))
    edited = json_of(home, "alarm", *via, "edit", ident, "--name", "Up")
    check("edit", edited and edited["name"] == "Up" and edited["description"] == "coffee",
          repr(edited))
    out, err = lumoctl(home, *via, "rm", ident, "999", status=1)
    check("rm", out == f"Deleted alarm {ident} 'Up'\n", out)
    check("wrong id", err == "lumoctl: no alarm 999\n", err)
    out, err = lumoctl(home, *via, "ad", status=2)
    check("usage", err.startswith("lumoctl: unknown command 'ad'; did you mean 'add'?\nUsage: "),
          err)
    out, _ = lumoctl(home, *via, "check-cron", "30 7 * * 1-5")
    check("check-cron", out.startswith("OK\n") and len(out.splitlines()) == 6, out)


with tempfile.TemporaryDirectory() as tmp:
    home = os.path.join(tmp, "bare")
    os.mkdir(home)
    exercise(home)
    check("store", os.path.exists(os.path.join(home, ".config/lumo/lumo.db")), "no database")

    host_home = os.path.join(tmp, "client")
    os.mkdir(host_home)
    password = os.path.join(tmp, "password")
    with open(password, "w", encoding="utf-8") as f:
        f.write("pw\n")
    host = subprocess.Popen([HOST_PROGRAM, "pw"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        url = f"http://127.0.0.1:{int(host.stdout.readline())}"
        exercise(host_home, "--url", url, "--password-file", password)
    finally:
        host.stdin.close()
        host.wait(timeout=20)
    check("no local store with --url",
          not os.path.exists(os.path.join(host_home, ".config/lumo/lumo.db")), "made one")
    out, err = lumoctl(host_home, "--url", url, "--password-file", password, "list", status=1)
    check("stopped host", err == f"lumoctl: the host at {url} is unreachable\n", err)
    check("stopped host: stdout", out == "", out)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("lumoctl end to end: ok")
