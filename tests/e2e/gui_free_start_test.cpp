// Headless mode and the command line start without the desktop's libraries, and the command
// line reaches a local instance without libcurl: the process's own memory map, read while it
// runs, names none of them.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_process.h"

namespace zelkon {
namespace {

using e2e::read_file;
using e2e::Sandbox;

// Libraries only desktop mode may load, as their files are named in a memory map.
constexpr const char* kGuiLibraries[] = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-",
                                         "libjavascriptcoregtk-", "libsoup-"};

// The desktop libraries mapped into process `pid`. The map must name the C library, so that a
// map that could not be read does not pass as a clean one.
std::vector<std::string> gui_libraries_mapped(pid_t pid, std::string& maps) {
  maps = read_file("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  for (const char* library : kGuiLibraries) {
    if (maps.find(library) != std::string::npos) found.push_back(library);
  }
  return found;
}

TEST(GuiFreeStart, HeadlessServiceMapsNoDesktopLibrary) {
  Sandbox sandbox;
  e2e::ClientProcess client(sandbox, sandbox.root() / "config.yaml",
                            sandbox.root() / "data" / "state.zelkon");
  ASSERT_TRUE(client.wait_for_port()) << client.log();
  std::string maps;
  const auto found = gui_libraries_mapped(client.process().pid(), maps);
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// `status` against a listener that accepts and never answers: the command is then caught
// waiting for its answer, with every library it loads in place, and its map is read before it
// is ended. A request to this machine does not need libcurl either.
TEST(GuiFreeStart, StatusCommandMapsNoDesktopLibraryNorLibcurl) {
  Sandbox sandbox;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  e2e::ChildProcess status(sandbox, {ZELKON_CLIENT_BINARY, "status", "--host", host},
                           sandbox.root() / "logs" / "status.out",
                           sandbox.root() / "logs" / "status.err");
  ASSERT_TRUE(status.started());
  pollfd waiting{listener, POLLIN, 0};
  const int deadline_ms = std::chrono::milliseconds(e2e::kStartDeadline).count();
  ASSERT_EQ(::poll(&waiting, 1, deadline_ms), 1) << "status never connected";
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);

  std::string maps;
  const auto found = gui_libraries_mapped(status.pid(), maps);
  EXPECT_TRUE(status.running()) << "status ended before its map was read: " << status.err();
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << maps;
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
  status.signal(SIGKILL);
  status.wait_exit(e2e::kExitDeadline);
  ::close(connection);
  ::close(listener);
}

}  // namespace
}  // namespace zelkon
