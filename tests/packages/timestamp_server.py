"""A local RFC 3161 timestamp server for the signing test, answering each
request with `openssl ts -reply`.

    python3 timestamp_server.py PORT_FILE SIGNER_CERT SIGNER_KEY CONFIG

It listens on 127.0.0.1 on a port of the system's choosing, writes the port
to PORT_FILE, and serves until it is terminated.
"""
import http.server
import subprocess
import sys
import tempfile
import os

port_file, signer_cert, signer_key, config = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            query_path = os.path.join(work, "query.tsq")
            reply_path = os.path.join(work, "reply.tsr")
            with open(query_path, "wb") as f:
                f.write(query)
            result = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", query_path,
                 "-signer", signer_cert, "-inkey", signer_key, "-out", reply_path],
                capture_output=True)
            if result.returncode != 0:
                self.send_error(500, result.stderr.decode(errors="replace")[:200])
                return
            with open(reply_path, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, format, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".partial", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".partial", port_file)
server.serve_forever()
