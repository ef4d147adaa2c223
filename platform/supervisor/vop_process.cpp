#include "vop_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "confinement.h"
#include "db/one_strand.h"
#include "json/strict.h"
#include "log/log.h"
#include "log_target.h"
#include "vop_area.h"

namespace brevant_vops::supervisor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A console line of the vop arrives as one JSON line; beyond this the process is stopped
// rather than letting its output pipe block it.
constexpr std::size_t max_output_line = 64 * 1024 * 1024;
constexpr std::size_t max_idle_connections = 256;
constexpr std::size_t max_reply_body = 16 * 1024 * 1024;

std::string random_key() { return model::Uuid::v4().str() + model::Uuid::v4().str(); }

}  // namespace

VopProcess::VopProcess(asio::any_io_executor executor, const Stage& stage, std::string identity_,
                       std::shared_ptr<LogBook> logs)
    : vop_id(stage.vop_id),
      version_id(stage.version_id),
      identity(std::move(identity_)),
      executor_(executor),
      logs_(std::move(logs)),
      key_(random_key()),
      process_run_(model::Uuid::v4()),
      out_(executor),
      err_(executor),
      pidfd_(executor),
      ready_signal_(executor, 0) {
  last_used = Clock::now().time_since_epoch().count();
}

VopProcess::~VopProcess() {
  if (pid_ > 0 && state_.load() != State::dead) ::kill(pid_, SIGKILL);
}

std::string VopProcess::identity_of(const Stage& stage) {
  std::string identity = stage.digest;
  for (const auto& [k, v] : stage.env) identity += '\0' + k + '=' + v;
  return identity;
}

namespace {

// Every loopback form of each port: Deno also checks the addresses a host name resolves to,
// and reads IPv4-mapped IPv6 addresses as IPv4 ones.
std::string denied_addresses(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (auto port : ports) {
    const std::string p = std::to_string(port);
    for (const char* host : {"127.0.0.0/8", "0.0.0.0", "[::1]", "[::]", "localhost"}) {
      if (!out.empty()) out += ',';
      out += std::string(host) + ":" + p;
    }
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<VopProcess>> VopProcess::spawn(asio::any_io_executor executor,
                                                      const Settings& settings, const Stage& stage,
                                                      std::shared_ptr<LogBook> logs,
                                                      std::function<void(VopProcess&)> on_exit) {
  std::shared_ptr<VopProcess> p(new VopProcess(executor, stage, identity_of(stage), std::move(logs)));
  p->on_exit_ = std::move(on_exit);
  auto failed = ApiError(503, "RUNTIME_START_FAILED", "The vop's process could not be started.");

  p->socket_dir_ = settings.vop_area / "sockets" / p->process_run_.str();
  auto give_up = [&] {
    std::error_code ignored;
    fs::remove_all(p->socket_dir_, ignored);
    return std::unexpected(failed);
  };
  if (!make_vop_owned_dir(p->socket_dir_, settings.vop_user)) return give_up();
  p->socket_ = p->socket_dir_ / "http.sock";
  const std::string socket = p->socket_.string();
  const fs::path deno_dir = settings.vop_area / "deno-dir";

  // --quiet keeps Deno's download notes out of the vop's log; its errors still come. No
  // configuration file or npm package is looked for: the stage is all there is.
  std::vector<std::string> args = {settings.deno, "run", "--quiet", "--no-lock", "--no-prompt", "--no-config",
                                   "--no-npm", "--import-map=" + (stage.dir / "import_map.json").string()};
  // Imports come only from the service itself; without a service address, from nowhere but
  // the vop's own files (a closed loopback port stands for "nowhere").
  std::string import_from = "127.0.0.1:9";
  if (auto at = settings.service_url.find("://"); at != std::string::npos)
    import_from = settings.service_url.substr(at + 3);
  args.push_back("--allow-import=" + import_from);
  args.emplace_back("--allow-net");
  // An empty --deny-net would deny everything.
  if (!settings.private_ports.empty()) args.push_back("--deny-net=" + denied_addresses(settings.private_ports));
  // Reading and writing are allowed for the socket alone, which Deno needs to listen on it;
  // not granting is denying under --no-prompt.
  for (const char* flag : {"--allow-env", "--deny-run", "--deny-ffi", "--deny-sys"}) args.emplace_back(flag);
  args.push_back("--allow-read=" + socket);
  args.push_back("--allow-write=" + socket);
  args.push_back((stage.dir / "entry.ts").string());

  // Exactly the deploy's environment; Deno's own settings are ours to set.
  std::vector<std::string> env;
  for (const auto& [name, value] : stage.env)
    if (!name.starts_with("DENO_") && name != "NO_COLOR") env.push_back(name + "=" + value);
  env.push_back("DENO_NO_UPDATE_CHECK=1");
  // Deno's own messages (load failures) land in the vop's log: plain text, no colour codes.
  env.push_back("NO_COLOR=1");
  env.push_back("DENO_DIR=" + deno_dir.string());

  // What the bootstrap reads from standard input before any vop module runs: nothing of it
  // appears on a command line or in the process's environment.
  const std::string input = json::write(nlohmann::json{{"import_host", settings.import_host},
                                                       {"key", p->key_},
                                                       {"run", p->process_run_.str()},
                                                       {"service_url", settings.service_url},
                                                       {"socket", socket}}) +
                            "\n";

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = stage.dir.string();

  const int ruleset = confinement_ruleset({.program = settings.deno,
                                           .read_only = {stage.dir},
                                           .read_write = {deno_dir},
                                           .socket_dir = p->socket_dir_});
  if (ruleset == confinement_failed) {
    log::warn(log_target, "The kernel refused a vop process's file confinement", {{"kind", "confinement_failed"}});
    return give_up();
  }
  // Opened while the supervisor can still reach it: the vop user executes it by descriptor.
  const int program = open(settings.deno.c_str(), O_PATH | O_CLOEXEC);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], program, ruleset})
      if (fd >= 0) close(fd);
  };
  if (program < 0 || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close_all();
    return give_up();
  }
  const auto user = settings.vop_user;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here on. The process dies with the supervisor.
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (user) {
      // Raw system calls: the C library's would try to reach threads this child does not have.
      gid_t groups[1] = {user->gid};
      if (syscall(SYS_setgroups, 1, groups) != 0 || syscall(SYS_setresgid, user->gid, user->gid, user->gid) != 0 ||
          syscall(SYS_setresuid, user->uid, user->uid, user->uid) != 0)
        _exit(127);
    }
    // After the change of user, which clears it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (ruleset >= 0 && !confine_self(ruleset)) _exit(127);
    // Marked rather than closed: the program's descriptor must live until it is executed.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    syscall(SYS_execveat, program, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(program);
  if (ruleset >= 0) close(ruleset);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return give_up();
  }
  p->pid_ = pid;
  // Far below a pipe's capacity, so the write does not wait for the process to read it. A
  // process that died at once reports itself through its exit.
  std::size_t written = 0;
  while (written < input.size()) {
    auto n = write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  p->out_.assign(out[0]);
  p->err_.assign(err[0]);
  if (pidfd >= 0) p->pidfd_.assign(pidfd);
  asio::co_spawn(executor, p->watch(), asio::detached);
  return p;
}

asio::awaitable<void> VopProcess::watch() {
  auto self = shared_from_this();
  auto both = [&] { return read_stdout() && read_stderr(); };
  co_await db::one_strand(std::move(both));
  // Both pipes closed: the process is ending. Reap it without blocking a thread.
  if (pidfd_.is_open()) {
    co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
  }
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(pid_, &status, pidfd_.is_open() ? 0 : WNOHANG) == 0; ++i) {
    asio::steady_timer pause(executor_, std::chrono::milliseconds(10));
    co_await pause.async_wait(use_tuple);
  }
  boost::system::error_code ignored;
  pidfd_.close(ignored);
  state_ = State::dead;
  ready_signal_.close();
  ready_signal_.cancel();
  drop_idle();
  std::error_code gone;
  fs::remove_all(socket_dir_, gone);
  if (on_exit_) on_exit_(*this);
}

asio::awaitable<void> VopProcess::read_stdout() {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(
        out_, asio::dynamic_buffer(buffer, max_output_line), '\n', use_tuple);
    if (ec) {
      if (ec == asio::error::not_found) {
        log::warn(log_target, "A vop process printed a line too long to read; it is stopped",
                  {{"vop", vop_id.str()}, {"kind", "output_overflow"}});
        kill();
      }
      break;
    }
    line_from_stdout(std::string_view(buffer).substr(0, n - 1));
    buffer.erase(0, n);
  }
  boost::system::error_code ignored;
  out_.close(ignored);
}

void VopProcess::line_from_stdout(std::string_view line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_object()) {
    auto t = parsed.value("t", "");
    if (t == "listening") {
      State expected = State::starting;
      state_.compare_exchange_strong(expected, State::ready);
      ready_signal_.close();
      ready_signal_.cancel();
      return;
    }
    if (t == "log" && parsed.contains("m") && parsed["m"].is_string()) {
      auto run = model::Uuid::parse(parsed.value("run", "")).value_or(process_run_);
      std::string stream = parsed.value("s", "") == "stderr" ? "stderr" : "stdout";
      logs_->add(vop_id, version_id, run, stream, parsed["m"].get_ref<const std::string&>());
      return;
    }
  }
  // Written past the console (straight to Deno.stdout): kept as the process's own output.
  logs_->add(vop_id, version_id, process_run_, "stdout", line);
}

asio::awaitable<void> VopProcess::read_stderr() {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(
        err_, asio::dynamic_buffer(buffer, max_output_line), '\n', use_tuple);
    if (ec) {
      if (!buffer.empty()) logs_->add(vop_id, version_id, process_run_, "stderr", buffer);
      break;
    }
    std::string_view line = std::string_view(buffer).substr(0, n - 1);
    logs_->add(vop_id, version_id, process_run_, "stderr", line);
    {
      std::lock_guard lock(mutex_);
      stderr_tail_ += line;
      stderr_tail_ += '\n';
      if (stderr_tail_.size() > 8192) stderr_tail_.erase(0, stderr_tail_.size() - 8192);
    }
    buffer.erase(0, n);
  }
  boost::system::error_code ignored;
  err_.close(ignored);
}

ApiError VopProcess::startup_failure() const {
  std::string tail;
  {
    std::lock_guard lock(mutex_);
    tail = stderr_tail_;
  }
  // Deno's own words for what kept the entry module from loading.
  std::string code = "MODULE_LOAD_FAILED";
  std::string message = "The vop's code could not be loaded.";
  if (tail.find("SyntaxError") != std::string::npos ||
      tail.find("could not be parsed") != std::string::npos ||
      tail.find("Expected ") != std::string::npos) {
    code = "MODULE_PARSE_FAILED";
    message = "The vop's code could not be read as JavaScript or TypeScript.";
  } else if (tail.find("Module not found") != std::string::npos &&
             tail.find("file://") != std::string::npos) {
    code = "LOCAL_MODULE_MISSING";
    message = "The vop's code imports a file that is not part of the version.";
  }
  // Deno's first "error: " line names the failure; the whole output is in the vop's log.
  std::string_view reason = tail;
  if (auto at = reason.find("error: "); at != std::string_view::npos) reason.remove_prefix(at + 7);
  reason = reason.substr(0, reason.find('\n'));
  if (reason.size() > 1024) reason = reason.substr(0, 1024);
  auto text = log_lines(reason);
  return ApiError(502, code, message).details(nlohmann::json{{"reason", text.empty() ? "" : text.front()}});
}

asio::awaitable<Result<void>> VopProcess::ready(std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  if (state_.load() == State::starting) {
    asio::steady_timer timer(executor_, timeout);
    auto race = [&] { return ready_signal_.async_receive(use_tuple) || timer.async_wait(use_tuple); };
    co_await db::one_strand(std::move(race));
  }
  switch (state_.load()) {
    case State::ready:
      co_return ok();
    case State::dead:
      // Killed on purpose, it printed nothing worth reporting: not a fault of the vop's code.
      if (killed_.load())
        co_return std::unexpected(ApiError(503, "RUNTIME_START_FAILED",
                                           "The vop's process was stopped before it was ready."));
      co_return std::unexpected(startup_failure());
    case State::starting:
      break;
  }
  kill();
  co_return std::unexpected(ApiError(503, "RUNTIME_START_FAILED",
                                     "The vop's process did not start listening in time."));
}

void VopProcess::kill() {
  killed_ = true;
  if (pid_ > 0 && state_.load() != State::dead) ::kill(pid_, SIGKILL);
  drop_idle();
}

namespace {

const asio::execution_context* loop_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace

std::unique_ptr<VopProcess::Connection> VopProcess::take_idle(const asio::any_io_executor& loop) {
  const auto* context = loop_of(loop);
  std::lock_guard lock(mutex_);
  for (auto& entry : idle_) {
    if (loop_of(entry.loop) != context) continue;
    if (entry.connections.empty()) return nullptr;
    auto c = std::move(entry.connections.back());
    entry.connections.pop_back();
    return c;
  }
  return nullptr;
}

void VopProcess::put_idle(const asio::any_io_executor& loop, std::unique_ptr<Connection> c) {
  const auto* context = loop_of(loop);
  std::lock_guard lock(mutex_);
  if (state_.load() == State::dead || killed_.load()) return;
  for (auto& entry : idle_) {
    if (loop_of(entry.loop) != context) continue;
    if (entry.connections.size() < max_idle_connections) entry.connections.push_back(std::move(c));
    return;
  }
  idle_.push_back({loop, {}});
  idle_.back().connections.push_back(std::move(c));
}

void VopProcess::drop_idle() {
  std::vector<IdleConnections> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  // Each connection's socket and timer belong to its loop: closed there, not from this thread.
  for (auto& entry : idle)
    asio::post(entry.loop, [connections = std::move(entry.connections)] {});
}

VopRequest::VopRequest(std::string_view method) : method_(method) {
  head_.reserve(1024);
  head_.append(method).append(" / HTTP/1.1\r\nhost: localhost\r\n");
}

void VopRequest::header(std::string_view name, std::string_view value) {
  head_.append(name).append(": ").append(value).append("\r\n");
}

void VopRequest::header(std::string_view name, const model::Uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  head_.append(name).append(": ");
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) head_.push_back('-');
    head_.push_back(digits[id.bytes[i] >> 4]);
    head_.push_back(digits[id.bytes[i] & 0x0F]);
  }
  head_.append("\r\n");
}

asio::awaitable<std::expected<VopResponse, ExchangeFailure>> VopProcess::exchange(
    VopRequest request, std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  std::string& head = request.head_;
  head.append("x-vops-sv-key: ").append(key_).append("\r\n");
  // As a request's length has always been declared to the process: for a body, and for the
  // methods that expect one even when it is empty.
  const std::string& method = request.method_;
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "OPTIONS")
    head.append("content-length: ").append(std::to_string(request.body.size())).append("\r\n");
  head.append("\r\n");
  const std::array<asio::const_buffer, 2> message{asio::buffer(head), asio::buffer(request.body)};
  const bool head_only = method == "HEAD";
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = take_idle(executor);
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>(executor);
      conn->stream.expires_after(std::chrono::seconds(3));
      asio::local::stream_protocol::endpoint to(socket_.string());
      auto [ec] = co_await conn->stream.async_connect(to, use_tuple);
      if (ec) co_return std::unexpected(ExchangeFailure::transport);
    }
    conn->stream.expires_after(timeout);
    auto [wec, wn] = co_await asio::async_write(conn->stream, message, use_tuple);
    if (wec) {
      if (wec == beast::error::timeout) co_return std::unexpected(ExchangeFailure::timeout);
      if (reused) continue;
      co_return std::unexpected(ExchangeFailure::transport);
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(max_reply_body);
    parser.header_limit(256 * 1024);
    if (head_only) parser.skip(true);
    auto [rec, rn] = co_await bhttp::async_read(conn->stream, conn->buffer, parser, use_tuple);
    if (rec) {
      if (rec == beast::error::timeout) co_return std::unexpected(ExchangeFailure::timeout);
      // A kept-alive connection the process closed while idle: try once on a fresh one.
      if (reused && rn == 0 && rec == bhttp::error::end_of_stream) continue;
      co_return std::unexpected(ExchangeFailure::transport);
    }
    VopResponse response = parser.release();
    conn->stream.expires_never();
    if (response.keep_alive()) put_idle(executor, std::move(conn));
    co_return response;
  }
  co_return std::unexpected(ExchangeFailure::transport);
}

VopProcess::Use::Use(std::shared_ptr<VopProcess> p) : process_(std::move(p)) {
  ++process_->in_flight;
  process_->last_used = Clock::now().time_since_epoch().count();
}

VopProcess::Use::~Use() {
  if (!process_) return;  // moved from
  process_->last_used = Clock::now().time_since_epoch().count();
  if (--process_->in_flight == 0 && process_->retired.load()) process_->kill();
}

}  // namespace brevant_vops::supervisor
