// fake-remote: runs the stand-in remote server until interrupted, for end-to-end tests and
// for trying the client by hand.
//   fake-remote --port P --root DIR [--api-key KEY] [--host H] [--tls-cert PEM --tls-key PEM]
//               [--serve /PREFIX/=DIR ...]
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fake_remote.h"

namespace {

int usage(std::string_view problem) {
  fmt::print(stderr,
             "fake-remote: {}\nusage: fake-remote --port P --root DIR [--api-key KEY] "
             "[--host H] [--tls-cert PEM --tls-key PEM] [--serve /PREFIX/=DIR ...]\n",
             problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelkon::fake_remote::Options options;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Each flag takes a value, so a last argument standing alone is reported this way even if its
    // name is unknown.
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", flag));
    std::string value = argv[++i];
    if (flag == "--port") {
      try {
        std::size_t used = 0;
        int port = std::stoi(value, &used);
        // stoi stops at the first character that is no digit: "80x" gives 80 with used at 2 of 3,
        // which is refused here. The throw shares the handler with stoi's own exceptions.
        if (used != value.size() || port < 0 || port > 65535) throw std::out_of_range("port");
        options.port = port;
        have_port = true;
      } catch (const std::exception&) {
        return usage(fmt::format("bad port: {}", value));
      }
    } else if (flag == "--root") {
      options.root = value;
    } else if (flag == "--api-key") {
      options.api_key = value;
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "--tls-key") {
      options.tls_key_file = value;
    } else if (flag == "--serve") {
      auto equals = value.find('=');
      // The value starts with a slash, so equals is at least 1 and the index before it is valid.
      // "/p/=dir" splits at 3 into "/p/" and "dir".
      if (equals == std::string::npos || !value.starts_with('/') || value[equals - 1] != '/' ||
          equals + 1 == value.size()) {
        return usage(fmt::format("bad --serve {} (want /PREFIX/=DIR)", value));
      }
      options.static_roots.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else {
      return usage(fmt::format("unknown option {}", flag));
    }
  }
  if (!have_port) return usage("--port is required");
  if (options.root.empty()) return usage("--root is required");

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = zelkon::fake_remote::FakeRemote::start(options);
  if (!server) {
    fmt::print(stderr, "fake-remote: {}\n", server.error());
    return 1;
  }
  fmt::print("{}\n", (*server)->base_url());
  // Output to a pipe is buffered in blocks, so without the flush a parent process would not see
  // the URL while this one waits.
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  (*server)->stop();
  return 0;
}
