/*
 * Checks an HTTP server over real loopback sockets: the tests write request bytes by hand and
 * compare the bytes that come back. A raw client sends and reads, parseAnswer() splits what was
 * read, and the fixture starts the server on a free port and fills that port into request texts,
 * so serve() has to run before expand(), get() or exchange(). The server answers while the test's
 * thread waits in a read, so counters shared with handlers are atomic and shared lists sit behind
 * a mutex. Limits are set small in many tests, so that time-outs and refusals come quickly. Tests
 * that change process-wide limits or the account do it in a forked child.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "http/HTTPServer.h"
#include "platform/PeerAccounts.h"
#include "support/ForkedChild.h"
#include "support/LoopThread.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Request = HTTPServer::Request;
using Response = HTTPServer::Response;
using Respond = HTTPServer::Respond;
using JSON = nlohmann::ordered_json;

// ---- A raw client ------------------------------------------------------------

class Client {
 public:
  // `receiveBuffer`: the bytes the kernel keeps for this end, 0 for its default.
  explicit Client(uint16_t port, const char* address = "127.0.0.1", int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{10, 0};  // no test hangs on a server that never answers
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Set before connect(), because the window offered in the TCP handshake follows from the
    // buffer's size; set later, the peer could already have been told of a larger one.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  // reset() leaves -1 behind, so a connection it has closed is not closed a second time here, when
  // the number may already belong to another descriptor.
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor and a copy would close it twice, which is why tests with
  // several clients hold them through unique_ptr.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Sends piece by piece until all is out and gives up silently on an error: a server that has
  // already refused the request may close while bytes are still being sent, and the tests judge by
  // the answer they read. MSG_NOSIGNAL matters because some tests run with the default action of
  // SIGPIPE, which would end the process here.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Whether the server has sent something or closed, without waiting.
  bool answered() const {
    // MSG_PEEK leaves the byte in place for a later readAll(). The call gives 1 for a waiting byte
    // and 0 for an orderly end, both counted as answered, and -1 while nothing has come.
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  // Tells the server that nothing more comes.
  void finish() { ::shutdown(fd_, SHUT_WR); }

  // Everything up to the server's close; `closedByServer` is false when the
  // read timed out or failed instead. A reset counts as a close: the server
  // resets when it closes with bytes of the peer's it has not read.
  std::string readAll(bool* closedByServer = nullptr, size_t limit = SIZE_MAX) {
    std::string all;
    char buffer[65536];
    bool closed = false;
    while (all.size() < limit) {
      // Asks for no more than is left up to `limit`, so the result never exceeds it: with a limit
      // of 10,000 the first call asks for 10,000 bytes, not for the whole buffer. Stopping at the
      // limit leaves the connection open and the rest unread, which is how tests break off in the
      // middle of an answer.
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - all.size()), 0);
      // When the ten seconds of SO_RCVTIMEO run out, recv() gives -1 with EAGAIN, so `closed`
      // stays false. An empty result alone therefore does not prove a close; tests that expect one
      // check the flag too.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed = true;
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    if (closedByServer) *closedByServer = closed;
    return all;
  }

  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset at
    // once, so the server meets an error in the middle of its work instead of a normal end.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// An answer split into its parts.
struct Answer {
  // Stays empty when the answer had no complete head; status() then gives 0, which tests read as
  // "no answer".
  std::string statusLine;
  std::vector<std::string> headerLines;  // in order
  std::string body;
  std::string raw;

  // Finds the first line that starts with exactly this name, letter case included, followed by a
  // colon and one space. An absent header gives nullopt, which stays distinct from a header with
  // an empty value.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& line : headerLines)
      if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
    return std::nullopt;
  }
  // "HTTP/1.1 " takes nine characters, so the three digits stand at 9 to 11 and a line that holds
  // them has at least 12. Anything shorter gives 0 instead of an exception from substr() or
  // stoi().
  int status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing from the parser.
  JSON json() const { return JSON::parse(body, nullptr, false); }
};

// Splits at the first blank line, so further blank lines stay part of the body. Without one just
// `raw` is filled in, and tests for a silent close compare that with the empty string.
Answer parseAnswer(std::string raw) {
  Answer answer;
  answer.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::string head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  size_t start = 0;
  // The first line goes to the status line and each later one to headerLines, in the order sent.
  // The head was cut before its last CRLF, so its last line has no line end to find, and that ends
  // the loop.
  for (bool first = true; start <= head.size(); first = false) {
    size_t next = head.find("\r\n", start);
    std::string line = head.substr(start, next == std::string::npos ? std::string::npos : next - start);
    (first ? answer.statusLine : answer.headerLines.emplace_back()) = line;
    if (next == std::string::npos) break;
    start = next + 2;
  }
  return answer;
}

// The search goes on behind the inserted text, so a replacement that itself contains `what` is not
// replaced again. `what` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Answers with the request itself as JSON.
HTTPServer::Handler echo(std::atomic<int>* calls = nullptr) {
  return [calls](Request request, Respond respond) {
    // Counted before the answer is given, so a test that has read its answer also sees the count.
    // The pointer may be null for tests that do not count.
    if (calls) ++*calls;
    JSON j;
    j["method"] = request.method;
    j["path"] = request.path;
    j["query"] = request.query;
    j["headers"] = request.headers;
    j["body"] = request.body;
    respond(Response::json(j));
  };
}

// Each test gets its own fixture and with it its own server, so limits and counters of one test do
// not reach another. A test may call serve() again to go on with other limits; port_, host_ and
// origin_ then name the new server.
class HTTPServerTest : public ::testing::Test {
 protected:
  // Shorthand for tests that set no limit but the idle time; the other limits keep their defaults.
  void serve(HTTPServer::Handler handler, std::chrono::milliseconds idle = 30s) {
    serve(std::move(handler), HTTPServer::Limits{.idleTimeout = idle});
  }
  void serve(HTTPServer::Handler handler, HTTPServer::Limits limits) {
    // Port 0 lets the system choose a free port, which is read back from the server. On a repeated
    // call the new server is built first and the former one destroyed by the assignment, so both
    // exist for a moment and the port does change.
    server_ = std::make_unique<HTTPServer>(0, std::move(handler), limits);
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
  }
  // Fills in the placeholders {host}, {port} and {origin}.
  std::string expand(std::string text) const {
    // Needs a server: before serve() the host and origin are empty and the port is 0. Text without
    // placeholders comes back unchanged, so expanding a request twice, as exchange() does with one
    // already expanded, does no harm.
    text = replaced(std::move(text), "{host}", host_);
    text = replaced(std::move(text), "{port}", std::to_string(port_));
    return replaced(std::move(text), "{origin}", origin_);
  }
  // Sends the bytes, ends the sending side and reads the answer.
  Answer exchange(const std::string& request, bool* closedByServer = nullptr) {
    Client client(port_);
    EXPECT_TRUE(client.connected());
    // Ending the sending side tells the server that no more will come, so a short body or an
    // unfinished head is settled at once instead of after a time-out. Tests about time-outs or
    // about the server closing by itself use a Client directly and leave this out.
    client.send(expand(request));
    client.finish();
    return parseAnswer(client.readAll(closedByServer));
  }
  // Each extra header has to bring its own CRLF; the blank line that ends the head is added here.
  Answer get(const std::string& target, const std::string& extraHeaders = "") {
    return exchange("GET " + target + " HTTP/1.1\r\nHost: {host}\r\n" + extraHeaders + "\r\n");
  }

  std::unique_ptr<HTTPServer> server_;
  uint16_t port_ = 0;
  std::string host_, origin_;
};

// ---- Requests ----------------------------------------------------------------

TEST_F(HTTPServerTest, ParsesRequestsAsTheWireFormatSays) {
  // The echo handler sends back the request as the server parsed it, so parsing is checked from
  // outside, through the answer's JSON.
  serve(echo());
  using Map = std::map<std::string, std::string>;
  // Method, path, query and body have to match exactly, while `headers` lists just those that must
  // be among the ones received.
  struct Case {
    const char* name;
    std::string request;
    std::string method, path;
    Map query;
    Map headers = {};  // that must be there, besides others
    std::string body = "";
  };
  const std::string H = "Host: {host}\r\n";
  // The order of decoding shows in a+b%2B: the plus becomes a space first and %2B a plus
  // afterwards, which gives "a b+"; the other way round both would end as spaces. When decoding
  // fails the value stays as sent, its plus included, as in 100%+x. A Content-Length that is
  // negative, unreadable or out of range counts as no body, while +3 reads three bytes of abcdef.
  const std::vector<Case> cases = {
      {"a key given twice keeps the later value",
       "GET /a?x=1&x=2 HTTP/1.1\r\n" + H + "\r\n",
       "GET",
       "/a",
       {{"x", "2"}}},
      {"no protocol version; only the first ? splits", "GET /a?b?c=1\r\n" + H + "\r\n", "GET", "/a", {{"b?c", "1"}}},
      {"target made of a query only", "GET ?x=1 HTTP/1.1\r\n" + H + "\r\n", "GET", "x=1", {}},
      {"empty query", "GET /a? HTTP/1.1\r\n" + H + "\r\n", "GET", "/a", {}},
      {"plus is a space, then percent decoding",
       "GET /s?q=a+b%2B HTTP/1.1\r\n" + H + "\r\n",
       "GET",
       "/s",
       {{"q", "a b+"}}},
      {"failed decoding keeps the raw value",
       "GET /s?q=100%+x HTTP/1.1\r\n" + H + "\r\n",
       "GET",
       "/s",
       {{"q", "100%+x"}}},
      {"decoded bytes that are not UTF-8 keep the raw value",
       "GET /s?q=%FF%41 HTTP/1.1\r\n" + H + "\r\n",
       "GET",
       "/s",
       {{"q", "%FF%41"}}},
      {"percent-encoded UTF-8", "GET /s?q=caf%C3%A9 HTTP/1.1\r\n" + H + "\r\n", "GET", "/s", {{"q", "caf\xC3\xA9"}}},
      {"bare keys, empty pairs, = in values, keys never decoded",
       "GET /s?q&=r&=&&&k=a=b&%41=1&e= HTTP/1.1\r\n" + H + "\r\n",
       "GET",
       "/s",
       {{"q", ""}, {"r", ""}, {"k", "a=b"}, {"%41", "1"}, {"e", ""}}},
      {"method as sent, runs of spaces, words after the version",
       "get    /x   HTTP/1.1  more\r\n" + H + "\r\n",
       "get",
       "/x",
       {}},
      {"path not decoded", "GET /a%20b?x=%20 HTTP/1.1\r\n" + H + "\r\n", "GET", "/a%20b", {{"x", " "}}},
      {"header names lower-cased, values trimmed, later wins, lines without colon skipped",
       "POST /h HTTP/1.1\r\n" + H +
           "Content-Length:  5 \r\nX-A: 1\r\nx-a: 2\r\nJunk\r\nX-B:\t v \xC2\xA0\xE3\x80\x80\r\nX-C : c\r\n"
           "X-D: a\nb\rc\r\nX-E: \xFFz\r\n\r\nhello",
       "POST",
       "/h",
       {},
       {{"content-length", "5"},
        {"x-a", "2"},
        {"x-b", "v"},
        {"x-c ", "c"},
        {"x-d", "a\nb\rc"},
        {"x-e", "\xEF\xBF\xBDz"}},
       "hello"},
      {"a Host line without colon is ignored",
       "GET /a HTTP/1.1\r\n" + H + "Host\r\n\r\n",
       "GET",
       "/a",
       {},
       {{"host", "{host}"}}},
      {"bytes beyond Content-Length are ignored",
       "POST /b HTTP/1.1\r\n" + H + "Content-Length: 10\r\n\r\n0123456789abcd",
       "POST",
       "/b",
       {},
       {},
       "0123456789"},
      {"the peer's end completes a short body",
       "POST /b HTTP/1.1\r\n" + H + "Content-Length: 10\r\n\r\nabcd",
       "POST",
       "/b",
       {},
       {},
       "abcd"},
      {"negative Content-Length",
       "POST /b HTTP/1.1\r\n" + H + "Content-Length: -1\r\n\r\nabc",
       "POST",
       "/b",
       {},
       {},
       ""},
      {"unreadable Content-Length",
       "POST /b HTTP/1.1\r\n" + H + "Content-Length: abc\r\n\r\nabc",
       "POST",
       "/b",
       {},
       {},
       ""},
      {"Content-Length out of range",
       "POST /b HTTP/1.1\r\n" + H + "Content-Length: 99999999999999999999\r\n\r\nabc",
       "POST",
       "/b",
       {},
       {},
       ""},
      {"Content-Length with a plus sign",
       "POST /b HTTP/1.1\r\n" + H + "Content-Length: +3\r\n\r\nabcdef",
       "POST",
       "/b",
       {},
       {},
       "abc"},
      {"no Content-Length", "POST /b HTTP/1.1\r\n" + H + "\r\nabc", "POST", "/b", {}, {}, ""},
      {"bytes that are not UTF-8 in the head", "GET /\xC3(x HTTP/1.1\r\n" + H + "\r\n", "GET", "/\xEF\xBF\xBD(x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = exchange(c.request);
    // An assertion that stops the test, since without a 200 there is no echoed JSON for the checks
    // that follow.
    ASSERT_EQ(a.status(), 200) << a.raw;
    JSON j = a.json();
    EXPECT_EQ(j["method"], c.method);
    EXPECT_EQ(j["path"], c.path);
    EXPECT_EQ(j["query"].get<Map>(), c.query);
    auto headers = j["headers"].get<Map>();
    // Expected values are expanded too, because the echoed Host holds the real port. A missing
    // header reads as an empty string here and fails against the expected value.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(headers[name], expand(value)) << name;
    // The line "Junk" has no colon. Header names arrive in lower case, so this is the name it
    // would have had if it had been taken for a header.
    EXPECT_EQ(headers.count("junk"), 0u);
    EXPECT_EQ(j["body"], c.body);
  }
}

// Each of these inputs must end in a close with no byte sent and no call of the handler. The last
// request below differs: its head is complete, so it is answered, with 403 for the missing host.
TEST_F(HTTPServerTest, ClosesWithoutAnswerWhatIsNoRequest) {
  std::atomic<int> calls{0};
  serve(echo(&calls));
  for (const auto& [name, request] : std::vector<std::pair<const char*, std::string>>{
           {"nothing at all", ""},
           {"an empty head", "\r\n\r\n"},
           {"a request line of one word", "GET\r\nHost: {host}\r\n\r\n"},
           {"a target made only of ?", "GET ??? HTTP/1.1\r\nHost: {host}\r\n\r\n"},
           {"lines ended by a lone LF never end the head", "GET / HTTP/1.1\nHost: {host}\n\n"},
           {"the peer ends inside the head", "GET / HTTP/1.1\r\nHost: {host}\r\n"},
       }) {
    SCOPED_TRACE(name);
    bool closed = false;
    Answer a = exchange(request, &closed);
    // Checked besides the empty answer, since a server that just stayed silent until the read
    // timed out would give an empty answer as well.
    EXPECT_TRUE(closed);
    EXPECT_EQ(a.raw, "");
  }
  EXPECT_EQ(calls, 0);
  // A lone CR does not end a line either: the Host line is part of the
  // request line, so the request names no host.
  EXPECT_EQ(exchange("GET / HTTP/1.1\rHost: {host}\r\n\r\n").status(), 403);
}

TEST_F(HTTPServerTest, WaitsForTheBodyAcrossReceives) {
  serve(echo());
  Client client(port_);
  client.send(expand("POST /b HTTP/1.1\r\nHost: {host}\r\nContent-Length: 6\r\n\r\nab"));
  // The pauses make it likely that the three pieces reach the server in separate receives. It has
  // to add up 2 + 2 + 2 bytes to the six announced and answer then, as the client does not end its
  // side.
  std::this_thread::sleep_for(50ms);
  client.send("cd");
  std::this_thread::sleep_for(50ms);
  client.send("ef");  // complete: answered without the peer finishing
  Answer a = parseAnswer(client.readAll());
  EXPECT_EQ(a.json()["body"], "abcdef");
}

TEST(HTTPServerRequest, ReadsIntegersStrictly) {
  Request r;
  // The values are 64-bit: the largest and smallest are read exactly, and one past the largest
  // gives no value rather than a clamped one. One sign may stand in front; spaces, fractions,
  // exponents and hexadecimal are refused instead of being read up to the first odd character.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    r.query["k"] = text;
    EXPECT_EQ(r.intValue("k"), expected) << "'" << text << "'";
  }
  // A key that is not there gives the same result as one whose text cannot be read.
  EXPECT_EQ(r.intValue("missing"), std::nullopt);
}

// ---- Answers -------------------------------------------------------------------

TEST_F(HTTPServerTest, WritesEachKindOfAnswerExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  // The map is complete before the server starts and is not changed afterwards, so the handler can
  // read it without a lock.
  std::map<std::string, Response> answers = {
      {"/json", Response::json(JSON{{"b", 1}, {"a", {1, 2}}})},
      {"/nan", Response::json(JSON{{"x", std::nan("")}, {"y", inf}, {"z", -inf}}, 500)},
      {"/scalar", Response::json(JSON("text"))},
      {"/utf8", Response::json(JSON{{"name",
                                     "a\xFF"
                                     "b"}})},
      {"/cached", Response::data("JPEG", "image/jpeg", 200, true)},
      {"/fresh", Response::data("<p>", "text/html", 404, false)},
      {"/empty", Response::empty(404)},
      {"/teapot", Response::json(JSON::object(), 418)},
  };
  serve([&](Request request, Respond respond) { respond(answers.at(request.path)); });
  const std::string common = "Access-Control-Allow-Origin: {origin}\r\nConnection: close\r\n";
  // Whole answers are compared byte for byte, so the order of the headers counts as well. Members
  // keep the order they were inserted in, "b" before "a". NaN and both infinities become null, a
  // value that is no object or array becomes {}, and the byte FF becomes the three bytes EF BF BD:
  // {"name":"a?b"} with that character in place of the question mark is 16 bytes long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/json", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n" + common +
                    "Cache-Control: no-store\r\n\r\n{\"b\":1,\"a\":[1,2]}"},
      {"/nan", "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 28\r\n" +
                   common + "Cache-Control: no-store\r\n\r\n{\"x\":null,\"y\":null,\"z\":null}"},
      {"/scalar", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + common +
                      "Cache-Control: no-store\r\n\r\n{}"},
      {"/utf8", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\n" + common +
                    "Cache-Control: no-store\r\n\r\n{\"name\":\"a\xEF\xBF\xBD"
                    "b\"}"},
      {"/cached", "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n" + common +
                      "Cache-Control: max-age=3600\r\nVary: Sec-Fetch-Site\r\n\r\nJPEG"},
      {"/fresh", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 3\r\n" + common +
                     "Cache-Control: no-store\r\n\r\n<p>"},
      {"/empty", "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 0\r\n" + common + "\r\n"},
      {"/teapot", "HTTP/1.1 418 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n" + common +
                      "Cache-Control: no-store\r\n\r\n{}"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    bool closed = false;
    Client client(port_);
    client.send(expand("GET " + path + " HTTP/1.1\r\nHost: {host}\r\n\r\n"));  // no finish: the server closes
    EXPECT_EQ(client.readAll(&closed), expand(expected));
    EXPECT_TRUE(closed);
  }
}

TEST_F(HTTPServerTest, NamesTheReasonOfEveryStatus) {
  // The path carries the status wanted: "/404" without its slash gives 404. Statuses the server
  // has no reason text for, such as 302 and 418, are expected with "OK".
  serve([](Request request, Respond respond) { respond(Response::empty(std::stoi(request.path.substr(1)))); });
  for (const auto& [status, line] : std::vector<std::pair<int, std::string>>{
           {200, "HTTP/1.1 200 OK"},
           {206, "HTTP/1.1 206 Partial Content"},
           {400, "HTTP/1.1 400 Bad Request"},
           {403, "HTTP/1.1 403 Forbidden"},
           {404, "HTTP/1.1 404 Not Found"},
           {409, "HTTP/1.1 409 Conflict"},
           {500, "HTTP/1.1 500 Internal Server Error"},
           {302, "HTTP/1.1 302 OK"},
           {418, "HTTP/1.1 418 OK"},
       }) {
    EXPECT_EQ(get("/" + std::to_string(status)).statusLine, line);
  }
}

// ---- Files -----------------------------------------------------------------------

std::string patterned(size_t size) {
  // The bytes repeat every 251 places, and the second term shifts the pattern by one for each 64
  // KiB, so a block sent twice, left out or taken from another offset does not look right. Byte 0
  // is 0, byte 1 is 7 and byte 36 is 252 % 251 = 1.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 65536) % 251);
  return bytes;
}

TEST_F(HTTPServerTest, StreamsFilesWithByteRanges) {
  test::TempDir dir;
  // The big file is larger than the 8 MiB that one range answer may carry, the small one far below
  // it, so both the cut and the uncut case come up.
  const std::string small = patterned(10000), big = patterned(20 * 1024 * 1024);
  test::writeFile(dir / "small.bin", small);
  test::writeFile(dir / "big.bin", big);
  test::writeFile(dir / "empty.bin", "");
  std::filesystem::create_directories(dir / "folder");
  std::filesystem::create_symlink(dir / "small.bin", dir / "link.bin");
  std::filesystem::create_symlink("/dev/zero", dir / "zero.bin");
  // Opening a fifo for reading normally blocks until a writer comes, and none does here: a server
  // that opened it plainly would hang instead of answering 404.
  ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0644), 0);
  serve([&](Request request, Respond respond) { respond(Response::file(dir / request.path.substr(1), "video/mp4")); });

  struct Case {
    std::string file, range;  // range: the header value, empty for none
    int status;
    std::string contentRange;  // empty for none
    size_t start, length;
  };
  // Of 10,000 bytes, "-500" means the last 500, from 9500 on. A start past the end moves back to
  // the last byte, 9999, and 100-50 gives a 206 with no bytes. An open range of the big file stops
  // after 8 MiB, at 8388607, whereas from 20000000 the remaining 971,520 bytes fit and all go out.
  // Without a Range header the file is sent whole, whatever its size. A unit other than bytes is
  // ignored.
  const std::vector<Case> cases = {
      {"small.bin", "", 200, "", 0, 10000},
      {"small.bin", "bytes=-500", 206, "bytes 9500-9999/10000", 9500, 500},
      {"small.bin", "bytes=9999999-", 206, "bytes 9999-9999/10000", 9999, 1},
      {"small.bin", "bytes=100-50", 206, "bytes 100-50/10000", 100, 0},
      {"small.bin", "items=0-1", 200, "", 0, 10000},
      {"small.bin", "bytes=0-99", 206, "bytes 0-99/10000", 0, 100},
      {"small.bin", "bytes=5000-", 206, "bytes 5000-9999/10000", 5000, 5000},
      {"small.bin", "bytes=-20000", 206, "bytes 0-9999/10000", 0, 10000},
      {"small.bin", "bytes=x-10", 206, "bytes 0-10/10000", 0, 11},
      {"small.bin", "bytes=10-20-30", 206, "bytes 10-20/10000", 10, 11},
      {"small.bin", "bytes=-0", 206, "bytes 0-0/10000", 0, 1},
      {"small.bin", "bytes=0-999999", 206, "bytes 0-9999/10000", 0, 10000},
      {"big.bin", "bytes=0-", 206, "bytes 0-8388607/20971520", 0, 8388608},
      {"big.bin", "bytes=20000000-", 206, "bytes 20000000-20971519/20971520", 20000000, 971520},
      {"big.bin", "", 200, "", 0, 20971520},
      {"empty.bin", "", 200, "", 0, 0},
      // No byte to name in an empty file: the range is ignored.
      {"empty.bin", "bytes=0-", 200, "", 0, 0},
      {"empty.bin", "bytes=-500", 200, "", 0, 0},
      {"empty.bin", "bytes=0-0", 200, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.range);
    Answer a = get("/" + c.file, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status(), c.status);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(a.header("Content-Range").value_or(""), c.contentRange);
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    // The last arm makes a new string, so the whole expression is a temporary copy, and the
    // reference keeps it alive until the end of the round.
    const std::string& content = c.file == "big.bin" ? big : c.file == "small.bin" ? small : std::string();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch, up to
    // 20 MiB each.
    EXPECT_TRUE(a.body == content.substr(c.start, c.length)) << "body of " << a.body.size() << " bytes differs";
  }

  // The whole head of a range answer.
  const std::string head = expand(
      "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: 500\r\n"
      "Access-Control-Allow-Origin: {origin}\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
      "Cache-Control: no-store\r\nContent-Range: bytes 9500-9999/10000\r\n\r\n");
  EXPECT_EQ(get("/small.bin", "Range: bytes=-500\r\n").raw, head + small.substr(9500));

  // Nothing to serve: a missing file, a folder, a fifo, or anything reached
  // through a link at the path's end, a regular file included.
  for (const char* name : {"/missing.bin", "/folder", "/fifo.bin", "/link.bin", "/zero.bin"}) {
    SCOPED_TRACE(name);
    // The zero device and the plain file reached through links get the same 404 as a missing file,
    // so the answer does not tell these cases apart.
    EXPECT_EQ(get(name).raw, expand("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
                                    "Access-Control-Allow-Origin: {origin}\r\nConnection: close\r\n\r\n"
                                    "{\"error\":\"not found\"}"));
  }
}

// A picture file sent by the server goes out exactly as the same bytes
// answered from memory would (the route answered those before), whatever the
// range asked, small or too large for one send; one that cannot be opened is
// 404 with an empty body.
TEST_F(HTTPServerTest, SendsAKeptPictureFileExactlyAsItsBytes) {
  test::TempDir dir;
  // The second size is over 8 MiB and no round number, so its last piece is a short one.
  const std::string small = patterned(104000), big = patterned(9 * 1024 * 1024 + 17);
  test::writeFile(dir / "small.jpg", small);
  test::writeFile(dir / "big.jpg", big);
  test::writeFile(dir / "empty.jpg", "");
  std::filesystem::create_directories(dir / "folder.jpg");
  std::filesystem::create_symlink(dir / "small.jpg", dir / "link.jpg");
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);
  // Two routes give the same picture: under "/bytes/", seven characters long, it is read into
  // memory and sent as data, and otherwise the server sends the file itself. The first is the
  // yardstick for the second.
  serve([&](Request request, Respond respond) {
    if (request.path.starts_with("/bytes/"))
      return respond(Response::data(test::readFile(dir / request.path.substr(7)), "image/jpeg", 200, true));
    respond(Response::cachedFile(dir / request.path.substr(1), "image/jpeg"));
  });
  for (const char* name : {"small.jpg", "big.jpg", "empty.jpg"}) {
    SCOPED_TRACE(name);
    const Answer fromMemory = get(std::string("/bytes/") + name);
    ASSERT_EQ(fromMemory.status(), 200);
    const Answer sent = get(std::string("/") + name);
    EXPECT_TRUE(sent.raw == fromMemory.raw) << "the answers differ: " << sent.statusLine << ", "
                                            << sent.body.size() << " bytes";
    EXPECT_EQ(sent.header("Vary"), "Sec-Fetch-Site");
    EXPECT_EQ(sent.header("Cache-Control"), "max-age=3600");
    // A range is not looked at: the picture goes out whole.
    EXPECT_TRUE(get(std::string("/") + name, "Range: bytes=0-9\r\n").raw == fromMemory.raw);
  }
  // A reader that takes its bytes slowly gets them all.
  Client slow(port_, "127.0.0.1", 4096);
  slow.send(expand("GET /big.jpg HTTP/1.1\r\nHost: {host}\r\n\r\n"));
  // While the client reads nothing, its small receive buffer and then the server's send buffer
  // fill up. The server has to stop in the middle of the file and later go on from the right
  // place.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(parseAnswer(slow.readAll()).body == big);

  // Unlike the 404 of Response::file, which carries a JSON error, this one has an empty body and a
  // length of 0.
  const std::string notFound = expand(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
      "Access-Control-Allow-Origin: {origin}\r\nConnection: close\r\n\r\n");
  for (const char* name : {"/missing.jpg", "/folder.jpg", "/fifo.jpg", "/link.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get(name).raw, notFound);
  }
}

// Peers that close while their answer is on its way cost only their own
// answer: the others sent at the same time arrive whole, and every
// descriptor comes back (checked when the server goes, in the test build).
TEST_F(HTTPServerTest, AClientClosingMidSendLosesNothingElse) {
  // Under the default action one send to a closed peer without protection would end the whole test
  // process, so the test also shows that no way of sending, from memory or from a file, leaves
  // that out.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  test::TempDir dir;
  const std::string picture = patterned(3 * 1024 * 1024 + 5);
  test::writeFile(dir / "p.jpg", picture);
  const std::string json(200000, 'x');
  serve([&](Request request, Respond respond) {
    if (request.path == "/p.jpg") return respond(Response::cachedFile(dir / "p.jpg", "image/jpeg"));
    if (request.path == "/file") return respond(Response::file(dir / "p.jpg", "image/jpeg"));
    respond(Response::json(JSON{{"text", json}}));
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Client>> leaving, staying;
    const char* paths[] = {"/p.jpg", "/file", "/json"};
    for (int i = 0; i < 12; ++i) {
      // Even clients leave and odd ones stay. As the paths go round in threes, both groups get
      // each kind of answer.
      auto& group = i % 2 == 0 ? leaving : staying;
      // Small receive buffers, so the answers cannot all be in flight at once.
      group.push_back(std::make_unique<Client>(port_, "127.0.0.1", 8192));
      group.back()->send(expand(std::string("GET ") + paths[i % 3] + " HTTP/1.1\r\nHost: {host}\r\n\r\n"));
    }
    for (auto& client : leaving) {
      // Waiting for some bytes makes sure that the answer has begun; the reset then strikes while
      // the rest is still to be sent.
      EXPECT_GT(client->readAll(nullptr, 10000).size(), 0u);
      client->reset();
    }
    for (size_t i = 0; i < staying.size(); ++i) {
      const Answer a = parseAnswer(staying[i]->readAll());
      EXPECT_EQ(a.status(), 200);
      // Staying client i was the connection numbered 2i + 1: the first is number 1 and asked for
      // "/file", the second number 3 for "/p.jpg", the third number 5 for "/json".
      const std::string& path = paths[(2 * i + 1) % 3];
      if (path == "/json") {
        EXPECT_EQ(a.json()["text"], json);
      } else {
        EXPECT_TRUE(a.body == picture) << path << ": " << a.body.size() << " bytes";
      }
    }
  }
  EXPECT_EQ(get("/json").status(), 200);
  // The server goes before the old signal action returns, so that whatever it still sends while
  // closing also runs under the default one.
  server_.reset();
  std::signal(SIGPIPE, previous);
}

// ---- Cross-site safety and limits ----------------------------------------------------

TEST_F(HTTPServerTest, ServesOnlyRequestsAddressedToTheAgentFromItsOwnPage) {
  std::atomic<int> calls{0};
  serve(echo(&calls));
  // A neighbouring port that differs from the server's and is still a valid number: 65535 has no
  // next one, so 1 is used there.
  const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const std::vector<std::pair<std::string, int>> cases = {
      {"Host: {host}\r\n", 200},
      {"Host: localhost:{port}\r\n", 200},
      {"Host: LocalHost:{port}\r\n", 200},
      {"Host: {host}\r\nOrigin: http://127.0.0.1:{port}\r\n", 200},
      {"Host: {host}\r\nOrigin: http://localhost:{port}\r\n", 200},
      {"", 403},  // no Host at all
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:{port}\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + other + "\r\n", 403},
      {"Host: {host}\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: {host}\r\nOrigin: null\r\n", 403},
      {"Host: {host}\r\nOrigin: \r\n", 403},
      {"Host: {host}\r\nOrigin: https://127.0.0.1:{port}\r\n", 403},
      {"Host: {host}\r\nOrigin: http://127.0.0.1:{port}.evil.example\r\n", 403},
      {"Host: {host}\r\nOrigin: http://127.0.0.1:" + other + "\r\n", 403},
      // What a browser says of the page that made the request.
      {"Host: {host}\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Host: {host}\r\nSec-Fetch-Site: none\r\n", 200},
      {"Host: {host}\r\nOrigin: http://127.0.0.1:{port}\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Host: {host}\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: {host}\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"Host: {host}\r\nSec-Fetch-Site: Cross-Site\r\n", 403},
      {"Host: localhost:{port}\r\nSec-Fetch-Site:  same-site \r\n", 403},
  };
  int allowed = 0;
  for (const auto& [headers, status] : cases) {
    SCOPED_TRACE(headers);
    Answer a = exchange("POST /x HTTP/1.1\r\n" + headers + "Content-Length: 2\r\n\r\n{}");
    EXPECT_EQ(a.status(), status);
    if (status == 200) ++allowed;
    if (status == 403) {
      // The refusal names the server's own origin, not the one the request gave, so a foreign
      // page's script is not allowed to read it either.
      EXPECT_EQ(a.raw, expand("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
                              "Access-Control-Allow-Origin: {origin}\r\nConnection: close\r\n"
                              "Cache-Control: no-store\r\n\r\n{\"error\":\"forbidden\"}"));
    }
  }
  EXPECT_EQ(calls, allowed);  // refused requests never reach the handler

  // A plain link or picture of another site's page: a GET without Origin.
  for (const char* site : {"cross-site", "same-site"}) {
    EXPECT_EQ(get("/cancel", std::string("Sec-Fetch-Site: ") + site + "\r\n").status(), 403) << site;
  }
  EXPECT_EQ(calls, allowed);
}

TEST_F(HTTPServerTest, EveryAnswerNamesTheAllowedOriginTheRequestCameFrom) {
  test::TempDir dir;
  test::writeFile(dir / "clip.mp4", "0123456789");
  serve([&](Request request, Respond respond) {
    if (request.path == "/json") return respond(Response::json({{"ok", true}}));
    if (request.path == "/data") return respond(Response::data("bytes", "image/jpeg", 200, true));
    if (request.path == "/empty") return respond(Response::empty(204));
    if (request.path == "/file") return respond(Response::file(dir / "clip.mp4", "video/mp4"));
    respond(Response::file(dir / "missing.mp4", "video/mp4"));
  });
  const std::string byAddress = expand("http://127.0.0.1:{port}"), byName = expand("http://localhost:{port}");
  // A foreign origin is refused, but its answer still names the address form, as does a request
  // without Origin. localhost is named when the Origin itself said so, and then in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", byAddress},
      {"Origin: http://127.0.0.1:{port}\r\n", byAddress},
      {"Origin: http://localhost:{port}\r\n", byName},
      {"Origin: http://LocalHost:{port}\r\n", byName},
      {"Host: localhost:{port}\r\n", byAddress},  // the host alone says nothing of the page
      {"Origin: http://evil.example\r\n", byAddress},
  };
  for (const auto& [headers, origin] : cases) {
    for (const char* target : {"/json", "/data", "/empty", "/file", "/missing"}) {
      SCOPED_TRACE(headers + target);
      // The one case that brings its own Host line must not get a second one in front of it.
      const bool ownHost = headers.rfind("Host:", 0) == 0;
      Answer a = exchange(std::string("GET ") + target + " HTTP/1.1\r\n" + (ownHost ? "" : "Host: {host}\r\n") +
                          headers + "\r\n");
      // Even the refused requests have to be answered here: a silent close has no headers to
      // check.
      EXPECT_NE(a.status(), 0);
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), origin);
    }
  }
}

TEST_F(HTTPServerTest, RefusesAForeignRequestBeforeItsBodyIsSent) {
  std::atomic<int> calls{0};
  serve(echo(&calls));
  for (const char* foreign : {"Origin: http://evil.example\r\n", "Sec-Fetch-Site: cross-site\r\n", ""}) {
    SCOPED_TRACE(foreign);
    // 200 MiB announced, none of it sent: the answer comes from the head alone.
    Client client(port_);
    // The empty entry stands for a foreign host; the other two send the right Host, so that the
    // named header alone causes the refusal. The announced size lies below the general body limit,
    // so the answer is 403 and not "request too large".
    client.send(expand("POST /upload HTTP/1.1\r\n") + (*foreign ? "Host: {host}\r\n" : "Host: evil.example\r\n") +
                foreign + "Content-Length: 209715200\r\n\r\n");
    bool closed = false;
    Answer a = parseAnswer(client.readAll(&closed));
    EXPECT_EQ(a.status(), 403);
    EXPECT_EQ(a.json()["error"], "forbidden");
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(calls, 0);
}

// ---- Accounts -------------------------------------------------------------------

// The account the lookup names for each connection decides, before anything
// of the request is read: the agent's own and root are served; any other,
// and a lookup that fails, are refused, the failure with a log line.
TEST_F(HTTPServerTest, ServesTheAgentsOwnAccountAndRootOnly) {
  struct Case {
    std::optional<uint32_t> account;  // absent: the lookup fails
    int status;
  };
  const std::vector<Case> cases = {
      {::geteuid(), 200}, {0, 200}, {::geteuid() + 1, 403}, {65534, 403}, {std::nullopt, 403}};
  std::atomic<int> calls{0};
  // Needs no lock: it is changed between connections, after the former answer has been read to its
  // end, and the lookup reads it when the next connection comes.
  std::optional<uint32_t> named;
  std::atomic<int> lookups{0};
  std::atomic<bool> unread{true};
  std::atomic<size_t> requestSize{0};
  HTTPServer::Limits limits;
  // Runs in the server for a new connection, in place of the real lookup. Peeking takes nothing
  // away, so if the server had read any of the request before asking, fewer bytes than requestSize
  // would be left here and `unread` would turn false.
  limits.peerAccount = [&](int socket) -> uint32_t {
    ++lookups;
    // Once the request has come, all of it is still there to be read.
    pollfd wait{socket, POLLIN, 0};
    // Has to be larger than the request; otherwise the count could not reach requestSize and the
    // check would fail for a server that read nothing.
    char bytes[256];
    if (::poll(&wait, 1, 5000) != 1 ||
        ::recv(socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(requestSize.load()))
      unread = false;
    // Stands for a lookup that cannot tell the account. The server has to refuse the connection,
    // and this text has to appear in its log line.
    if (!named) throw PeerAccounts::LookupError("no answer from the kernel");
    return *named;
  };
  serve(echo(&calls), limits);
  const std::string request = expand("POST /index HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n{}");
  // Set before the first connection, since the lookup compares with it.
  requestSize = request.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account ? std::to_string(*c.account) : "failed lookup");
    named = c.account;
    const int before = calls;
    // A new capture for each case, begun before the connection, so that a log line is counted to
    // the case that caused it.
    test::StderrCapture capture;
    bool closed = false;
    Client client(port_);
    client.send(request);
    Answer a = parseAnswer(client.readAll(&closed));
    const std::string logged = capture.finish();
    EXPECT_EQ(a.status(), c.status);
    EXPECT_TRUE(closed);
    EXPECT_EQ(calls - before, c.status == 200 ? 1 : 0);
    if (c.status == 403) {
      EXPECT_EQ(a.json(), JSON({{"error", "forbidden"}}));
    }
    if (c.account) {
      // An account that is known but not allowed is refused without a log line; just the failed
      // lookup writes one.
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged,
                "[agent] akun di ujung lain sambungan tidak diketahui (no answer from the kernel) — sambungan "
                "ditolak\n");
    }
  }
  // One lookup for each connection, the refused ones included.
  EXPECT_EQ(lookups, static_cast<int>(cases.size()));
  EXPECT_TRUE(unread);
}

// With the kernel's own answer: a child that has become "nobody" is refused
// on every route, whatever it sends; this account is served.
TEST_F(HTTPServerTest, RefusesAnotherAccountByTheKernelsSocketTable) {
  // Changing to another account takes root's rights, so elsewhere the test is skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another account";
  std::atomic<int> calls{0};
  serve(echo(&calls));
  EXPECT_EQ(test::inChild([&] {
              // The group changes first: once the user is no longer root, the process may not
              // change its group any more. All three ids are set, so that no way back to root
              // remains.
              ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
              ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
              for (const char* request :
                   {"GET /status HTTP/1.1\r\nHost: {host}\r\n\r\n",
                    "POST /index HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n{}"}) {
                Answer a = exchange(request);
                EXPECT_EQ(a.status(), 403) << a.raw;
                EXPECT_EQ(a.json(), JSON({{"error", "forbidden"}}));
              }
            }),
            0);
  // The handler runs in the parent, where the server lives, so a request of the child's that got
  // through would be counted here.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(get("/status").status(), 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(HTTPServerTest, CapsTheBodyBytesHeldAcrossConnections) {
  std::mutex m;
  std::vector<Respond> parked;
  serve(
      [&](Request request, Respond respond) {
        if (request.path == "/park") {
          std::lock_guard<std::mutex> lock(m);
          // Keeping the answer function leaves the request unanswered, and its body goes on
          // counting against the limit until the function is called.
          parked.push_back(respond);
          return;
        }
        respond(Response::json(JSON{{"size", request.body.size()}}));
      },
      HTTPServer::Limits{.maxBodyBytesHeld = 1000});
  // A complete request with a body of `size` bytes. Where a test wants a body announced but not
  // sent, it writes the head itself.
  auto post = [&](const std::string& path, size_t size) {
    return expand("POST " + path + " HTTP/1.1\r\nHost: {host}\r\nContent-Length: " + std::to_string(size) +
                  "\r\n\r\n") +
           std::string(size, 'b');
  };

  // 600 bytes held while the handler works on them...
  Client first(port_);
  first.send(post("/park", 600));
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return parked.size() == 1;
  }));
  // ... leave 400 for every other connection.
  Client second(port_);
  // 600 + 401 is one byte over the limit of 1000. Only the head is sent, so the refusal comes from
  // the announced length.
  second.send(expand("POST /x HTTP/1.1\r\nHost: {host}\r\nContent-Length: 401\r\n\r\n"));
  Answer refused = parseAnswer(second.readAll());
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.json()["error"], "request too large");
  EXPECT_EQ(exchange(post("/x", 400)).json()["size"], 400);
  // A body being read holds its share as well. A probe holding its own
  // when the slow head is read gets that head refused: it is sent again.
  std::unique_ptr<Client> slow;
  // With 600 parked and 300 announced by the slow request, 100 bytes are left, so 101 are refused
  // and 100 still fit. The attempt is repeated because the server may not have read the slow head
  // yet, in which case the probe's 101 bytes still find room.
  ASSERT_TRUE(test::waitUntil([&] {
    if (!slow || slow->answered()) {
      slow = std::make_unique<Client>(port_);
      slow->send(expand("POST /x HTTP/1.1\r\nHost: {host}\r\nContent-Length: 300\r\n\r\nabc"));
    }
    return exchange(post("/x", 101)).status() == 400;
  }));
  EXPECT_EQ(exchange(post("/x", 100)).json()["size"], 100);
  // Three bytes went with the head, so 297 complete the 300 announced.
  slow->send(std::string(297, 'c'));
  EXPECT_EQ(parseAnswer(slow->readAll()).json()["size"], 300);

  // Once answered, the parked body is given back.
  {
    std::lock_guard<std::mutex> lock(m);
    parked.front()(Response::json(JSON{{"parked", true}}));
  }
  EXPECT_EQ(parseAnswer(first.readAll()).json()["parked"], true);
  // Takes the whole limit in one request, which works only if the shares of all the earlier ones,
  // refused or answered, have come back.
  EXPECT_EQ(exchange(post("/x", 1000)).json()["size"], 1000);
}

TEST_F(HTTPServerTest, RefusesRequestsTooLargeAndCloses) {
  std::atomic<int> calls{0};
  serve(echo(&calls));
  // A head of exactly `size` bytes before the blank line.
  auto headOf = [&](size_t size) {
    // The size covers the request line and the headers, not the blank line. It must be at least
    // the length of `start`, as the subtraction is unsigned.
    std::string start = expand("GET /big HTTP/1.1\r\nHost: {host}\r\nX-Pad: ");
    return start + std::string(size - start.size(), 'p') + "\r\n\r\n";
  };
  const std::string tooLarge = expand(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
      "Access-Control-Allow-Origin: {origin}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n"
      "{\"error\":\"request too large\"}");

  // The limit itself, 64 KiB, still passes and one byte more does not.
  EXPECT_EQ(exchange(headOf(65536)).status(), 200);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(exchange(headOf(65537)).raw, tooLarge);
  {
    // A head that never ends is refused once it passes the limit, while the
    // peer is still sending.
    Client client(port_);
    client.send(expand("GET /big HTTP/1.1\r\nHost: {host}\r\nX-Pad: ") + std::string(70000, 'p'));
    bool closed = false;
    EXPECT_EQ(client.readAll(&closed), tooLarge);
    EXPECT_TRUE(closed);
  }
  {
    // A body announced over 256 MiB is refused before it is sent.
    Client client(port_);
    client.send(expand("POST /big HTTP/1.1\r\nHost: {host}\r\nContent-Length: 268435457\r\n\r\nabc"));
    bool closed = false;
    EXPECT_EQ(client.readAll(&closed), tooLarge);
    EXPECT_TRUE(closed);
  }
  // Just the head of 65,536 bytes reached the handler; the three refused requests did not.
  EXPECT_EQ(calls, 1);
  // 256 MiB itself is allowed (here the peer ends after 3 bytes).
  Answer a = exchange("POST /big HTTP/1.1\r\nHost: {host}\r\nContent-Length: 268435456\r\n\r\nabc");
  EXPECT_EQ(a.json()["body"], "abc");
}

TEST_F(HTTPServerTest, ClosesSilentConnectionsButNotSlowHandlers) {
  test::LoopThread main;
  serve(
      [&](Request request, Respond respond) {
        // The handler returns at once and the answer comes from the loop a second later. The
        // connection is silent all that time, for more than twice the 400 ms allowed, and still
        // has to be answered.
        auto delay = request.path == "/slow" ? 1000ms : 0ms;  // well past the idle time-out
        main.loop.postAfter(delay, [respond] { respond(Response::json(JSON{{"ok", true}})); });
      },
      400ms);
  {
    Client silent(port_);
    bool closed = false;
    EXPECT_EQ(silent.readAll(&closed), "");
    EXPECT_TRUE(closed) << "the server did not close a silent connection";
  }
  {
    Client halfway(port_);
    halfway.send(expand("GET / HTTP/1.1\r\nHost: {host}\r\n"));
    bool closed = false;
    EXPECT_EQ(halfway.readAll(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // Silence is measured between receives, not over the whole request.
    Client trickle(port_);
    // Five parts 100 ms apart take about 400 ms from first to last, as long as the whole idle
    // time, while each single pause stays far below it.
    for (const char* part : {"GET / HTTP/1.1\r\n", "Host: {host}\r\n", "X-A: 1\r\n", "X-B: 2\r\n", "\r\n"}) {
      trickle.send(expand(part));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(parseAnswer(trickle.readAll()).status(), 200);
  }
  EXPECT_EQ(get("/slow").status(), 200);
}

TEST_F(HTTPServerTest, GivesTheWholeHeadADeadline) {
  // The idle time of 30 s is longer than the client waits for a read, so a close seen in time can
  // only come from the head's deadline.
  serve(echo(), HTTPServer::Limits{.idleTimeout = 30s, .headDeadline = 500ms});
  // One byte every 50 ms: never silent, never done.
  Client trickle(port_);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Over 1,000 bytes at 50 ms each would take more than 50 s, so the head cannot be complete
    // before the deadline of half a second.
    const std::string head = expand("GET /status HTTP/1.1\r\nHost: {host}\r\nX-Pad: ") + std::string(1000, 'p');
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      trickle.send(head.substr(i, 1));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Others are answered meanwhile.
  EXPECT_EQ(get("/status").status(), 200);
  bool closed = false;
  EXPECT_EQ(trickle.readAll(&closed), "");
  EXPECT_TRUE(closed) << "the trickling connection was not closed at its deadline";
  // Set before the join, or the sender would go on through the rest of its bytes. Sends after the
  // server's close fail quietly. The checks above do not leave the test on failure, since a thread
  // not yet joined would end the process when destroyed.
  stop = true;
  sender.join();

  // The deadline is the head's only: a body may take longer.
  Client body(port_);
  body.send(expand("POST /b HTTP/1.1\r\nHost: {host}\r\nContent-Length: 8\r\n\r\n"));
  // Eight bytes 100 ms apart take 800 ms, past the 500 ms that a head may take.
  for (char c : std::string("abcdefgh")) {
    std::this_thread::sleep_for(100ms);
    body.send(std::string(1, c));
  }
  EXPECT_EQ(parseAnswer(body.readAll()).json()["body"], "abcdefgh");
}

TEST_F(HTTPServerTest, GivesTheBodyADeadlineByItsLength) {
  // 300 ms for any body, and a millisecond for each byte.
  serve(echo(), HTTPServer::Limits{.idleTimeout = 30s, .headDeadline = 30s, .bodyDeadline = 300ms, .minBodyRate = 1000});
  {
    // One byte every 50 ms: never silent, but 100 bytes would take 5 s.
    Client trickle(port_);
    // 100 bytes have 300 ms + 100 ms = 400 ms.
    trickle.send(expand("POST /b HTTP/1.1\r\nHost: {host}\r\nContent-Length: 100\r\n\r\n"));
    // A flag of its own stops the sender early, as in the head's test, so that the join does not
    // wait out the full five seconds.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (int i = 0; i < 100 && !stop; ++i) {
        trickle.send("b");
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_EQ(get("/status").status(), 200);
    bool closed = false;
    EXPECT_EQ(trickle.readAll(&closed), "");
    EXPECT_TRUE(closed) << "the trickled body was not closed at its deadline";
    stop = true;
    sender.join();
  }
  // 4,000 bytes have 4.3 s: sent in 8 parts over about 0.8 s, well past the 300 ms.
  Client body(port_);
  body.send(expand("POST /b HTTP/1.1\r\nHost: {host}\r\nContent-Length: 4000\r\n\r\n"));
  for (char c : std::string("abcdefgh")) {
    std::this_thread::sleep_for(100ms);
    body.send(std::string(500, c));
  }
  EXPECT_EQ(parseAnswer(body.readAll()).json()["body"].get<std::string>().size(), 4000u);
}

TEST_F(HTTPServerTest, MakesRoomByClosingTheOldestUnfinishedRequest) {
  // The four slow connections fill the limit, so the next request takes the place of the oldest,
  // slow[0]. Once that request is answered, three slow ones remain and a fourth connection fits
  // again without a close. Opening one more slow connection fills the limit anew, and the next
  // request costs slow[1].
  serve(echo(), HTTPServer::Limits{.maxDescriptors = 4});
  // Accepted in the order they connect: a body half sent, then three heads half sent.
  std::vector<std::unique_ptr<Client>> slow;
  auto openSlow = [&](const std::string& start) {
    slow.push_back(std::make_unique<Client>(port_));
    slow.back()->send(expand(start));
  };
  openSlow("POST /b HTTP/1.1\r\nHost: {host}\r\nContent-Length: 10\r\n\r\nabc");
  for (int i = 0; i < 3; ++i) openSlow("GET /s HTTP/1.1\r\nHost: {host}\r\n");
  // A whole request past the limit is served: the oldest unfinished one made room.
  EXPECT_EQ(get("/status").status(), 200);
  bool closed = false;
  EXPECT_EQ(slow[0]->readAll(&closed), "");
  EXPECT_TRUE(closed);
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(slow[i]->answered()) << i;
  // Within the limit again, nobody has to go.
  EXPECT_EQ(get("/status").status(), 200);
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(slow[i]->answered()) << i;
  // Full again: the next oldest goes.
  openSlow("GET /s HTTP/1.1\r\nHost: {host}\r\n");
  EXPECT_EQ(get("/status").status(), 200);
  EXPECT_EQ(slow[1]->readAll(&closed), "");
  EXPECT_TRUE(closed);
  // Those that finish their request are served.
  for (size_t i = 2; i < slow.size(); ++i) {
    // The head lacked just its blank line, so these two bytes complete the request.
    slow[i]->send("\r\n");
    EXPECT_EQ(parseAnswer(slow[i]->readAll()).status(), 200) << i;
  }
}

// Connections that send the start of a request, then a byte every 20 ms and
// never finish it; one the server closes is opened again at once.
class SlowPeers {
 public:
  // All connections are opened before the thread starts; from then on the thread alone touches the
  // descriptors, so they need no lock.
  SlowPeers(uint16_t port, int count, std::string start, std::string drip)
      : port_(port), start_(std::move(start)), drip_(std::move(drip)), fds_(static_cast<size_t>(count), -1) {
    for (int& fd : fds_) fd = open();
    thread_ = std::thread([this] { run(); });
  }
  // Stops and joins the thread before closing: closed earlier, a descriptor's number could be
  // given to another file while the thread still writes to it.
  ~SlowPeers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int reopened() const { return reopened_; }

 private:
  // Gives -1 when the connection fails; run() treats that like a closed one and tries again on its
  // next pass.
  int open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    (void)::send(fd, start_.data(), start_.size(), MSG_NOSIGNAL);
    return fd;
  }
  void run() {
    while (!stop_) {
      for (int& fd : fds_) {
        char byte;
        // Asks without waiting whether the server has closed. EAGAIN means open and quiet, so the
        // next drip follows; 0 or another error means closed, so the connection is opened anew and
        // counted.
        ssize_t n = fd < 0 ? 0 : ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (fd < 0 || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          if (fd >= 0) ::close(fd);
          fd = open();
          ++reopened_;
          continue;
        }
        (void)::send(fd, drip_.data(), drip_.size(), MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  uint16_t port_;
  std::string start_, drip_;
  std::vector<int> fds_;
  // Both are shared with the test's thread, which sets the first and reads the second while run()
  // is going.
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

TEST_F(HTTPServerTest, KeepsAnsweringBesideSlowPeersThatReconnect) {
  struct Case {
    const char* name;
    std::string start, drip;
  };
  const std::vector<Case> cases = {
      {"heads that never end", "GET /status HTTP/1.1\r\nHost: {host}\r\nX-Pad: ", "p"},
      {"bodies that never end", "POST /index HTTP/1.1\r\nHost: {host}\r\nContent-Length: 8192\r\n\r\n", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // More slow peers than the limit, with deadlines that keep them coming back.
    serve(echo(), HTTPServer::Limits{.headDeadline = 300ms, .maxDescriptors = 30, .bodyDeadline = 300ms});
    // Made after serve(), whose port it needs, and gone before the next round puts another server
    // in place.
    SlowPeers peers(port_, 40, expand(c.start), c.drip);
    // Waits for as many reconnects as there are peers, so that the requests below meet a server
    // already busy closing and accepting connections.
    ASSERT_TRUE(test::waitUntil([&] { return peers.reopened() >= 40; }));
    int answered = 0;
    // Each success adds one; a closed connection or another status adds nothing, so a single lost
    // request shows in the sum.
    for (int i = 0; i < 30; ++i) answered += get("/status").status() == 200;
    EXPECT_EQ(answered, 30);
  }
}

TEST_F(HTTPServerTest, ClosesTheNewestConnectionPastTheCap) {
  // The handler fills the list on the server's side while the test reads it, so every access takes
  // the lock.
  std::mutex m;
  std::vector<Respond> parked;
  serve(
      [&](Request request, Respond respond) {
        if (request.path != "/park") return respond(Response::json(JSON{{"ok", true}}));
        std::lock_guard<std::mutex> lock(m);
        parked.push_back(respond);
      },
      HTTPServer::Limits{.maxDescriptors = 3});
  auto parkedCount = [&] {
    std::lock_guard<std::mutex> lock(m);
    return parked.size();
  };
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port_));
    open.back()->send(expand("GET /park HTTP/1.1\r\nHost: {host}\r\n\r\n"));
    // Waiting for each request before opening the next fixes the order, so parked[i] belongs to
    // open[i]. These requests are complete and being handled, so unlike unfinished ones they are
    // not closed to make room.
    ASSERT_TRUE(test::waitUntil([&] { return parkedCount() == static_cast<size_t>(i + 1); }));
  }
  {
    Client newest(port_);
    bool closed = false;
    EXPECT_EQ(newest.readAll(&closed), "");
    EXPECT_TRUE(closed) << "the connection past the cap was left open";
  }

  // Those already open are served to the end, and their places come free.
  {
    std::lock_guard<std::mutex> lock(m);
    parked[0](Response::json(JSON{{"first", true}}));
  }
  EXPECT_EQ(parseAnswer(open[0]->readAll()).json()["first"], true);
  // The place may come free a moment after the client has read its answer, so the request is
  // repeated until one gets through.
  ASSERT_TRUE(test::waitUntil([&] { return get("/a").status() == 200; }));
  std::lock_guard<std::mutex> lock(m);
  for (size_t i = 1; i < parked.size(); ++i) parked[i](Response::empty(200));
}

// A file of `size` bytes that takes no room on disk: it reads as zeros.
void writeSparse(const std::filesystem::path& file, int64_t size) {
  test::writeFile(file, "");
  std::filesystem::resize_file(file, static_cast<uintmax_t>(size));
}

TEST_F(HTTPServerTest, CountsAnswerFilesAndClosesAnswersNobodyReads) {
  test::TempDir dir;
  // Far more than the socket buffers on both sides hold, so an answer that nobody reads stays
  // unfinished and keeps its file open.
  writeSparse(dir / "big.bin", 64 * 1024 * 1024);
  test::writeFile(dir / "small.bin", "small");
  auto files = [&](Request request, Respond respond) {
    if (request.path == "/status") return respond(Response::json(JSON{{"ok", true}}));
    respond(Response::file(dir / request.path.substr(1), "application/octet-stream"));
  };
  // A peer that asks for the big file and reads nothing, once its answer has begun.
  auto stalledReader = [&] {
    auto reader = std::make_unique<Client>(port_, "127.0.0.1", 4096);
    reader->send(expand("GET /big.bin HTTP/1.1\r\nHost: {host}\r\n\r\n"));
    // answered() just peeks, so the answer has begun but the reader has taken nothing of it.
    EXPECT_TRUE(test::waitUntil([&] { return reader->answered(); }));
    return reader;
  };
  {
    // The reader's connection and its file take both descriptors: there is no room for another.
    serve(files, HTTPServer::Limits{.maxDescriptors = 2, .stalledAnswer = 1h});
    // Waiting an hour before an answer counts as stalled rules out closing this reader to make
    // room, so the newcomer has to be turned away.
    auto reader = stalledReader();
    Client newest(port_);
    bool closed = false;
    EXPECT_EQ(newest.readAll(&closed), "");
    EXPECT_TRUE(closed) << "a connection past the limit was left open";
  }
  {
    // With room for one more connection but not for its file, a file answer is 503.
    serve(files, HTTPServer::Limits{.maxDescriptors = 3, .stalledAnswer = 1h});
    auto reader = stalledReader();
    // The reader's connection and file and this connection make three, the whole limit; the file
    // would be a fourth descriptor. "/status" needs no file and fits.
    Answer busy = get("/small.bin");
    EXPECT_EQ(busy.status(), 503);
    EXPECT_EQ(busy.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(busy.json()["error"], "busy");
    EXPECT_EQ(get("/status").status(), 200);
  }
  {
    // An answer the peer takes nothing of is closed after the write time-out, and its room comes free.
    serve(files, HTTPServer::Limits{.maxDescriptors = 2, .writeTimeout = 300ms, .stalledAnswer = 1h});
    auto reader = stalledReader();
    // Repeated until the write time-out has closed the stalled answer and freed its two
    // descriptors.
    ASSERT_TRUE(test::waitUntil([&] { return get("/status").status() == 200; }));
    bool closed = false;
    // Fewer bytes than the file has show that the answer was cut off and not finished late.
    EXPECT_LT(reader->readAll(&closed).size(), 64u * 1024 * 1024);
    EXPECT_TRUE(closed);
  }
  {
    // Out of room, an answer whose peer has stopped reading makes way.
    serve(files, HTTPServer::Limits{.maxDescriptors = 2, .stalledAnswer = 0ms});
    auto reader = stalledReader();
    // With a limit of 0 ms an answer counts as stalled at once. This request needs two
    // descriptors, its connection and its file, which are the two that the reader held.
    EXPECT_EQ(get("/small.bin").body, "small");
    bool closed = false;
    EXPECT_LT(reader->readAll(&closed).size(), 64u * 1024 * 1024);
    EXPECT_TRUE(closed);
  }
}

// Resident bytes of this process.
int64_t residentBytes() {
  // The first two fields of statm are the total and the resident size in pages, so the second
  // times the page size gives bytes. If the file cannot be read the result is 0.
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(HTTPServerLimits, PeersThatNeverReadLeaveDescriptorsAndMemoryToTheAgent) {
  // At 400 descriptors the server may hold 144; the 150 peers' own ends are
  // in this process too. Without counting the files, 150 connections and
  // their files would leave nothing.
  EXPECT_EQ(test::inChild([] {
              // The limit belongs to the whole process, so it is lowered in a child. Lowering the
              // soft limit needs no special rights, but it cannot go above the hard one, hence the
              // skip.
              rlimit limit{};
              ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
              if (limit.rlim_max < 400) GTEST_SKIP() << "a hard descriptor limit below 400";
              limit.rlim_cur = 400;
              ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
              test::TempDir dir;
              writeSparse(dir / "big.bin", 64 * 1024 * 1024);
              test::writeFile(dir / "small.bin", "small");
              HTTPServer server(
                  0,
                  [&](Request request, Respond respond) {
                    if (request.path == "/status") return respond(Response::json(JSON{{"ok", true}}));
                    if (request.path == "/open") {
                      // As a handler writing an export does.
                      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                      if (fd >= 0) ::close(fd);
                      // Shows whether the rest of the process still gets a descriptor while the
                      // readers hold on to theirs: 500 means that none was left.
                      return respond(Response::json(JSON{{"opened", fd >= 0}}, fd >= 0 ? 200 : 500));
                    }
                    respond(Response::file(dir / request.path.substr(1), "application/octet-stream"));
                  },
                  HTTPServer::Limits{.stalledAnswer = 0ms});
              const std::string host = "127.0.0.1:" + std::to_string(server.port());
              auto request = [&](const std::string& path) {
                return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
              };
              // Taken once the server is up but before the first reader, so the difference below
              // is what the readers cost.
              const int64_t before = residentBytes();
              std::vector<std::unique_ptr<Client>> readers;
              // The clients' own 150 ends and the server's 144 come to 294 of the 400. Without
              // counting files it would be 150 ends, 150 connections and 150 files, 450 in all.
              for (int i = 0; i < 150; ++i) {
                readers.push_back(std::make_unique<Client>(server.port(), "127.0.0.1", 4096));
                readers.back()->send(request("/big.bin"));
              }
              // Every reader has been answered in part, or closed to make room.
              ASSERT_TRUE(test::waitUntil([&] {
                return std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->answered(); });
              }));
              for (int i = 0; i < 20; ++i) {
                for (const char* path : {"/status", "/small.bin", "/open"}) {
                  SCOPED_TRACE(path);
                  Client probe(server.port());
                  probe.send(request(path));
                  EXPECT_EQ(parseAnswer(probe.readAll()).status(), 200);
                }
              }
              // No answer holds its file's bytes: far less than a mebibyte for each reader.
              EXPECT_LT(residentBytes() - before, 32 * 1024 * 1024);
            }),
            0);
}

TEST(HTTPServerLimits, LeavesDescriptorsToTheRestOfTheAgent) {
  // 256 descriptors are left to the rest of the process: 1024 gives 768 and 300 gives 44. The
  // result stays between 16, as for a limit of 100, and 4096, which 4352 reaches exactly and an
  // unlimited process gets too.
  for (const auto& [soft, expected] : std::vector<std::pair<rlim_t, size_t>>{
           {1024, 768}, {20000, 4096}, {4352, 4096}, {300, 44}, {100, 16}, {RLIM_INFINITY, 4096}}) {
    SCOPED_TRACE(soft);
    // In a child, so that this process keeps its own limit.
    EXPECT_EQ(test::inChild([soft = soft, expected = expected] {
                rlimit limit{};
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
                limit.rlim_cur = std::min(soft, limit.rlim_max);
                if (limit.rlim_cur != soft) ::_exit(0);  // a hard limit below it: nothing to learn
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
                EXPECT_EQ(HTTPServer::defaultMaxDescriptors(), expected);
              }),
              0);
  }
}

TEST_F(HTTPServerTest, ListensOnLoopbackOnlyAndReportsATakenPort) {
  serve(echo());
  EXPECT_FALSE(Client(port_, "127.0.0.2").connected());
  try {
    // The constructor itself has to throw when the port is taken, with the address and port in its
    // message. The first server must go on serving afterwards.
    HTTPServer second(port_, echo());
    FAIL() << "a second listener on the same port";
  } catch (const HTTPServer::ListenError& error) {
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << error.what();
  }
  EXPECT_EQ(get("/still").status(), 200);
}

// ---- Answering later, in parallel, and going away ---------------------------------------

TEST_F(HTTPServerTest, HandlersAnswerLaterFromTheMainLoop) {
  test::LoopThread main;
  std::optional<Respond> parked;  // touched on the main loop only
  std::atomic<bool> slowArrived{false};
  serve([&](Request request, Respond respond) {
    // The handler returns at once and leaves the answer to the loop's thread. Request and answer
    // function are copied into the task, as the handler's own arguments are gone by the time it
    // runs.
    main.loop.post([&, request, respond] {
      EXPECT_TRUE(main.loop.isLoopThread());
      if (request.path == "/slow") {
        parked = respond;
        slowArrived = true;
        return;
      }
      respond(Response::json(JSON{{"path", request.path}}));
      // The fast request has been answered: now the slow one.
      if (parked) (*parked)(Response::json(JSON{{"path", "/slow"}}));
    });
  });
  std::string slowAnswer;
  std::atomic<bool> slowDone{false};
  std::thread slow([&] {
    Client client(port_);
    client.send(expand("GET /slow HTTP/1.1\r\nHost: {host}\r\n\r\n"));
    slowAnswer = client.readAll();
    slowDone = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return slowArrived.load(); }));
  // The slow answer is sent from the task that answers this request, so if the slow request held
  // up the fast one, neither would be answered.
  Answer fast = get("/fast");  // not held up by the slow one
  EXPECT_EQ(fast.json()["path"], "/fast");
  // The join comes before slowAnswer is read, as the thread writes it without a lock.
  slow.join();
  EXPECT_EQ(parseAnswer(slowAnswer).json()["path"], "/slow");
}

TEST_F(HTTPServerTest, OnlyTheFirstAnswerCountsAndADroppedAnswerCloses) {
  std::vector<Respond> kept;
  std::mutex m;
  // Four ways to deal with the answer function: called twice, where the second call has no effect;
  // not called because the handler throws, which gives a 500 with the exception's text; kept for
  // later; and destroyed unused, which closes the connection without an answer.
  serve([&](Request request, Respond respond) {
    if (request.path == "/twice") {
      respond(Response::json(JSON{{"n", 1}}));
      respond(Response::json(JSON{{"n", 2}}));
    } else if (request.path == "/throws") {
      throw std::runtime_error("handler broke");
    } else if (request.path == "/kept") {
      std::lock_guard<std::mutex> lock(m);
      kept.push_back(respond);
    }
    // "/dropped": respond goes away unused.
  });
  EXPECT_EQ(get("/twice").body, "{\"n\":1}");
  Answer thrown = get("/throws");
  EXPECT_EQ(thrown.status(), 500);
  EXPECT_EQ(thrown.json()["error"], "handler broke");
  bool closed = false;
  EXPECT_EQ(exchange(expand("GET /dropped HTTP/1.1\r\nHost: {host}\r\n\r\n"), &closed).raw, "");
  EXPECT_TRUE(closed);

  // An answer kept past the server's end is dropped without harm.
  Client waiting(port_);
  waiting.send(expand("GET /kept HTTP/1.1\r\nHost: {host}\r\n\r\n"));
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(m);
    return !kept.empty();
  }));
  // Destroying the server with a request still open closes that connection without an answer.
  server_.reset();
  EXPECT_EQ(waiting.readAll(&closed), "");
  EXPECT_TRUE(closed);
  // Called when the server is already gone: the function must not reach into it, and the call has
  // to return without effect.
  kept.front()(Response::json(JSON{{"late", true}}));
}

TEST_F(HTTPServerTest, ServesManyConnectionsAtOnce) {
  test::LoopThread main;
  serve([&](Request request, Respond respond) {
    // The number from the query is the answer, so an answer sent to the wrong connection shows up;
    // -1 stands for a number that could not be read.
    main.loop.post([request, respond] { respond(Response::json(JSON{{"i", request.intValue("i").value_or(-1)}})); });
  });
  // All connected and sent before any answer is read.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int i = 0; i < 200; ++i)
    clients[i]->send(expand("GET /n?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: {host}\r\n\r\n"));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(parseAnswer(clients[i]->readAll()).json()["i"], i);

  // And from many threads at once.
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        // Gives each request its own number: thread 3 asks for 300 to 309. 16 threads with 10
        // requests each make the 160 counted below.
        int i = t * 100 + k;
        Client client(port_);
        client.send(expand("GET /n?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: {host}\r\n\r\n"));
        client.finish();
        if (parseAnswer(client.readAll()).json()["i"] == i) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, 160);
}

TEST_F(HTTPServerTest, PeersThatVanishMidAnswerDoNotEndTheProcess) {
  // The default action of SIGPIPE ends the process: every send must avoid it.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  test::TempDir dir;
  test::writeFile(dir / "big.bin", patterned(20 * 1024 * 1024));
  test::LoopThread main;
  // Raised after the answer function has returned, so reaching three shows that answering a
  // vanished peer neither threw nor ended the process.
  std::atomic<int> lateAnswers{0};
  std::atomic<int> lateAsked{0};
  serve([&](Request request, Respond respond) {
    if (request.path == "/big") return respond(Response::file(dir / "big.bin", "application/octet-stream"));
    ++lateAsked;
    // The delay leaves the client time to reset its connection, so the answer goes to a peer that
    // is no longer there.
    main.loop.postAfter(100ms, [&, respond] {
      respond(Response::json(JSON{{"late", true}}));
      ++lateAnswers;
    });
  });
  for (int round = 0; round < 3; ++round) {
    Client streaming(port_);
    streaming.send(expand("GET /big HTTP/1.1\r\nHost: {host}\r\n\r\n"));
    // 300,000 of 20 MiB: the file is still being sent when the reset comes.
    EXPECT_GT(streaming.readAll(nullptr, 300000).size(), 0u);
    streaming.reset();
    Client gone(port_);
    gone.send(expand("GET /late HTTP/1.1\r\nHost: {host}\r\n\r\n"));
    // Gone once its request is being handled: one gone before it is
    // accepted has no account and is never handled.
    ASSERT_TRUE(test::waitUntil([&] { return lateAsked > round; }));
    gone.reset();
  }
  // One late answer for each of the three rounds. They have to be in before the test ends, because
  // the tasks refer to its local variables.
  ASSERT_TRUE(test::waitUntil([&] { return lateAnswers >= 3; }));
  std::this_thread::sleep_for(100ms);  // let the failed sends happen
  EXPECT_EQ(get("/big", "Range: bytes=0-9\r\n").status(), 206);
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace quorvin
