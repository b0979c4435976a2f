// Loopback servers the git tests start: a smart-HTTP git server and a proxy that logs what it is sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace orvik::e2e {

// A smart-HTTP git server on 127.0.0.1 that asks for one user and password
// (Basic) and hands each request to `git http-backend`; it stops by itself.
// Arguments: the port file, the folder of repositories, "user:password".
inline constexpr const char* kGitHttpServer = R"PY(
import base64, http.server, os, signal, subprocess, sys
signal.alarm(120)
port_file, root, expected = sys.argv[1], sys.argv[2], sys.argv[3]
want = "Basic " + base64.b64encode(expected.encode()).decode()
class Handler(http.server.BaseHTTPRequestHandler):
    def serve(self):
        if self.headers.get("Authorization") != want:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        env = dict(os.environ, GIT_PROJECT_ROOT=root, GIT_HTTP_EXPORT_ALL="1", PATH_INFO=path,
                   QUERY_STRING=query, REQUEST_METHOD=self.command, REMOTE_USER="me", REMOTE_ADDR="127.0.0.1",
                   CONTENT_TYPE=self.headers.get("Content-Type", ""), CONTENT_LENGTH=str(length),
                   HTTP_CONTENT_ENCODING=self.headers.get("Content-Encoding", ""))
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        head, _, rest = out.partition(b"\r\n\r\n")
        status, headers = 200, []
        for line in head.decode().split("\r\n"):
            key, _, value = line.partition(":")
            if key.lower() == "status":
                status = int(value.split()[0])
            elif key:
                headers.append((key, value.strip()))
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)
    do_GET = do_POST = serve
    def log_message(self, *args):
        pass
)PY";

// A proxy on 127.0.0.1 that writes each request's line and Authorization header to a
// log and answers 401 asking for Basic credentials (502 once it has them); it stops by itself.
// Arguments: the port file, the log.
inline constexpr const char* kLoggingProxy = R"PY(
import http.server, os, signal, sys
signal.alarm(120)
port_file, log = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def serve(self):
        auth = self.headers.get("Authorization") or self.headers.get("Proxy-Authorization")
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, auth or "-"))
        self.send_response(502 if auth else 401)
        if not auth:
            self.send_header("WWW-Authenticate", 'Basic realm="p"')
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_CONNECT = serve
    def log_message(self, *args):
        pass
)PY";

// What every script above ends with: its `Handler` served on a free port of 127.0.0.1,
// the port written to the port file once it listens.
inline constexpr const char* kServeHandler = R"PY(
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)PY";

struct ScriptServer {
    platform::ChildProcess process;
    std::string port;
};

// Starts `script` (python3, a `Handler` class) in `dir` as `name`, with its port file first and then `args`;
// nullopt when it did not start or name its port.
inline std::optional<ScriptServer> start_script_server(const test::TempDir& dir, const std::string& name,
                                                       const char* script, const std::vector<std::string>& args) {
    const auto path = dir.write(name + ".py", std::string(script) + kServeHandler);
    const auto port_file = dir.path() / (name + ".port");
    std::vector<std::string> argv{"python3", path.string(), port_file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = platform::ChildProcess::try_spawn(
        {.argv = argv, .stdout_mode = platform::Stdio::Null, .stderr_mode = platform::Stdio::Null});
    if (!process) return std::nullopt;
    // A python start on a loaded machine: long enough never to be the reason a test fails.
    for (int i = 0; i < 2400 && !std::filesystem::exists(port_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(port_file)) return std::nullopt;
    return ScriptServer{std::move(*process), test::read_file(port_file)};
}

}  // namespace orvik::e2e
