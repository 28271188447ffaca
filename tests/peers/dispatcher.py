"""A local stream dispatcher for tests: an HTTP server on 127.0.0.1 that answers every POST
with the text of a reply file and appends each request body, one per line, to a log file.

Run as a separate process (the library's stream request may hold the interpreter lock of the
process that makes it):  python dispatcher.py REPLY_FILE LOG_FILE
It prints its port on the first line of standard output.
"""
import http.server
import sys


def main(reply_file, log_file):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with open(log_file, "ab") as log:
                log.write(body + b"\n")
            with open(reply_file, "rb") as f:
                reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])


class Dispatcher:
    """Runs this script in a subprocess; `url` is its stream address, `reply(text)` sets the
    answer, `requests()` gives the request bodies received so far."""

    def __init__(self, tmp_path):
        import os
        import subprocess
        self._reply = tmp_path / "reply.json"
        self._log = tmp_path / "requests.log"
        self._reply.write_text("{}")
        self._log.write_bytes(b"")
        self._proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), str(self._reply), str(self._log)],
                                      stdout=subprocess.PIPE, text=True)
        port = int(self._proc.stdout.readline())
        self.url = "http://127.0.0.1:%d/xq/stream" % port

    def reply(self, text):
        self._reply.write_text(text)

    def requests(self):
        return [line for line in self._log.read_text().splitlines() if line]

    def close(self):
        self._proc.terminate()
        self._proc.wait()
        self._proc.stdout.close()
