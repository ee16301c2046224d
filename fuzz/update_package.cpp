// What the updater reads of a package before it replaces anything: the signed comment's
// names (first line), the file name of the row (second line) and the file's header (the rest).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/plugins/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace p = tessaran::framework::plugins;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\n');
  const auto comment = input.substr(0, first);
  input.remove_prefix(first == std::string_view::npos ? input.size() : first + 1);
  const auto second = input.find('\n');
  const auto name = input.substr(0, second);
  input.remove_prefix(second == std::string_view::npos ? input.size() : second + 1);
  (void)p::check_trusted_comment_names(comment, name, "1.6.0");
  (void)p::check_update_file_kind(p::UpdateFileKind::Program, name, "1.6.0");
  (void)p::check_update_file_kind(p::UpdateFileKind::Package, name, "1.6.0");
  const int fd = ::memfd_create("update", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size())) {
    (void)p::check_program_file(fd);
  }
  ::close(fd);
  return 0;
}
