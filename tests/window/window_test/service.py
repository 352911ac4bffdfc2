"""A loopback stand-in of the service's API, and the session the app stores
for it."""

import json
import os
import subprocess

from .environment import start

SERVICE_DOMAIN = "oxlet.dev"
API_HOST = "my." + SERVICE_DOMAIN
PAGE_ORIGIN = "oxlet://localhost"
EMAIL = "тест.пользователь@example.com"


class StandInService:
    """A loopback HTTP proxy that answers CONNECT to the API host itself: it
    terminates TLS with a certificate made for this run and answers the
    service's JSON API with CORS for the page's origin. Everything it sees is
    kept in `requests`; CONNECTs to any other host are refused."""

    def __init__(self, workdir, tokens):
        import http.server
        import socketserver
        import ssl
        import threading

        cert, key = os.path.join(workdir, "api.crt"), os.path.join(workdir, "api.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-keyout", key, "-out", cert, "-subj", "/CN=" + API_HOST,
                        "-addext", "subjectAltName=DNS:" + API_HOST],
                       check=True, capture_output=True, timeout=30)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        self.tokens = tokens  # tunnel token -> resolve answer
        self.requests = []
        self.connects = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_CONNECT(self):
                service.connects.append(self.path)
                if self.path != API_HOST + ":443":
                    self.send_response(403)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self.close_connection = True
                    return
                self.send_response(200, "Connection established")
                self.end_headers()
                self.wfile.flush()
                # From here on the same loop reads the requests inside the tunnel.
                self.connection = tls.wrap_socket(self.connection, server_side=True)
                self.rfile = self.connection.makefile("rb")
                self.wfile = self.connection.makefile("wb", buffering=0)
                self.close_connection = False

            def cors(self):
                self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
                self.send_header("Vary", "Origin")

            def do_OPTIONS(self):
                service.requests.append({"method": "OPTIONS", "path": self.path,
                                         "headers": dict(self.headers)})
                self.send_response(204)
                self.cors()
                self.send_header("Access-Control-Allow-Methods", "POST")
                self.send_header("Access-Control-Allow-Headers", "content-type, authorization")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                service.requests.append({"method": "POST", "path": self.path,
                                         "headers": dict(self.headers),
                                         "body": body.decode("utf-8", "replace")})
                status, answer = 404, {"detail": "нет такого пути"}
                if self.path == "/v1/tokens/revoke-self":
                    status, answer = 200, {}
                if self.path == "/v1/tokens/resolve":
                    token = json.loads(body or b"{}").get("token")
                    if token in service.tokens:
                        status, answer = 200, service.tokens[token]
                    else:
                        status, answer = 401, {"detail": "токен недействителен"}
                data = json.dumps(answer, ensure_ascii=False).encode()
                self.send_response(status)
                self.cors()
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def posts(self, path):
        return [r for r in self.requests if r["method"] == "POST" and r["path"] == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_with_service(env, tokens, saved_token=None, screen="1280x1024x24"):
    """Starts the test build with its network routed to a stand-in service
    and, when `saved_token` is given, a stored session as the app writes it."""
    service = StandInService(env.tmp, tokens)
    env.cleanups.append(service.close)
    env.env["OXLET_TEST_PROXY"] = service.url
    if saved_token is not None:
        write_saved_auth(env, SERVICE_DOMAIN, saved_token)
    start(env, screen=screen)
    return service


def auth_path(env):
    return os.path.join(env.env["XDG_DATA_HOME"], "dev.oxlet.client", "auth.json")


def write_saved_auth(env, domain, token):
    path = auth_path(env)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(json.dumps({"domain": domain, "authtoken": token}, ensure_ascii=False,
                           separators=(",", ":")))


def resolve_answer():
    return {"email": EMAIL, "subdomains": [{"subdomain": "demo"}, {"subdomain": "vtoroy"}],
            "plan_max_tunnels": 3}
