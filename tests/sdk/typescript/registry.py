"""A one-package npm registry on 127.0.0.1, for tests that npm install the SDK stand-in.

Usage: python3 registry.py PACKAGE_DIR VERSION

Packs PACKAGE_DIR (a directory holding package.json) as a tarball whose package.json carries VERSION, serves its
metadata and the tarball on a free port of 127.0.0.1, and prints the registry address as one line on standard
output once it accepts connections. Any other name is answered with 404, so npm never learns of another package
from here. It runs until its standard input reaches its end or it is killed.
"""

import base64
import hashlib
import http.server
import io
import json
import os
import sys
import tarfile
import threading


def pack(package_dir, version):
    with open(os.path.join(package_dir, "package.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    manifest["version"] = version
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
        def add(name, data, mode=0o644):
            info = tarfile.TarInfo("package/" + name)
            info.size = len(data)
            info.mode = mode
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))

        add("package.json", (json.dumps(manifest, indent=2) + "\n").encode("utf-8"))
        for top, dirs, files in os.walk(package_dir):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(top, name)
                rel = os.path.relpath(path, package_dir).replace(os.sep, "/")
                if rel != "package.json":
                    with open(path, "rb") as f:
                        add(rel, f.read(), 0o755 if rel.startswith("bin/") else 0o644)
    return manifest, buf.getvalue()


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    manifest, tarball = pack(sys.argv[1], sys.argv[2])
    name, version = manifest["name"], manifest["version"]
    tarball_name = "%s-%s.tgz" % (name.split("/")[-1], version)
    integrity = "sha512-" + base64.b64encode(hashlib.sha512(tarball).digest()).decode("ascii")
    shasum = hashlib.sha1(tarball).hexdigest()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send(self, status, body, kind):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def do_GET(self):
            base = "http://%s:%d" % self.server.server_address[:2]
            path = self.path.split("?")[0].replace("%2f", "/").replace("%2F", "/").rstrip("/")
            if path == "/" + name:
                meta = dict(manifest)
                meta["dist"] = {"tarball": "%s/%s/-/%s" % (base, name, tarball_name),
                                "integrity": integrity, "shasum": shasum}
                doc = {"name": name, "dist-tags": {"latest": version}, "versions": {version: meta}}
                self.send(200, json.dumps(doc).encode("utf-8"), "application/json")
            elif path == "/%s/-/%s" % (name, tarball_name):
                self.send(200, tarball, "application/octet-stream")
            else:
                self.send(404, b'{"error":"not found"}', "application/json")

        do_HEAD = do_GET

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("http://127.0.0.1:%d/\n" % server.server_address[1])
    sys.stdout.flush()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
