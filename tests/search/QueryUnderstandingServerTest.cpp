// The server process and the chat requests, against a stand-in server that
// speaks HTTP on 127.0.0.1 and records what it is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/HTTPClient.h"
#include "platform/ProcessRunner.h"
#include "search/QueryUnderstanding.h"
#include "support/FakeLlama.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using U = QueryUnderstanding::Understanding;
using namespace std::chrono_literals;

// True once pid is gone for good: ended and collected by its parent.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

using test::chatAnswer;
using test::FakeLlama;
using test::fast;
using test::waitUntil;

TEST(LanguageModelServer, AServerAlreadyAnsweringIsUsedWithoutLaunching) {
  FakeLlama fake;
  fake.spawn();
  QueryUnderstanding understanding(fake.model, fs::path(QUORVIN_FAKE_LLAMA_SERVER), fake.cache.path(), fake.port,
                                   fast());
  ASSERT_TRUE(waitUntil([&] { return understanding.ready(); }));
  // The test's own spawn() is recorded as a launch too, so 1 means that the object added none.
  EXPECT_EQ(fake.launches().size(), 1u);
  EXPECT_EQ(fake.probes(), 1u);
}

TEST(LanguageModelServer, LaunchesTheServerAloneInItsSessionAndPollsPast503) {
  FakeLlama fake;
  // Each probe takes the next of these answers and the last one stays in force: the direct request
  // and the second object further down still expect 200.
  fake.health("503 503 200");
  // A descriptor the launched server must not inherit, as the agent's HTTP listener.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Held by pointer so that the object can be destroyed halfway through the test while the fake
  // and its folders live on.
  auto understanding = std::make_unique<QueryUnderstanding>(fake.model, fs::path(QUORVIN_FAKE_LLAMA_SERVER),
                                                            fake.cache.path(), fake.port, fast());
  ASSERT_TRUE(waitUntil([&] { return understanding->ready(); }));
  ::close(listener);

  std::vector<json> launches = fake.launches();
  ASSERT_EQ(launches.size(), 1u);
  // The thread count comes from the same function and processor count as in the code under test,
  // so the list holds on any machine. The vectors are compared element by element, which makes the
  // order of the arguments part of the check.
  std::vector<std::string> expected{
      "-m",          fake.model.string(),
      "--port",      std::to_string(fake.port),
      "--host",      "127.0.0.1",
      "-c",          "2048",
      "-t",          std::to_string(QueryUnderstanding::threadCount(::sysconf(_SC_NPROCESSORS_ONLN))),
      "--no-warmup", "--log-disable",
      "-np",         "1",
      "-ngl",        "0"};
  EXPECT_EQ(launches[0]["args"].get<std::vector<std::string>>(), expected);
  // Only the three standard streams may be open in the server. The listener is still open in this
  // process at the launch, so an inherited copy would show up as a further number.
  EXPECT_EQ(launches[0]["fds"].get<std::vector<int>>(), (std::vector<int>{0, 1, 2}));
  // As leader of a session of its own, the server is cut off from this process's terminal, and a
  // Ctrl-C or hangup there does not reach it.
  EXPECT_TRUE(launches[0]["sessionLeader"].get<bool>());
  EXPECT_EQ(fake.probes(), 3u);  // the probe before the launch found nobody listening

  // Destroying the object leaves the server running for the next start.
  understanding.reset();
  // Asked directly and not through an object, so the answer can only come from a server that
  // outlived its launcher.
  EXPECT_EQ(httpGet(fake.port, "/health", 2s).status, 200);
  QueryUnderstanding next(fake.model, fs::path(QUORVIN_FAKE_LLAMA_SERVER), fake.cache.path(), fake.port, fast());
  ASSERT_TRUE(waitUntil([&] { return next.ready(); }));
  EXPECT_EQ(fake.launches().size(), 1u);
}

TEST(LanguageModelServer, ALaunchedServerIsCollectedWhenItEnds) {
  FakeLlama fake;
  QueryUnderstanding understanding(fake.model, fs::path(QUORVIN_FAKE_LLAMA_SERVER), fake.cache.path(), fake.port,
                                   fast());
  ASSERT_TRUE(waitUntil([&] { return understanding.ready(); }));
  pid_t pid = fake.launches().at(0)["pid"].get<pid_t>();
  ::kill(pid, SIGTERM);
  // A process that has ended but was not waited for still has its pid, and kill(pid, 0) succeeds
  // on it. This therefore turns true only once the parent, which is this process, has collected
  // the server.
  EXPECT_TRUE(waitUntil([&] { return reaped(pid); }));
}

TEST(LanguageModelServer, WithoutAModelTheFirstProbeIsTheOnlyOne) {
  FakeLlama fake;
  fake.health("503");
  fake.spawn();
  QueryUnderstanding understanding(std::nullopt, fs::path(QUORVIN_FAKE_LLAMA_SERVER), fake.cache.path(), fake.port,
                                   fast());
  ASSERT_TRUE(waitUntil([&] { return fake.probes() >= 1; }));
  std::this_thread::sleep_for(300ms);  // ten retry periods
  // With no model there is nothing to launch, so a 503 on the first probe settles the matter and
  // no retry follows. The one launch counted below is the test's own spawn().
  EXPECT_EQ(fake.probes(), 1u);
  EXPECT_EQ(fake.launches().size(), 1u);
  EXPECT_FALSE(understanding.ready());
}

TEST(LanguageModelServer, WhileTheModelFileIsMissingNoPassProbesAfterTheFirst) {
  FakeLlama fake;
  fake.health("503");
  QueryUnderstanding::Timings timings = fast();
  // Bounds the first attempt, so that its polling is over before the first sleep ends and the
  // count taken then is a steady one.
  timings.polls = 10;
  QueryUnderstanding understanding(fake.dir / "absent.gguf", fs::path(QUORVIN_FAKE_LLAMA_SERVER), fake.cache.path(),
                                   fake.port, timings);
  // The first attempt launches and polls (for well under 300 ms); later
  // passes need the file.
  ASSERT_TRUE(waitUntil([&] { return fake.launches().size() == 1; }));
  std::this_thread::sleep_for(300ms);
  size_t polled = fake.probes();
  // At most one probe per poll. The probe before the launch reached no server, so the fake did not
  // record it.
  EXPECT_LE(polled, 10u);
  std::this_thread::sleep_for(300ms);  // ten retry periods
  EXPECT_EQ(fake.probes(), polled);
  EXPECT_EQ(fake.launches().size(), 1u);

  test::writeFile(fake.dir / "absent.gguf", "weights");
  // Starting with 503 makes the object go through one more refused probe before it becomes ready.
  fake.health("503 200");  // read by the server already running
  EXPECT_TRUE(waitUntil([&] { return understanding.ready(); }));
  EXPECT_EQ(fake.launches().size(), 1u);  // it still runs, so it is probed, not launched again
}

TEST(LanguageModelServer, WithoutAnExecutableServerEachPassOnlyProbes) {
  FakeLlama fake;
  fake.health("503");
  fake.spawn();
  test::writeFile(fake.dir / "not-executable", "#!/bin/sh\n");
  // Three ways of not being a program: no file, a file that is not executable, and a folder. A
  // folder normally carries the execute bit, so a check of that bit alone would accept it.
  for (const fs::path& server : {fake.dir / "absent", fake.dir / "not-executable", fake.dir.path()}) {
    // The one fake serves all three rounds and its count keeps growing, so each round measures
    // from its own start.
    size_t before = fake.probes();
    QueryUnderstanding understanding(fake.model, server, fake.cache.path(), fake.port, fast());
    // Three further probes show that the passes go on, unlike the case without a model, where the
    // first probe is the only one.
    ASSERT_TRUE(waitUntil([&] { return fake.probes() >= before + 3; })) << server;
    EXPECT_EQ(fake.launches().size(), 1u) << server;
  }
}

TEST(LanguageModelServer, NoSecondLaunchWhileTheFirstServerStillRuns) {
  FakeLlama fake;
  fake.health("silent");
  QueryUnderstanding::Timings timings = fast();
  timings.polls = 3;
  // A silent server lets each probe run into its timeout, so the three polls cost about 150 ms of
  // waiting.
  timings.probeTimeout = 50ms;
  QueryUnderstanding understanding(fake.model, fs::path(QUORVIN_FAKE_LLAMA_SERVER), fake.cache.path(), fake.port,
                                   timings);
  // Three polls, then passes that find the silent server still running.
  ASSERT_TRUE(waitUntil([&] { return fake.probes() >= 6; }));
  // Six probes are the three polls and at least three from later passes, each of which could have
  // launched a second server on the same port.
  ASSERT_EQ(fake.launches().size(), 1u);
  pid_t first = fake.launches()[0]["pid"].get<pid_t>();

  // Once it has ended it is collected, and the next pass launches anew.
  fake.health("200");
  ::kill(first, SIGTERM);
  // The answer was changed to 200 before the kill, so the newly launched server is ready at its
  // first probe and does not start out silent.
  ASSERT_TRUE(waitUntil([&] { return understanding.ready(); }));
  EXPECT_EQ(fake.launches().size(), 2u);
  EXPECT_TRUE(reaped(first));
}

// Gives each test a running fake server and an object that is already ready. With neither model
// nor server program the object cannot launch anything, so every chat counted by the fake comes
// from the test's own calls.
class Understand : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.spawn();
    understanding =
        std::make_unique<QueryUnderstanding>(std::nullopt, std::nullopt, fake.cache.path(), fake.port, fast());
    // Until it is ready, understand() gives only cached records and sends nothing. A failed ASSERT
    // in SetUp also keeps the test body from running.
    ASSERT_TRUE(waitUntil([&] { return understanding->ready(); }));
  }
  std::string cacheFile() const { return test::readFile(fake.cache / "llm_cache.json"); }

  // Declared before understanding and so destroyed after it: the object is gone before the server
  // and the cache folder it uses.
  FakeLlama fake;
  std::unique_ptr<QueryUnderstanding> understanding;
};

TEST_F(Understand, SendsTheChatRequestAndKeepsTheAnswer) {
  fake.replies({chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w":"","k":""})")});
  U cat{"kucing", "", "", "", "", ""};
  // The text is lowercased and its white space reduced to single spaces, giving "kucing lucu".
  // That form is both the cache key and, with " /no_think" added, the question sent.
  EXPECT_EQ(understanding->understand("  Kucing   LUCU "), cat);

  std::vector<json> chats = fake.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["method"], "POST");
  EXPECT_EQ(chats[0]["headers"]["content-type"], "application/json");
  json body = json::parse(chats[0]["body"].get<std::string>());
  // The names are collected so that a field too many fails the test as well as one too few.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("messages", "temperature", "max_tokens", "cache_prompt",
                                                    "response_format"));
  const auto& messages = body["messages"];
  // One system message, 12 examples of a question and its answer, and the query: 1 + 24 + 1 = 26.
  // Questions of the examples stand at odd indices and answers at even ones, so 23 and 24 are the
  // last pair and 25 is the query.
  ASSERT_EQ(messages.size(), 26u);
  EXPECT_EQ(messages[0], (json{{"role", "system"}, {"content", QueryUnderstanding::systemPrompt()}}));
  EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "cewe hijab ijo lagi nyantai di taman"}}));
  EXPECT_EQ(messages[2]["role"], "assistant");
  // The content is a string, so the order of its fields counts here, unlike in the parsed objects
  // compared elsewhere.
  EXPECT_EQ(messages[2]["content"], R"({"s":"perempuan","o":"hijab hijau","l":"taman","a":"bersantai","w":"","k":""})");
  EXPECT_EQ(messages[23], (json{{"role", "user"}, {"content", "background gradasi biru"}}));
  EXPECT_EQ(messages[24]["content"], R"({"s":"latar gradasi biru","o":"","l":"","a":"","w":"","k":""})");
  EXPECT_EQ(messages[25], (json{{"role", "user"}, {"content", "kucing lucu /no_think"}}));
  // EXPECT_DOUBLE_EQ alone would also accept a number of another JSON type after conversion, so
  // the type is checked first; the same goes for max_tokens.
  EXPECT_TRUE(body["temperature"].is_number_float());
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.1);
  EXPECT_TRUE(body["max_tokens"].is_number_integer());
  EXPECT_EQ(body["max_tokens"], 96);
  EXPECT_EQ(body["cache_prompt"], true);
  EXPECT_EQ(body["response_format"], json::parse(R"({"type":"json_object","schema":{"type":"object",
      "properties":{"s":{"type":"string"},"o":{"type":"string"},"l":{"type":"string"},"a":{"type":"string"},
      "w":{"type":"string"},"k":{"type":"string","enum":["","photo","video"]}},
      "required":["s","o","l","a","w","k"]}})"));

  // Compared byte by byte. The fields keep the order s, o, l, a, w, k, whereas a plain
  // nlohmann::json object would write them alphabetically. The key has no " /no_think".
  EXPECT_EQ(cacheFile(), R"({"kucing lucu":{"s":"kucing","o":"","l":"","a":"","w":"","k":""}})");
  // Any case and spacing of the same text is answered from the cache.
  EXPECT_EQ(understanding->understand("kucing lucu"), cat);
  EXPECT_EQ(understanding->cached("KUCING\tlucu"), cat);
  // Still one chat, so neither call above reached the server.
  EXPECT_EQ(fake.chats(), 1u);

  // A second answer rewrites the file with both entries; a new object loads them.
  fake.replies({chatAnswer(R"({"s":"anjing","o":"","l":"pantai","a":"","w":"","k":"photo"})")});
  EXPECT_EQ(understanding->understand("foto anjing di pantai"), (U{"anjing", "", "pantai", "", "", "photo"}));
  // The newer entry comes first because the entries are written in key order, not in the order
  // they were added.
  EXPECT_EQ(cacheFile(), R"({"foto anjing di pantai":{"s":"anjing","o":"","l":"pantai","a":"","w":"","k":"photo"},)"
                         R"("kucing lucu":{"s":"kucing","o":"","l":"","a":"","w":"","k":""}})");
  // This object has a port of its own and is not waited for: cached() needs only the file, which
  // has been read by the time the constructor returns.
  QueryUnderstanding reloaded(std::nullopt, std::nullopt, fake.cache.path(), test::freePort());
  EXPECT_EQ(reloaded.cached("Kucing Lucu"), cat);
  EXPECT_EQ(reloaded.cached("foto anjing di pantai"), (U{"anjing", "", "pantai", "", "", "photo"}));
}

TEST_F(Understand, TheAnswerIsReadWhateverItsStatusAndFraming) {
  // Neither the status 500 nor the chunked body may matter: the pieces are put together and the
  // content alone decides.
  fake.replies({json{{"status", 500},
                     {"chunked", true},
                     {"body", chatAnswer(R"({"s":"mobil","o":"","l":"","a":"","w":"","k":""})")}}});
  EXPECT_EQ(understanding->understand("mobil merah"), (U{"mobil", "", "", "", "", ""}));
}

TEST_F(Understand, ABadAnswerIsNotKeptAndIsAskedAgain) {
  const std::string bad[] = {
      "not json",
      "[]",
      R"({"choices":[]})",
      R"({"choices":{"message":{"content":"{}"}}})",
      R"({"choices":[{"message":{"content":"x"}}, 2]})",
      R"({"choices":[{"message":"x"}]})",
      R"({"choices":[{"message":{"content":5}}]})",
      chatAnswer("not json"),
      chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w":""})"),
      chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w":"","k":1})"),
      chatAnswer(R"(["kucing"])"),
      chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w")"),  // cut off at the token limit
  };
  // The fake counts over the whole test, so the expected number grows by two per reply and ends at
  // 24 for the 12 replies.
  size_t sent = 0;
  for (const std::string& reply : bad) {
    fake.replies({reply});
    EXPECT_FALSE(understanding->understand("kucing tidur")) << reply;
    // Asking twice shows that a failure is not remembered either: the second call goes to the
    // server again.
    EXPECT_FALSE(understanding->understand("kucing tidur")) << reply;
    sent += 2;
    EXPECT_EQ(fake.chats(), sent) << reply;
    EXPECT_FALSE(understanding->cached("kucing tidur"));
  }
  // Without a single good answer the file is not even created.
  EXPECT_FALSE(fs::exists(fake.cache / "llm_cache.json"));
}

TEST_F(Understand, NothingIsSentForASingleWordWithADigitOrForWhiteSpace) {
  fake.replies({chatAnswer(R"({"s":"pantai","o":"","l":"","a":"","w":"","k":""})")});
  // IMG_0042 is one word, as an underscore does not split it. The rule needs both a single word
  // and a digit: "pantai 2019" below is sent, and so is "anjing" in other tests.
  for (const char* text : {"2019", "IMG_0042", "   ", "\t\n", ""})
    EXPECT_FALSE(understanding->understand(text)) << text;
  EXPECT_EQ(fake.chats(), 0u);
  EXPECT_TRUE(understanding->understand("pantai 2019"));
  EXPECT_EQ(fake.chats(), 1u);
}

TEST_F(Understand, SearchesAnsweredTogetherNeverLeaveATornCacheFile) {
  fake.replies({chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w":"","k":""})")});
  std::vector<std::thread> searches;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread gets a key of its own, such as "kucing 3 lucu", so all eight ask the server and write
    // the file.
    searches.emplace_back([&, i] { EXPECT_TRUE(understanding->understand("kucing " + std::to_string(i) + " lucu")); });
  }
  for (std::thread& t : searches) t.join();
  // In memory all eight answers must be there, even where the file holds fewer.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(understanding->cached("kucing " + std::to_string(i) + " lucu"));
  json file = json::parse(cacheFile());  // whole, whichever writer came last
  ASSERT_TRUE(file.is_object());
  // Not 8: the writer that finishes last may have taken its copy of the entries before other
  // answers came in.
  EXPECT_GE(file.size(), 1u);
  // Only the cache file itself: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fake.cache.path()), fs::directory_iterator()), 1);
}

TEST_F(Understand, AnUnwritableCacheFolderKeepsTheAnswerInMemory) {
  fake.replies({chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w":"","k":""})")});
  // The folder does not exist and is not created either, so the write fails while the answer is
  // still returned and remembered.
  QueryUnderstanding elsewhere(std::nullopt, std::nullopt, fake.cache / "missing", fake.port, fast());
  ASSERT_TRUE(waitUntil([&] { return elsewhere.ready(); }));
  EXPECT_TRUE(elsewhere.understand("kucing"));
  EXPECT_TRUE(elsewhere.cached("kucing"));
  EXPECT_FALSE(fs::exists(fake.cache / "missing"));
}

TEST_F(Understand, ALongQueryIsCutToWholeWordsForTheModelAndTheCache) {
  fake.replies({chatAnswer(R"({"s":"kucing","o":"","l":"","a":"","w":"","k":""})")});
  std::string words;
  while (words.size() < 10'000) words += "kucing lucu ";
  const std::string query = words + "akhir";
  const std::string key = QueryUnderstanding::key(query);
  // With a cut at 512 bytes, 42 rounds of the 12-byte "kucing lucu " make 504. "kucing" brings
  // that to 510, and the next word would no longer fit, so the key ends there.
  ASSERT_LE(key.size(), QueryUnderstanding::kMaxKeyBytes);
  EXPECT_TRUE(key.ends_with("kucing") || key.ends_with("lucu"));
  // The query is already lowercase with single spaces, so its key is simply its beginning.
  EXPECT_TRUE(query.starts_with(key));

  EXPECT_TRUE(understanding->understand(query));
  std::vector<json> chats = fake.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  json body = json::parse(chats[0]["body"].get<std::string>());
  // The suffix is added after the cut, so it is never lost, and the message may be longer than the
  // key's limit.
  EXPECT_EQ(body["messages"][25]["content"], key + " /no_think");
  json file = json::parse(cacheFile());
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file.begin().key(), key);
  // A query that differs only past the cut is the same question to the model.
  EXPECT_TRUE(understanding->cached(words + "lain"));
  EXPECT_EQ(fake.chats(), 1u);

  // A single word longer than the cut ends on a whole character.
  const std::string wide = QueryUnderstanding::key(std::string(600, 'a') + "\u00e9\u00e9\u00e9");
  // The accented letter takes two bytes in UTF-8, the 512th and the 513th. Half of it may not be
  // kept, so it goes as a whole and 511 bytes remain.
  EXPECT_EQ(QueryUnderstanding::key(std::string(511, 'a') + "\u00e9"), std::string(511, 'a'));
  EXPECT_EQ(wide, std::string(512, 'a'));
}

TEST_F(Understand, ACacheFileTooLargeToReadIsNeverWrittenOver) {
  // One entry and a padding entry that take the file past 64 MiB.
  const std::string record = R"({"s":"kucing","o":"","l":"","a":"","w":"","k":""})";
  // The text is well-formed JSON, so its size is the only reason not to read it; the padding key
  // alone is 67,108,864 bytes.
  const std::string text = R"({"kucing lucu":)" + record + R"(,")" + std::string(64 * 1024 * 1024, 'x') +
                           R"(":)" + record + "}";
  test::writeFile(fake.cache / "llm_cache.json", text);
  // Has to start before the object is made, as the message about the file is written during
  // construction.
  test::StderrCapture stderrText;
  QueryUnderstanding large(std::nullopt, std::nullopt, fake.cache.path(), fake.port, fast());
  EXPECT_THAT(stderrText.finish(), ::testing::HasSubstr("llm_cache.json"));
  ASSERT_TRUE(waitUntil([&] { return large.ready(); }));

  fake.replies({chatAnswer(R"({"s":"anjing","o":"","l":"","a":"","w":"","k":""})")});
  EXPECT_EQ(large.understand("anjing"), (U{"anjing", "", "", "", "", ""}));
  EXPECT_EQ(large.cached("anjing"), (U{"anjing", "", "", "", "", ""}));
  // The object never read the old entries, so writing its own would replace them all with the
  // single one for anjing.
  EXPECT_EQ(test::readFile(fake.cache / "llm_cache.json"), text);
}

TEST(LanguageModelServer, BeforeItIsReadyOnlyCachedRecordsAreGiven) {
  FakeLlama fake;
  test::writeFile(fake.cache / "llm_cache.json",
                  R"({"kucing lucu":{"s":"kucing","o":"","l":"","a":"","w":"","k":""}})");
  fake.replies({chatAnswer(R"({"s":"anjing","o":"","l":"","a":"","w":"","k":""})")});
  // The model file exists but the server program does not: each pass probes.
  QueryUnderstanding understanding(fake.model, fake.dir / "absent", fake.cache.path(), fake.port, fast());
  EXPECT_EQ(understanding.understand("Kucing Lucu"), (U{"kucing", "", "", "", "", ""}));
  EXPECT_FALSE(understanding.understand("anjing"));

  fake.spawn();  // someone else starts a server on the port
  ASSERT_TRUE(waitUntil([&] { return understanding.ready(); }));
  // The question asked too early was turned down, not queued, so becoming ready sends nothing by
  // itself.
  EXPECT_EQ(fake.chats(), 0u);
  EXPECT_EQ(understanding.understand("anjing"), (U{"anjing", "", "", "", "", ""}));
  EXPECT_EQ(fake.chats(), 1u);
}

}  // namespace
}  // namespace quorvin
