// A stand-in for the language-model server, for tests. It takes the server's
// command line, listens on 127.0.0.1 at the port after "--port" and speaks
// HTTP/1.1, one request per connection. Everything it does is steered and
// recorded through the folder named by QUORVIN_FAKE_LLAMA_DIR:
//   launches.jsonl  one line per start, once it listens: {"args", "fds", "sessionLeader", "pid"}
//   requests.jsonl  one line per request: {"method", "path", "headers", "body"}
//   health          whitespace-separated answers to successive "/health"
//                   probes ("200", "503" or "silent"); the last one repeats;
//                   200 when the file is missing
//   replies.json    a JSON array of answers to successive chat requests, the
//                   last one repeating: a string (the body, status 200) or
//                   {"status": n, "body": text, "chunked": bool}
// It ends on SIGTERM, when the folder disappears, or after two minutes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

std::string folder;

std::string readFile(const std::string& name) {
  std::ifstream in(folder + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void appendLine(const std::string& name, const json& value) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::app);
  out << value.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void answer(int fd, int status, const std::string& body, bool chunked) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Other") +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (!chunked) {
    sendAll(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return;
  }
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Two chunks, the first with an extension, to exercise the decoder.
  size_t half = body.size() / 2;
  char size[32];
  std::snprintf(size, sizeof size, "%zx;x=1\r\n", half);
  out += size + body.substr(0, half) + "\r\n";
  std::snprintf(size, sizeof size, "%zX\r\n", body.size() - half);
  out += size + body.substr(half) + "\r\n0\r\n\r\n";
  sendAll(fd, out);
}

// Reads one request; false when the connection breaks first.
bool readRequest(int fd, std::string& method, std::string& path, json& headers, std::string& body) {
  std::string buffer;
  char chunk[8192];
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::istringstream head(buffer.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  std::istringstream requestLine(line);
  requestLine >> method >> path;
  size_t length = 0;
  headers = json::object();
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    headers[name] = value;
    if (name == "content-length") length = std::stoul(value);
  }
  body = buffer.substr(headEnd + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("QUORVIN_FAKE_LLAMA_DIR");
  if (dir == nullptr) return 2;
  folder = dir;
  int port = 0;
  json args = json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  // What it inherited, noted before it opens anything itself; written once
  // it listens, so a test that sees the line can connect.
  json launch = {
      {"args", args}, {"fds", openDescriptors()}, {"sessionLeader", ::getsid(0) == ::getpid()}, {"pid", ::getpid()}};

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    return 1;
  }
  appendLine("launches.jsonl", launch);

  auto started = std::chrono::steady_clock::now();
  std::vector<int> unanswered;  // connections of "silent" probes, held open
  int probes = 0, chats = 0;
  for (;;) {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) break;
    if (std::chrono::steady_clock::now() - started > std::chrono::minutes(2)) break;
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string method, path, body;
    json headers;
    if (!readRequest(fd, method, path, headers, body)) {
      ::close(fd);
      continue;
    }
    appendLine("requests.jsonl", {{"method", method}, {"path", path}, {"headers", headers}, {"body", body}});
    if (path == "/health") {
      std::istringstream script(readFile("health"));
      std::vector<std::string> steps;
      for (std::string step; script >> step;) steps.push_back(step);
      std::string step = steps.empty() ? "200" : steps[std::min<size_t>(probes, steps.size() - 1)];
      ++probes;
      if (step == "silent") {
        unanswered.push_back(fd);
        continue;
      }
      answer(fd, std::atoi(step.c_str()), step == "200" ? R"({"status":"ok"})" : R"({"error":"loading"})", false);
    } else if (path == "/v1/chat/completions") {
      json replies = json::parse(readFile("replies.json"), nullptr, false);
      if (!replies.is_array() || replies.empty()) {
        answer(fd, 500, R"({"error":"no replies"})", false);
      } else {
        const json& reply = replies[std::min<size_t>(chats, replies.size() - 1)];
        if (reply.is_string()) {
          answer(fd, 200, reply.get<std::string>(), false);
        } else {
          answer(fd, reply.value("status", 200), reply.value("body", ""), reply.value("chunked", false));
        }
      }
      ++chats;
    } else {
      answer(fd, 404, R"({"error":"not found"})", false);
    }
    ::close(fd);
  }
  for (int fd : unanswered) ::close(fd);
  ::close(listener);
  return 0;
}
