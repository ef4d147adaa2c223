#!/usr/bin/env python3
"""Local provisioning driver: starts (or finds) one organisation's supervisor on this machine.

The service runs it as `python3 ops/provision-org.py` with one JSON request on standard input
(assets, binaries, image, import_host, limits, org_id, prefix, proof_controller, storage,
token) and reads one JSON line per step from standard output: every line has a "step"; a
failure carries a "reason" (the error code the service records) and ends with exit status 1;
success names the "container" and the supervisor's "address" and ends with exit status 0.

Local meaning of the settings:
  image     the supervisor program (build/platform/supervisor/vops-supervisor)
  binaries  the Deno binary, or a folder holding one named "deno"
  assets    this runtime assets folder (the supervisor reads deno/bootstrap.ts from it)
  storage   an absolute folder for the supervisors' state, or "default" for one under the
            system's temporary folder
  import_host, limits.wall_clock_ms   handed to the supervisor

The supervisor is started detached (a session of its own, standard streams not inherited, an
environment of its settings only) and outlives the driver and the service: a service restart
finds it through the state file <storage>/<org_id>/supervisor.json and reuses it when it is
alive, answers /health for the organisation with the request's token and was started with the
settings this request asks for (service address, import host, image, Deno, assets, run-time
limit, private ports, tuning); otherwise it is stopped and a new one started. The state file
holds the SHA-256 digest of the token, never the token.

Loopback ports vop code must not reach: those of AUTH_VALIDATE_URL, VOPS_FILE_URL and
DATABASE_URL when they name a loopback host, and those listed in VOPS_RUNTIME_PRIVATE_PORTS
(comma-separated; the service withholds DATABASE_URL from the driver, so its runner lists the
database's port there). The supervisor adds its own port.

  provision-org.py --revive STORAGE [ORG_ID]
      brings the recorded supervisors (or the one of ORG_ID) in line with this run (its
      environment), each on its recorded port: starts those that no longer run and replaces
      those started with other settings. `make run` does it for all at start-up (after a
      reboot, or on another PORT), the service for one organisation whose supervisor stopped
      answering while it runs. Exit status 0 when every one named runs afterwards.
"""
import fcntl
import hashlib
import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
TOKEN = re.compile(r"^[0-9a-f]{64}$")
START_SECONDS = 30
HEALTH_SECONDS = 10
# Settings of the service's environment that tune the supervisor, passed on when set.
PASSED_ON = ("VOPS_SUPERVISOR_IDLE_SECONDS", "VOPS_SUPERVISOR_MAX_PROCESSES",
             "VOPS_SUPERVISOR_THREADS", "VOPS_SUPERVISOR_START_TIMEOUT_MS", "SPDLOG_LEVEL",
             "VOPS_SUPERVISOR_EXIT_WITH_PID", "VOPS_SUPERVISOR_VOP_USER",
             "VOPS_SUPERVISOR_VISIT_TIMEOUT_MS")
# What a running supervisor must have been started with to be reused for a request.
SETTINGS = ("image", "deno", "assets", "import_host", "service_url", "wall_clock_ms",
            "private_ports", "tuning")
LOOPBACK = ("127.0.0.1", "localhost", "::1", "0.0.0.0", "::")


class Failure(Exception):
    def __init__(self, step, reason):
        super().__init__(reason)
        self.step = step
        self.reason = reason


def report(step, **members):
    sys.stdout.write(json.dumps({"step": step, **members}, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def storage_root(storage):
    if os.path.isabs(storage):
        return storage
    return os.path.join(tempfile.gettempdir(), f"brevant-vops-runtime-{os.getuid()}")


def health(address, token, org_id):
    """True when the supervisor at address answers /health for org_id with this token."""
    request = urllib.request.Request(address + "/health",
                                     headers={"authorization": "Bearer " + token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=2) as reply:
            body = json.loads(reply.read())
    except (OSError, ValueError, urllib.error.URLError):
        return False
    return isinstance(body, dict) and body.get("ok") is True and body.get("org_id") == org_id


def alive(pid, image):
    """True when pid runs the supervisor program (a reused pid runs something else)."""
    if not running(pid):
        return False
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            program = f.read().split(b"\0")[0].decode()
    except (OSError, UnicodeDecodeError):
        return False
    return os.path.realpath(program) == os.path.realpath(image)


def running(pid):
    """True while pid has not ended (a supervisor is nobody's child: an ended one may wait,
    unreaped, as a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:][:1] not in ("Z", "X", "")


def stop(pid):
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            time.sleep(0.05)
            if not running(pid):
                return
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def read_state(path):
    try:
        with open(path) as f:
            state = json.load(f)
        return state if isinstance(state, dict) else None
    except (OSError, ValueError):
        return None


def write_state(path, state):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(state, f, indent=2, sort_keys=True)
    os.replace(tmp, path)


def start(state, org_dir):
    """Starts the supervisor described by state; returns its pid and port."""
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": org_dir,
        "VOPS_SUPERVISOR_ORG_ID": state["org_id"],
        "VOPS_SUPERVISOR_TOKEN_SHA256": state["token_sha256"],
        "VOPS_SUPERVISOR_STATE": os.path.join(org_dir, "state"),
        "VOPS_SUPERVISOR_DENO": state["deno"],
        "VOPS_SUPERVISOR_ASSETS": state["assets"],
        "VOPS_SUPERVISOR_IMPORT_HOST": state["import_host"],
        "VOPS_SUPERVISOR_SERVICE_URL": state["service_url"],
        "VOPS_SUPERVISOR_WALL_CLOCK_MS": str(state["wall_clock_ms"]),
        "VOPS_SUPERVISOR_PORT": str(state.get("port", 0)),
        "VOPS_SUPERVISOR_PRIVATE_PORTS": ",".join(str(p) for p in state.get("private_ports", [])),
    }
    env.update(state.get("tuning", {}))
    log = open(os.path.join(org_dir, "supervisor.log"), "ab")
    try:
        child = subprocess.Popen([state["image"]], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=log, env=env, cwd=org_dir,
                                 start_new_session=True, close_fds=True)
    except OSError:
        raise Failure("supervisor-start", "SUPERVISOR_START_FAILED")
    finally:
        log.close()
    line = b""
    deadline = time.monotonic() + START_SECONDS
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([child.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(child.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
    child.stdout.close()
    match = re.match(rb"^listening (\d+)\n", line)
    if not match:
        stop(child.pid)
        child.wait()
        raise Failure("supervisor-start", "SUPERVISOR_START_FAILED")
    # The supervisor now belongs to no one: it is reaped by init once it ends, not by us.
    return child.pid, int(match.group(1))


def wait_healthy(address, token, org_id):
    deadline = time.monotonic() + HEALTH_SECONDS
    while time.monotonic() < deadline:
        if health(address, token, org_id):
            return True
        time.sleep(0.05)
    return False


def service_url():
    url = os.environ.get("VOPS_RUNTIME_SERVICE_URL", "").rstrip("/")
    if url:
        return url
    port = os.environ.get("PORT", "")
    # PORT=0 lets the system choose the service's port, which the driver cannot know.
    return f"http://localhost:{port}" if port.isdigit() and int(port) > 0 else ""


def private_ports():
    """The installation's loopback ports, sorted, that vop code must not reach."""
    ports = set()
    for name in ("AUTH_VALIDATE_URL", "VOPS_FILE_URL", "DATABASE_URL"):
        try:
            url = urllib.parse.urlsplit(os.environ.get(name, ""))
            if url.hostname in LOOPBACK:
                ports.add(url.port or {"http": 80, "https": 443, "postgres": 5432,
                                       "postgresql": 5432}.get(url.scheme, 0))
        except ValueError:
            pass
    for item in os.environ.get("VOPS_RUNTIME_PRIVATE_PORTS", "").split(","):
        if item.strip().isdigit():
            ports.add(int(item))
    # The service's own port stays reachable: vop code imports the standard module and calls its
    # store there.
    service = urllib.parse.urlsplit(service_url())
    try:
        ports.discard(service.port)
    except ValueError:
        pass
    return sorted(p for p in ports if 0 < p < 65536)


def deno_path(binaries):
    """The Deno binary the binaries setting names (the binary, or a folder holding one)."""
    if os.path.isdir(binaries):
        binaries = os.path.join(binaries, "deno")
    return os.path.realpath(binaries)


def tuning():
    return {k: os.environ[k] for k in PASSED_ON if k in os.environ}


def this_run(recorded):
    """The settings a recorded supervisor is to have under the environment of this run (the
    service's, as make run exports it); what the environment does not name stays as recorded
    (the run-time limit comes with a provisioning request only)."""
    wanted = dict(recorded)
    env = os.environ
    if env.get("VOPS_RUNTIME_IMAGE"):
        wanted["image"] = os.path.realpath(env["VOPS_RUNTIME_IMAGE"])
    if env.get("VOPS_RUNTIME_BINARIES"):
        wanted["deno"] = deno_path(env["VOPS_RUNTIME_BINARIES"])
    if env.get("VOPS_RUNTIME_ASSETS"):
        wanted["assets"] = os.path.realpath(env["VOPS_RUNTIME_ASSETS"])
    if "VOPS_IMPORT_HOST" in env:
        wanted["import_host"] = env["VOPS_IMPORT_HOST"]
    if service_url():
        wanted["service_url"] = service_url()
    wanted["tuning"] = tuning()
    wanted["private_ports"] = private_ports()
    return wanted


def read_request():
    try:
        request = json.loads(sys.stdin.read())
    except ValueError:
        raise Failure("request", "DRIVER_REQUEST_INVALID")
    if not isinstance(request, dict):
        raise Failure("request", "DRIVER_REQUEST_INVALID")
    org_id = request.get("org_id")
    token = request.get("token")
    texts = ("assets", "binaries", "image", "import_host", "prefix", "storage")
    limits = request.get("limits")
    if (not isinstance(org_id, str) or not UUID.match(org_id) or not isinstance(token, str)
            or not TOKEN.match(token) or not all(isinstance(request.get(k), str) for k in texts)
            or not isinstance(limits, dict) or not isinstance(limits.get("wall_clock_ms"), int)):
        raise Failure("request", "DRIVER_REQUEST_INVALID")
    return request


def provision():
    request = read_request()
    org_id, token = request["org_id"], request["token"]
    report("request-read")

    image = os.path.realpath(request["image"])
    if not (os.path.isfile(image) and os.access(image, os.X_OK)):
        raise Failure("binaries", "SUPERVISOR_BINARY_MISSING")
    deno = deno_path(request["binaries"])
    if not (os.path.isfile(deno) and os.access(deno, os.X_OK)):
        raise Failure("binaries", "DENO_BINARY_MISSING")
    assets = os.path.realpath(request["assets"])
    if not os.path.isfile(os.path.join(assets, "deno", "bootstrap.ts")):
        raise Failure("binaries", "RUNTIME_ASSETS_MISSING")

    root = storage_root(request["storage"])
    org_dir = os.path.join(root, org_id)
    try:
        os.makedirs(org_dir, mode=0o700, exist_ok=True)
        lock = open(os.path.join(org_dir, "lock"), "w")
    except OSError:
        raise Failure("storage", "RUNTIME_STORAGE_UNAVAILABLE")
    # One driver per organisation at a time on this machine.
    fcntl.flock(lock, fcntl.LOCK_EX)
    report("storage-ready")

    container = request["prefix"] + org_id
    state_path = os.path.join(org_dir, "supervisor.json")
    digest = hashlib.sha256(token.encode()).hexdigest()
    state = {
        "org_id": org_id,
        "token_sha256": digest,
        "image": image,
        "deno": deno,
        "assets": assets,
        "import_host": request["import_host"],
        "service_url": service_url(),
        "wall_clock_ms": request["limits"]["wall_clock_ms"],
        "tuning": tuning(),
        "private_ports": private_ports(),
        "container": container,
        "port": 0,
    }
    previous = read_state(state_path)
    if previous and isinstance(previous.get("pid"), int) and alive(previous["pid"], previous.get("image", "")):
        address = previous.get("address", "")
        same = all(previous.get(k) == state[k] for k in SETTINGS)
        if same and previous.get("token_sha256") == digest and health(address, token, org_id):
            report("supervisor-reused", container=container, address=address)
            return
        # Running, but for another token (the supervisor key changed) or with other settings (a
        # service on another port, a new build): its vops would call the wrong service.
        report("supervisor-replaced", container=container)
        stop(previous["pid"])
    report("supervisor-starting", container=container)
    pid, port = start(state, org_dir)
    state.update(pid=pid, port=port, address=f"http://127.0.0.1:{port}")
    write_state(state_path, state)
    if not wait_healthy(state["address"], token, org_id):
        stop(pid)
        raise Failure("supervisor-health", "SUPERVISOR_UNHEALTHY")
    report("supervisor-started", container=container, address=state["address"])


def revive(storage, only=None):
    """Brings every recorded supervisor (or only's) in line with this run, each on its recorded
    port (the address the service keeps): one that no longer runs (after a reboot, or killed)
    is started again, one that runs with other settings (make run on another PORT, a new build)
    is replaced, one that runs as this run wants it is left alone."""
    root = storage_root(storage)
    status = 0
    if only is not None and not UUID.match(only):
        print(f"{only} is not an organisation id", file=sys.stderr)
        return 2
    names = [only] if only is not None else (sorted(os.listdir(root)) if os.path.isdir(root) else [])
    for org_id in names:
        org_dir = os.path.join(root, org_id)
        state = read_state(os.path.join(org_dir, "supervisor.json"))
        if not UUID.match(org_id) or not state or not state.get("port"):
            if only is not None:
                print(f"no supervisor of {org_id} is recorded", file=sys.stderr)
                status = 1
            continue
        with open(os.path.join(org_dir, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            # Another driver may have started it meanwhile: its record is the one that counts.
            state = read_state(os.path.join(org_dir, "supervisor.json")) or state
            wanted = this_run(state)
            replaced = False
            if isinstance(state.get("pid"), int) and alive(state["pid"], state.get("image", "")):
                if all(state.get(k) == wanted.get(k) for k in SETTINGS):
                    continue
                stop(state["pid"])
                replaced = True
            try:
                pid, port = start(wanted, org_dir)
            except Failure:
                print(f"supervisor of {org_id} could not start on port {state['port']}",
                      file=sys.stderr)
                status = 1
                continue
            wanted["pid"] = pid
            write_state(os.path.join(org_dir, "supervisor.json"), wanted)
            why = "with this run's settings" if replaced else "again"
            print(f"supervisor of {org_id} started {why} on port {port}", file=sys.stderr)
    return status


def main():
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--revive":
        sys.exit(revive(*sys.argv[2:]))
    try:
        provision()
    except Failure as failure:
        report(failure.step, reason=failure.reason)
        sys.exit(1)


if __name__ == "__main__":
    main()
