/*
 * Asks the desktop to show a file by running external programs one after another. reveal() queues
 * a call of show(), which tries the bus command and falls back to opening the parent folder. Both
 * ways start from the same absolute, normalised path.
 */
#include "platform/FileReveal.h"

#include <system_error>

#include "platform/ProcessRunner.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, so "/a/b/../c" becomes "/a/c" and links are not resolved; if no
// absolute path can be had, the given one is normalised.
fs::path absoluteNormal(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  return (ec ? file : absolute).lexically_normal();
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

FileReveal::Tools FileReveal::Tools::fromEnvironment() {
  Tools tools;
  tools.busSend = programOnPath("dbus-send");
  tools.opener = programOnPath("xdg-open");
  return tools;
}

FileReveal::FileReveal(Tools tools) : tools_(std::move(tools)) {}

void FileReveal::reveal(const fs::path& file) {
  // The job holds its own copies of the tools and the path.
  queue_.post([tools = tools_, file] { show(tools, file); });
}

std::string FileReveal::fileURI(const fs::path& file) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so the shift below stays within 0 to 15: byte 0xC3 becomes "%C3".
  for (unsigned char c : absoluteNormal(file).string()) {
    if (isUnreserved(c) || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::vector<std::string> FileReveal::showItemsCommand(const Tools& tools, const fs::path& file) {
  // --print-reply waits for the answer, so a bus without a file manager
  // gives a failed run rather than silence.
  return {tools.busSend.value_or("dbus-send").string(),
          "--session",
          "--print-reply",
          "--reply-timeout=" + std::to_string(tools.timeout.count()),
          "--dest=org.freedesktop.FileManager1",
          "--type=method_call",
          "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1.ShowItems",
          "array:string:" + fileURI(file),
          "string:"};
}

FileReveal::Outcome FileReveal::show(const Tools& tools, const fs::path& file) {
  if (tools.busSend && runProcess(showItemsCommand(tools, file), tools.timeout).succeeded()) {
    return Outcome::fileManager;
  }
  if (tools.opener) {
    // The folder, not the file, since xdg-open would open the file itself in an application.
    const fs::path folder = absoluteNormal(file).parent_path();
    if (runProcess({tools.opener->string(), folder.string()}, tools.timeout).succeeded()) return Outcome::folder;
  }
  return Outcome::nothing;
}

}  // namespace quorvin
