/*
 * Runs a real nginx as a child process for the lifetime of one object. The constructor picks a
 * port, writes a complete configuration below `work`, forks and executes nginx on it, then polls
 * with curl until something answers or the attempts run out. A failed start does not throw: it
 * leaves `up_` false, so callers check that before using the base URL. The destructor stops the
 * child and waits for it, while the log readers go straight to the files nginx writes below
 * `work`.
 */
#include "tests/support/nginx_site.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fixture_server.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace brellium::testing {

namespace fs = std::filesystem;

// Tests the same fixed path that the constructor executes, so an nginx elsewhere on PATH does not
// count.
bool NginxSite::available() { return access("/usr/sbin/nginx", X_OK) == 0; }

NginxSite::NginxSite(const fs::path& site, const fs::path& work) : work_(work) {
  std::string port;
  {
    // The block destroys the probe before nginx starts, because nginx has to bind this port
    // itself.
    FixtureServer probe;  // borrow a free port
    port = std::to_string(probe.port());
  }
  base_url_ = "http://127.0.0.1:" + port;
  fs::create_directories(site);
  fs::create_directories(work / "tmp");
  const std::string w = work.string();
  // With `daemon off` and `master_process off` nginx stays the one process that was forked, so
  // `pid_` is the server itself. The map turns the query into a file name: `?channel=beta` gives
  // `version-beta`, while `stable`, a missing channel or one with other characters, such as a
  // slash, gives plain `version`.
  write_file(work / "nginx.conf",
             "daemon off; master_process off; worker_processes 1;\n"
             "pid " +
                 w +
                 "/nginx.pid;\n"
                 "error_log " +
                 w +
                 "/error.log;\n"
                 "events { worker_connections 256; }\n"
                 "http {\n"
                 "  access_log " +
                 w +
                 "/access.log;\n"
                 "  client_body_temp_path " +
                 w +
                 "/tmp;\n"
                 "  proxy_temp_path " +
                 w +
                 "/tmp;\n"
                 "  fastcgi_temp_path " +
                 w +
                 "/tmp;\n"
                 "  uwsgi_temp_path " +
                 w +
                 "/tmp;\n"
                 "  scgi_temp_path " +
                 w +
                 "/tmp;\n"
                 // The configuration docs/update-server.md gives, with this site's root.
                 "  map $arg_channel $brellium_response {\n"
                 "    default version;\n"
                 "    stable version;\n"
                 "    \"~^(?<brellium_channel>[A-Za-z0-9._-]+)$\" version-$brellium_channel;\n"
                 "  }\n"
                 "  server {\n"
                 "    listen 127.0.0.1:" +
                 port +
                 ";\n"
                 "    root " +
                 site.string() +
                 ";\n"
                 "    location = /api/app/version {\n"
                 "      default_type application/json; charset off; add_header Cache-Control no-store;\n"
                 "      try_files /api/app/$brellium_response =404;\n"
                 "    }\n"
                 "    location = /api/app/version.minisig {\n"
                 "      default_type text/plain; charset off; add_header Cache-Control no-store;\n"
                 "      try_files /api/app/$brellium_response.minisig =404;\n"
                 "    }\n"
                 "    location = /api/app/staged/version {\n"
                 "      default_type application/json; charset off; add_header Cache-Control no-store;\n"
                 "      try_files /api/app/staged/$brellium_response =404;\n"
                 "    }\n"
                 "    location = /api/app/staged/version.minisig {\n"
                 "      default_type text/plain; charset off; add_header Cache-Control no-store;\n"
                 "      try_files /api/app/staged/$brellium_response.minisig =404;\n"
                 "    }\n"
                 "    location /files/ { default_type application/zip; }\n"
                 // The same files from a server that ignores byte ranges, and from a slow one.
                 "    location /no-ranges/ { alias " +
                 site.string() +
                 "/; max_ranges 0; default_type application/zip; }\n"
                 "    location /slow/ { alias " +
                 site.string() +
                 "/; limit_rate 256k; default_type application/zip; }\n"
                 "  }\n"
                 "}\n");
  pid_ = fork();
  if (pid_ == 0) {
    execl("/usr/sbin/nginx", "nginx", "-c", (work / "nginx.conf").c_str(), "-p", work.c_str(), (char*)nullptr);
    // Reached only when execl fails; `_exit` leaves without running the exit handlers or flushing
    // the stdio buffers copied from the test process.
    _exit(127);
  }
  // Up to 100 tries with 0.1 s between them, so about 10 s plus the time curl takes.
  for (int i = 0; i < 100 && !up_; ++i) {
    // Any answer, 404 included, means nginx is listening.
    up_ = run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", base_url_ + "/"}).exit_status == 0;
    if (!up_) usleep(100000);
  }
}

NginxSite::~NginxSite() {
  // After a failed fork `pid_` is -1, and kill with -1 would signal every process the user may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and means nginx has ended before the caller removes the directories
    // it writes to.
    waitpid(pid_, &status, 0);
  }
}

std::string NginxSite::access_log() const {
  return fs::exists(work_ / "access.log") ? slurp(work_ / "access.log") : "";
}
std::string NginxSite::error_log() const { return fs::exists(work_ / "error.log") ? slurp(work_ / "error.log") : ""; }

}  // namespace brellium::testing
