#pragma once
// Reads the options of this process's own TCP connections, so a test can
// check both ends of a loopback exchange it runs in-process.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

namespace rz::test {

struct ConnectedSocket {
  int descriptor = -1;
  bool noDelay = false;
};

// Every connected TCP socket of this process with `port` at either end.
inline std::vector<ConnectedSocket> connectedSocketsOnPort(uint16_t port) {
  std::vector<ConnectedSocket> found;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder) return found;
  while (const dirent* entry = readdir(folder)) {
    char* end = nullptr;
    const long descriptor = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || descriptor == dirfd(folder)) continue;
    struct stat info {};
    if (fstat(static_cast<int>(descriptor), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.sin_family != AF_INET)
      continue;
    // A listener has no peer.
    if (getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (ntohs(local.sin_port) != port && ntohs(peer.sin_port) != port) continue;
    int value = 0;
    socklen_t size = sizeof value;
    if (getsockopt(static_cast<int>(descriptor), IPPROTO_TCP, TCP_NODELAY, &value, &size) != 0) continue;
    found.push_back({static_cast<int>(descriptor), value != 0});
  }
  closedir(folder);
  return found;
}

}  // namespace rz::test
