// The raw floor of a second start's hand-over: a process that links nothing of the
// program, speaks the single-instance protocol straight over the socket and exits once
// the running instance confirmed. Exit 0 on the confirmation, 1 otherwise.
//
//   second_start_baseline <socket> <arguments...>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> items;
  char cwd[4096];
  items.emplace_back(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/");
  items.emplace_back(argv[0]);
  for (int i = 2; i < argc; ++i) items.emplace_back(argv[i]);
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    put_u32(payload, static_cast<std::uint32_t>(item.size()));
    payload += item;
  }
  std::string frame = "TSI1";
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return 1;
  char reply = 0;
  return ::recv(fd, &reply, 1, 0) == 1 && reply == 1 ? 0 : 1;
}
