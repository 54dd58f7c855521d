# A stand-in inside the daemon's network namespace for AdGuard Home's control API (every
# call answers 200, so applies do not wait on probes).
#   agh_stub.py AGH_PORT
import http.server, sys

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

agh = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Control)
agh.serve_forever()
