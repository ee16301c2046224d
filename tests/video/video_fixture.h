#pragma once

// Shared pieces of the video tests: zstd copies of Debian's ffmpeg and ffprobe made at
// test start, the stand-in CDN serving them with fault knobs, fake `#!/bin/sh` tools,
// and lavfi media fixtures.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zstd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "https_server.h"
#include "temp_home.h"
#include "video/component.h"

namespace tessaran::video::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes, bool executable = false) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (executable) std::filesystem::permissions(path, std::filesystem::perms(0755));
}

inline std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

inline std::string zstd_compress(std::string_view bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  auto size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  out.resize(size);
  return out;
}

// A fake tool: a shell script, executable.
inline std::filesystem::path fake_tool(const std::filesystem::path& folder, const std::string& name,
                                       const std::string& body) {
  auto path = folder / name;
  write_file(path, "#!/bin/sh\n" + body + "\n", true);
  return path;
}

// One component file as served: its bytes and the fault to apply.
struct ServedFile {
  std::string plain;       // the executable
  std::string compressed;  // exactly what the manifest's digest covers
  std::string body;        // what the server sends (compressed unless a knob changes it)
  int status = 200;
  int redirects = 0;                     // hops before the file itself
  std::string redirect_to;               // a first hop to this URL (another host or port)
  bool hang = false;                     // send nothing until the server stops
  std::optional<std::size_t> cut_after;  // declares the length, sends this many bytes
  std::size_t trickle = 0;               // pieces of this size ...
  std::chrono::milliseconds pause{0};    // ... with this pause before each
};

// The stand-in CDN on cdn.tessaran.test with Debian's tools, and this platform's
// manifest row pointing at it.
class StandInCdn {
 public:
  static constexpr std::string_view kPath = "/ait/tessaran-desktop/tools/ffmpeg";

  StandInCdn() {
    server_.install_client_settings();
    for (auto [name, source] : {std::pair{std::string("ffmpeg-linux-x64.zst"), "/usr/bin/ffmpeg"},
                                std::pair{std::string("ffprobe-linux-x64.zst"), "/usr/bin/ffprobe"}}) {
      ServedFile file;
      file.plain = read_file(source);
      file.compressed = zstd_compress(file.plain);
      file.body = file.compressed;
      files_[name] = file;
    }
    server_.fallback([this](const tessaran::testing::RecordedRequest& request) { return answer(request); });
    apply();
  }
  ~StandInCdn() { clear_component_source_for_test(); }

  tessaran::testing::StandInServer& server() { return server_; }
  ServedFile& ffmpeg() { return files_.at("ffmpeg-linux-x64.zst"); }
  ServedFile& ffprobe() { return files_.at("ffprobe-linux-x64.zst"); }

  // Replaces a file's executable (and its digests, so it verifies).
  void publish(ServedFile& file, std::string plain) {
    std::lock_guard lock(mutex_);
    file.plain = std::move(plain);
    file.compressed = zstd_compress(file.plain);
    file.body = file.compressed;
  }

  // The manifest row as the files stand now (call after changing them).
  ToolComponentRow row() {
    std::lock_guard lock(mutex_);
    auto entry = [](const std::string& name, const ServedFile& file) {
      return ToolComponentFile{name, sha256_hex(file.compressed), sha256_hex(file.plain), file.compressed.size()};
    };
    return {"linux-x64", entry("ffmpeg-linux-x64.zst", ffmpeg_locked()),
            entry("ffprobe-linux-x64.zst", ffprobe_locked())};
  }
  void apply() { apply(row()); }
  void apply(std::optional<ToolComponentRow> manifest) {
    set_component_source_for_test(
        {.base_url = fmt::format("https://cdn.tessaran.test{}", kPath), .row = manifest, .system = std::nullopt});
  }

  // Requests for component files (redirect hops included).
  std::size_t file_requests() const { return server_.requests().size(); }

 private:
  ServedFile& ffmpeg_locked() { return files_.at("ffmpeg-linux-x64.zst"); }
  ServedFile& ffprobe_locked() { return files_.at("ffprobe-linux-x64.zst"); }

  tessaran::testing::Reply answer(const tessaran::testing::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string prefix = fmt::format("{}/{}/", kPath, kComponentVersion);
    std::string name = request.path.substr(std::min(request.path.size(), prefix.size()));
    int hop = 0;
    if (auto at = name.find("/hop/"); at != std::string::npos) {
      hop = std::stoi(name.substr(at + 5));
      name = name.substr(0, at);
    }
    auto it = files_.find(name);
    if (request.path.rfind(prefix, 0) != 0 || it == files_.end()) return tessaran::testing::Reply::text(404, "missing");
    const ServedFile& file = it->second;
    if (!file.redirect_to.empty() && request.target.find("/hop/") == std::string::npos &&
        request.header("Host").value_or("") == "cdn.tessaran.test") {
      return tessaran::testing::Reply::redirect(302, file.redirect_to);
    }
    if (hop < file.redirects) {
      return tessaran::testing::Reply::redirect(302, fmt::format("{}{}/hop/{}", prefix, name, hop + 1));
    }
    if (file.hang) return tessaran::testing::Reply::hung();
    auto reply = tessaran::testing::Reply::text(file.status, file.body);
    reply.content_type = "application/zstd";
    if (file.cut_after) reply.truncated_after(*file.cut_after);
    if (file.trickle > 0) reply.slowly(file.trickle, file.pause);
    return reply;
  }

  tessaran::testing::StandInServer server_;
  std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
};

// Media made by the real ffmpeg from lavfi sources.
inline std::filesystem::path make_media(const std::filesystem::path& folder, const std::string& name,
                                        std::vector<std::string> args) {
  auto path = folder / name;
  process::ChildProcess::Spec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-y"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.args.push_back(path.string());
  auto run = process::run_to_completion(spec, {});
  EXPECT_TRUE(run && run->status.success()) << (run ? run->stderr_bytes : run.error());
  return path;
}

}  // namespace tessaran::video::testing
