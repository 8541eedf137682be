#!/usr/bin/env python3
"""The update flow against a loopback HTTPS stand-in of the release host.

Usage: updater_feed_test.py UPDATER_PROBE
Generates minisign keys and a self-signed certificate, signs artifacts at test
time with Debian's minisign, serves a latest.json per case over HTTPS on
127.0.0.1, and runs the probe (the shell's updater) against it with the test's
certificate as the trusted bundle and a temporary install folder. A valid update
(prehashed "ED" and legacy "Ed" signatures) installs; a tampered byte, a wrong
key id, a tampered trusted comment, a downgrade, an http artifact URL and a
404 are refused and leave the installed program unchanged. The feed is unsigned,
so a feed that names a newer version for an old signed release, a release signed
for another machine, or a signed file that is not the program is refused too.
"""
import base64
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading

PROBE = sys.argv[1]
work = tempfile.mkdtemp(prefix="sv-update-")


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def keypair(name):
    pub, sec = os.path.join(work, name + ".pub"), os.path.join(work, name + ".key")
    run("minisign", "-G", "-W", "-p", pub, "-s", sec)
    return pub, sec


def sign(sec, path, comment, legacy=False):
    sig = path + ".minisig"
    args = ["minisign", "-S", "-s", sec, "-m", path, "-x", sig, "-t", comment]
    if legacy:
        args.append("-l")
    run(*args)
    with open(sig, encoding="utf-8") as f:
        return f.read()


# Keys, certificate and the two artifacts.
pub, sec = keypair("release")
_, other_sec = keypair("other")
with open(pub, encoding="utf-8") as f:
    pubkey_config = base64.b64encode(f.read().encode()).decode()
cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
site = os.path.join(work, "site")
os.makedirs(os.path.join(site, "linux", "x86_64"))
# A release is a program of this machine: an ELF executable (here a copy of true(1)).
with open("/bin/true", "rb") as f:
    elf = f.read()
new_program = elf + os.urandom(300_000)
old_program = elf + b"SARVOKETRA 1.0.0"
arm_program = bytearray(new_program)
arm_program[18:20] = (183).to_bytes(2, "little")  # e_machine: aarch64
files = {"sarvoketra-1.2.0": new_program, "sarvoketra-1.0.0": old_program,
         "sarvoketra-1.2.0-aarch64": bytes(arm_program), "sarvoketra-1.2.0.txt": b"Faster start.\n"}
for name, data in files.items():
    with open(os.path.join(site, name), "wb") as f:
        f.write(data)
artifact = os.path.join(site, "sarvoketra-1.2.0")

routes = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = routes.get(self.path)
        if body is None:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = f"https://127.0.0.1:{server.server_address[1]}"


def feed(version, signature_text, url=None):
    return json.dumps({
        "version": version, "notes": "Faster start.", "pub_date": "2026-12-01T00:00:00Z",
        "platforms": {"linux-x86_64": {"signature": base64.b64encode(signature_text.encode()).decode(),
                                       "url": url or base + "/sarvoketra-1.2.0"}},
    }).encode()


# The release steps' trusted comment: it names the version, the target and the file.
claim = lambda name, version="1.2.0", target="linux-x86_64": f"timestamp:1 file:{name} version:{version} target:{target}"
good = sign(sec, artifact, claim("sarvoketra-1.2.0"))
legacy = sign(sec, artifact, claim("sarvoketra-1.2.0"), legacy=True)
wrong_key = sign(other_sec, artifact, claim("sarvoketra-1.2.0"))
old_release = sign(sec, os.path.join(site, "sarvoketra-1.0.0"), claim("sarvoketra-1.0.0", "1.0.0"))
arm_release = sign(sec, os.path.join(site, "sarvoketra-1.2.0-aarch64"),
                   claim("sarvoketra-1.2.0-aarch64", target="linux-aarch64"))
notes_release = sign(sec, os.path.join(site, "sarvoketra-1.2.0.txt"), claim("sarvoketra-1.2.0.txt"))
lines = good.split("\n")
tampered_comment = "\n".join([lines[0], lines[1], lines[2].replace("timestamp:1", "timestamp:9"), *lines[3:]])
tampered_program = bytearray(new_program)
tampered_program[1000] ^= 1

OLD = elf + b"SARVOKETRA 1.0.1"
cases = [
    # name, feed body (None: 404), artifact bytes, expectation
    ("valid prehashed update installs", feed("1.2.0", good), new_program, "installed"),
    ("valid legacy signature installs", feed("1.2.0", legacy), new_program, "installed"),
    ("a tampered byte is refused", feed("1.2.0", good), bytes(tampered_program), "signature does not verify"),
    ("a wrong key id is refused", feed("1.2.0", wrong_key), new_program, "is not the update key"),
    ("a tampered trusted comment is refused", feed("1.2.0", tampered_comment), new_program, "trusted comment"),
    ("a downgrade is not offered", feed("1.0.0", good), new_program, "no update"),
    ("the running version is not offered", feed("1.0.1", good), new_program, "no update"),
    ("an http artifact is refused", feed("1.2.0", good, url="http://127.0.0.1:1/x"), new_program, "non-https"),
    ("a missing feed is a server error", None, new_program, "HTTP 404"),
    ("a newer version naming an old signed release is refused", feed("9.9.9", old_release, url=base + "/sarvoketra-1.0.0"),
     new_program, "signed release is 1.0.0"),
    ("a release signed for another target is refused",
     feed("1.2.0", arm_release, url=base + "/sarvoketra-1.2.0-aarch64"), new_program, "is for linux-aarch64"),
    ("a signed file that is not a program is refused",
     feed("1.2.0", notes_release, url=base + "/sarvoketra-1.2.0.txt"), new_program, "not a program"),
    ("a signed release served under another name is refused",
     feed("1.2.0", good, url=base + "/program"), new_program, "is the file sarvoketra-1.2.0, not program"),
]

failures = 0
for name, body, program, want in cases:
    install_dir = tempfile.mkdtemp(prefix="install-", dir=work)
    installed = os.path.join(install_dir, "sarvoketra")
    with open(installed, "wb") as f:
        f.write(OLD)
    os.chmod(installed, 0o755)
    routes.clear()
    if body is not None:
        routes["/linux/x86_64/latest.json"] = body
    routes.update({"/" + name: data for name, data in files.items()})
    routes["/sarvoketra-1.2.0"] = routes["/program"] = program
    env = dict(os.environ, SARVOKETRA_UPDATE_ENDPOINT=base + "/{{target}}/{{arch}}/latest.json",
               SARVOKETRA_UPDATE_PUBKEY=pubkey_config, SARVOKETRA_UPDATE_CA_FILE=cert,
               SARVOKETRA_UPDATE_INSTALL_PATH=installed)
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads, exist_ok=True)
    out = subprocess.run([PROBE, downloads], env=env, capture_output=True, text=True, timeout=60)
    results = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    merged = {k: v for r in results for k, v in r.items()}
    with open(installed, "rb") as f:
        now = f.read()
    leftovers = os.listdir(downloads) + [n for n in os.listdir(install_dir) if n != "sarvoketra"]
    if want == "installed":
        ok = (merged.get("installed") is True and now == new_program and os.stat(installed).st_mode & 0o777 == 0o755
              and merged["progress"]["received"] == len(new_program) and merged["progress"]["length"] == len(new_program)
              and merged["progress"]["finished"])
    elif want == "no update":
        ok = merged.get("check", "x") is None and now == OLD
    else:
        text = merged.get("install_error") or merged.get("check_error") or ""
        ok = want in text and now == OLD
    ok = ok and not leftovers
    print(f"{'PASS' if ok else 'FAIL'}: {name} ({merged}{' leftovers ' + str(leftovers) if leftovers else ''}"
          f"{' stderr ' + out.stderr[-300:] if not ok else ''})")
    failures += 0 if ok else 1

server.shutdown()
print(f"updater: {len(cases) - failures} passed, {failures} failed")
if not failures:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
