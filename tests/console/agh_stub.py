# Stand-ins inside the daemon's network namespace: AdGuard Home's control API (every call
# answers 200, so applies do not wait on probes) and a plain HTTP server for test feed lists.
#   agh_stub.py AGH_PORT FEED_PORT FEED_DIR
import functools, http.server, sys, threading

class Control(http.server.BaseHTTPRequestHandler):
    def reply(self):
        n = int(self.headers.get('Content-Length') or 0)
        if n:
            self.rfile.read(n)
        body = b'{"running":true,"protection_enabled":true}' if self.path.startswith('/control/status') else b'{}'
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = reply
    def log_message(self, *a):
        pass

class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a):
        pass

agh = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Control)
feeds = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), functools.partial(Quiet, directory=sys.argv[3]))
threading.Thread(target=feeds.serve_forever, daemon=True).start()
agh.serve_forever()
