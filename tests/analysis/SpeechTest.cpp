/*
 * Checks the path from a video to a list of spoken words: ffmpeg makes small clips, AudioExtractor
 * writes their sound as a 16 kHz mono WAV, and SpeechRecognizer passes that WAV to a command-line
 * tool and reduces what it prints. The recogniser's transcription tests run a shell script in
 * place of the real tool; files in the script's folder steer it and record what it was given.
 * TMPDIR points into that folder meanwhile, so a leftover WAV shows up as a folder that is not
 * empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "analysis/Speech.h"
#include "support/TestSupport.h"

namespace quorvin {

// Forwards to AudioExtractor::wavHeader. It stands outside the unnamed namespace below, so that a
// declaration in a header can name this same type.
struct SpeechTestAccess {
  static std::array<uint8_t, 44> wavHeader(uint32_t n) { return AudioExtractor::wavHeader(n); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the value from the highest byte down: the bytes 24 00 00 00 (hex) give 36. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended over the others. All four bytes
// from `at` must exist.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

// Checks a 44-byte header for n audio bytes, field by field.
void expectHeader(const std::string& h, uint32_t n) {
  // A failed ASSERT leaves only this helper, and the calling test goes on. The check comes first
  // because the reads below reach byte 43.
  ASSERT_GE(h.size(), 44u);
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
  // audio.
  EXPECT_EQ(le32(h, 4), n + 36);
  EXPECT_EQ(h.substr(8, 4), "WAVE");
  EXPECT_EQ(h.substr(12, 4), "fmt ");
  EXPECT_EQ(le32(h, 16), 16u);
  // Format 1 is plain PCM, followed by one channel.
  EXPECT_EQ(le16(h, 20), 1);
  EXPECT_EQ(le16(h, 22), 1);
  EXPECT_EQ(le32(h, 24), 16000u);
  // Bytes per second: 16000 samples × 1 channel × 2 bytes. The next two fields are the 2 bytes of
  // one sample frame and its 16 bits.
  EXPECT_EQ(le32(h, 28), 32000u);
  EXPECT_EQ(le16(h, 32), 2);
  EXPECT_EQ(le16(h, 34), 16);
  EXPECT_EQ(h.substr(36, 4), "data");
  EXPECT_EQ(le32(h, 40), n);
}

// "quorvin-speech-" + an upper-case version 4 UUID + ".wav".
bool isSpeechWavName(const std::string& name) {
  const std::string prefix = "quorvin-speech-", suffix = ".wav";
  // The total length is 15 + 36 + 4 = 55. Checking it first guarantees that the substr and the
  // fixed indexes below stay inside the name.
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string uuid = name.substr(prefix.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash and a dash in the wrong place. The dashes split
    // the UUID into groups of 8-4-4-4-12.
    if (dash != (uuid[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(uuid[i])) && (uuid[i] < 'A' || uuid[i] > 'F')) return false;
  }
  // Character 14 is the version digit, and character 19 carries the variant, which leaves only 8,
  // 9, A or B.
  return uuid[14] == '4' && std::string("89AB").find(uuid[19]) != std::string::npos;
}

// The sound is a plain 300 Hz tone, as the words come from the fake tool. It is 48 kHz stereo, so
// the extractor has to both resample and mix down to reach 16 kHz mono.
fs::path videoWithSpeech(const test::TempDir& dir, double seconds) {
  auto file = dir / "talk.mp4";
  std::string d = std::to_string(seconds);
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=" + d, "-f", "lavfi", "-i",
                   "sine=frequency=300:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-c:a", "aac", "-ac", "2",
                   file.string()});
  return file;
}

fs::path videoWithoutAudio(const test::TempDir& dir) {
  auto file = dir / "mute.mp4";
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=1", "-c:v", "libx264", file.string()});
  return file;
}

TEST(AudioExtractor, HeaderStatesTheAudioSize) {
  auto zero = SpeechTestAccess::wavHeader(0);
  expectHeader(std::string(zero.begin(), zero.end()), 0);
  auto most = SpeechTestAccess::wavHeader(AudioExtractor::kMaxDataBytes);
  expectHeader(std::string(most.begin(), most.end()), AudioExtractor::kMaxDataBytes);
  // This makes the limit 4294967294 - 36 = 4294967258 bytes, the largest even count whose RIFF
  // size still fits in 32 bits. One byte more must throw instead of wrapping.
  EXPECT_EQ(le32(std::string(most.begin(), most.end()), 4), 4294967294u);
  EXPECT_THROW(SpeechTestAccess::wavHeader(AudioExtractor::kMaxDataBytes + 1), std::length_error);
}

TEST(AudioExtractor, WritesA16kMonoWavOfAtMostTheAskedSeconds) {
  test::TempDir dir;
  auto talk = videoWithSpeech(dir, 3);
  auto whole = dir / "whole.wav";
  ASSERT_TRUE(AudioExtractor::wav16k(talk, whole, 900));  // shorter than the cap: read whole
  std::string bytes = test::readFile(whole);
  uint32_t n = static_cast<uint32_t>(bytes.size() - 44);
  expectHeader(bytes, n);
  // Three seconds at 32000 bytes each are 96000 bytes. The margin of 640 bytes is 20 ms, since the
  // length of the encoded track need not match to the sample.
  EXPECT_NEAR(n, 3 * 32000, 640);
  EXPECT_EQ(n % 2, 0u);
  struct stat info {};
  ASSERT_EQ(::stat(whole.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto one = dir / "one.wav";
  ASSERT_TRUE(AudioExtractor::wav16k(talk, one, 1));
  // When the cap cuts the audio the size is exact, with no margin: 1 s is 32000 bytes, and the
  // header must state the shortened size.
  expectHeader(test::readFile(one), 32000);
  EXPECT_EQ(fs::file_size(one), 44u + 32000);

  // 950 s of audio: only the first 900 s are written.
  auto longAudio = dir / "long.mkv";
  test::runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000:duration=950", "-c:a", "pcm_s16le",
                   longAudio.string()});
  auto capped = dir / "capped.wav";
  ASSERT_TRUE(AudioExtractor::wav16k(longAudio, capped, 900));
  // 900 s × 32000 bytes = 28800000, whatever the 8 kHz rate of the source.
  EXPECT_EQ(fs::file_size(capped), 44u + 28800000u);
  std::ifstream in(capped, std::ios::binary);
  std::string head(44, '\0');
  in.read(head.data(), 44);
  expectHeader(head, 28800000);
}

TEST(AudioExtractor, TellsNoAudioFromFailureAndNeverWritesThroughAnExistingName) {
  test::TempDir dir;
  // A video without an audio track is an ordinary answer, false. Unreadable or missing input
  // throws, so callers can tell the two apart.
  EXPECT_FALSE(AudioExtractor::wav16k(videoWithoutAudio(dir), dir / "mute.wav", 900));

  test::writeFile(dir / "notes.mp4", "not media");
  EXPECT_ANY_THROW(AudioExtractor::wav16k(dir / "notes.mp4", dir / "notes.wav", 900));
  EXPECT_ANY_THROW(AudioExtractor::wav16k(dir / "missing.mp4", dir / "missing.wav", 900));

  auto talk = videoWithSpeech(dir, 1);
  test::writeFile(dir / "precious.txt", "keep");
  // Opening the link for writing would overwrite precious.txt, so an output name that already
  // exists must be refused, whether it is a link or a plain file.
  fs::create_symlink(dir / "precious.txt", dir / "link.wav");
  test::writeFile(dir / "existing.wav", "old");
  for (const char* name : {"link.wav", "existing.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(AudioExtractor::wav16k(talk, dir / name, 900), std::system_error);
  }
  EXPECT_EQ(test::readFile(dir / "precious.txt"), "keep");
  EXPECT_EQ(test::readFile(dir / "existing.wav"), "old");
}

TEST(SpeechRecognizer, NeedsARegularExecutableToolAndAModel) {
  test::TempDir dir;
  test::writeFile(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms::owner_all);
  test::writeFile(dir / "plain", "#!/bin/sh\n");
  fs::create_directories(dir / "folder");  // folders carry the execute bit
  fs::create_symlink(dir / "tool", dir / "link");
  test::writeFile(dir / "model.bin", "weights");
  fs::create_directories(dir / "model-folder");
  std::optional<fs::path> none;
  struct Case {
    std::optional<fs::path> binary, model;
    bool made;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "tool", dir / "model.bin", true},
           {dir / "link", dir / "model.bin", true},
           {dir / "tool", dir / "model-folder", true},  // something exists there
           {none, dir / "model.bin", false},
           {dir / "tool", none, false},
           {dir / "plain", dir / "model.bin", false},
           {dir / "folder", dir / "model.bin", false},
           {dir / "missing", dir / "model.bin", false},
           {dir / "tool", dir / "missing.bin", false},
       }) {
    SCOPED_TRACE((c.binary ? c.binary->filename().string() : "-") + " " +
                 (c.model ? c.model->filename().string() : "-"));
    auto made = SpeechRecognizer::create(c.binary, c.model, 2);
    EXPECT_EQ(made.has_value(), c.made);
    if (made) {
      // The path comes back as it was given: for "link" it is the link, not the tool it points to.
      EXPECT_EQ(made->binary(), *c.binary);
      EXPECT_EQ(made->model(), *c.model);
    }
  }
}

// A stand-in for the whisper tool. It records its arguments and the WAV it
// was given, then acts as the files in its folder say: prints "output",
// exits with "status", hangs with "hang", dies by a signal with "crash".
class FakeTool {
 public:
  FakeTool() {
    fs::create_directories(tmp_);
    test::writeFile(dir_ / "model.bin", "weights");
    const std::string d = dir_.path().string();
    // The WAV is the script's fourth argument, after -m, the model and -f. The arguments and WAV
    // details are recorded first, so they exist even when the run then hangs or crashes. With
    // exec, sleep takes over the shell's own process, so killing that process ends the sleep too.
    // The crash comes after the output, so text has already been printed when the signal arrives.
    test::writeFile(tool_,
                    "#!/bin/sh\n"
                    "d='" +
                        d +
                        "'\n"
                        "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                        "stat -c '%a %s' \"$4\" > \"$d/wav-info\"\n"
                        "head -c 44 \"$4\" > \"$d/wav-head\"\n"
                        "[ -f \"$d/hang\" ] && exec sleep 30\n"
                        "[ -f \"$d/output\" ] && cat \"$d/output\"\n"
                        "[ -f \"$d/crash\" ] && kill -9 $$\n"
                        "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    fs::permissions(tool_, fs::perms::owner_all);
  }

  // The 3 is the thread count that the tool later receives as -t 3.
  SpeechRecognizer recognizer(std::chrono::milliseconds timeout = 20s) const {
    auto r = SpeechRecognizer::create(tool_, dir_ / "model.bin", 3, timeout);
    EXPECT_TRUE(r);
    return *r;
  }
  void set(const std::string& name, const std::string& content) const { test::writeFile(dir_ / name, content); }
  // Also removes the records of the last run; otherwise ran() would still report an earlier one.
  void clear() const {
    for (const char* name : {"output", "status", "hang", "crash", "args", "wav-info", "wav-head"}) {
      fs::remove(dir_ / name);
    }
  }
  bool ran() const { return fs::exists(dir_ / "args"); }
  std::vector<std::string> args() const {
    // The script writes one argument per line, so this works for arguments without line breaks.
    std::istringstream in(test::readFile(dir_ / "args"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string read(const std::string& name) const { return test::readFile(dir_ / name); }
  bool tmpIsEmpty() const { return fs::is_empty(tmp_); }
  const fs::path& tmp() const { return tmp_; }
  const fs::path& tool() const { return tool_; }
  fs::path model() const { return dir_ / "model.bin"; }
  const test::TempDir& dir() const { return dir_; }

 private:
  // The order of these members matters: tmp_ and tool_ are built from dir_, and tmpdir_ from tmp_.
  // Destruction runs in reverse, so the folder outlives the other three.
  test::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  fs::path tool_ = dir_ / "whisper-cli";
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};  // the tool's WAV files go to tmp_
};

TEST(SpeechRecognizer, RunsTheToolOnAPrivateTemporaryWavAndRemovesIt) {
  FakeTool fake;
  auto video = videoWithSpeech(fake.dir(), 1.5);
  fake.set("output", " Hello, hello WORLD! a 42 x\n");
  auto words = fake.recognizer().transcribe(video);
  // Words are lower-cased, the second "hello" is dropped as a repeat, and the single letters "a"
  // and "x" are dropped as too short.
  EXPECT_EQ(words, "hello world 42");

  auto args = fake.args();
  ASSERT_EQ(args.size(), 10u);
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], fake.model().string());
  EXPECT_EQ(args[2], "-f");
  fs::path wav = args[3];
  EXPECT_EQ(wav.parent_path(), fake.tmp());
  EXPECT_TRUE(isSpeechWavName(wav.filename().string())) << wav;
  EXPECT_THAT(std::vector<std::string>(args.begin() + 4, args.end()),
              ::testing::ElementsAre("-l", "auto", "-nt", "-np", "-t", "3"));

  // The tool saw a finished WAV of its own, readable by this user only.
  std::istringstream info(fake.read("wav-info"));
  std::string mode;
  uint64_t size = 0;
  info >> mode >> size;
  EXPECT_EQ(mode, "600");
  // 1.5 s gives 48000 audio bytes after the 44-byte header, with the same 20 ms margin as above.
  EXPECT_NEAR(static_cast<double>(size), 44 + 1.5 * 32000, 640);
  expectHeader(fake.read("wav-head"), static_cast<uint32_t>(size - 44));
  EXPECT_TRUE(fake.tmpIsEmpty());

  // A second run gets a new name.
  fake.recognizer().transcribe(video);
  EXPECT_NE(fake.args()[3], wav.string());
  EXPECT_TRUE(fake.tmpIsEmpty());
}

TEST(SpeechRecognizer, ReducesTheTranscriptToDistinctWords) {
  FakeTool fake;
  auto video = videoWithSpeech(fake.dir(), 0.5);
  std::string many, firstFourHundred;
  for (int i = 0; i < 450; ++i) {
    // Each word appears twice, 900 in all. The expected result is the first 400 distinct words, so
    // the limit must count after repeats are removed; counted before, it would leave only w0 to
    // w199.
    many += "w" + std::to_string(i) + " w" + std::to_string(i) + ", ";
    if (i < 400) firstFourHundred += (i ? " w" : "w") + std::to_string(i);
  }
  struct Case {
    std::string output, words;
  };
  for (const Case& c : std::vector<Case>{
           {"Hello, hello WORLD! a 42 x", "hello world 42"},
           {"don't stop", "don stop"},
           {"[Music]\n Selamat pagi, PAGI!\n", "music selamat pagi"},
           {"\xC3\x87"
            "a va? \xC3\x89t\xC3\xA9 \xC3\x89T\xC3\x89",
            "\xC3\xA7"
            "a va \xC3\xA9t\xC3\xA9"},              // Ça va? Été ÉTÉ
           {"e\xCC\x81 x\xCC\x81y", "x\xCC\x81y"},  // e + combining acute is one character
           {"\xE2\x91\xA3\xE2\x91\xA4 3\xC2\xBD", "\xE2\x91\xA3\xE2\x91\xA4 3\xC2\xBD"},  // numbers beyond 0-9
           {"\xE6\x97\xA5\xE6\x9C\xAC \xE8\xAA\x9E",
            "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本 語: one-character piece dropped
           {many, firstFourHundred},
           {"", ""},
           {"... !!! a", ""},
           {"valid \xFF bytes", ""},  // not UTF-8
       }) {
    SCOPED_TRACE(c.output.substr(0, 40));
    fake.set("output", c.output);
    EXPECT_EQ(fake.recognizer().transcribe(video), c.words);
  }
  EXPECT_TRUE(fake.tmpIsEmpty());
}

TEST(SpeechRecognizer, EveryFailureIsTheEmptyText) {
  FakeTool fake;
  auto video = videoWithSpeech(fake.dir(), 0.5);
  auto mute = videoWithoutAudio(fake.dir());
  test::writeFile(fake.dir() / "notes.mp4", "not a video");
  struct Case {
    std::string name;
    // Control files, as name and content, placed in the fake tool's folder before the run.
    std::vector<std::pair<std::string, std::string>> files;
    fs::path video;
    // False where extraction fails or finds no audio, in which case the tool must not be started
    // at all.
    bool toolRuns;
  };
  for (const Case& c : std::vector<Case>{
           {"exit 1 after text", {{"output", "some words"}, {"status", "1"}}, video, true},
           {"killed", {{"output", "some words"}, {"crash", ""}}, video, true},
           {"hangs", {{"hang", ""}}, video, true},
           {"unreadable video", {{"output", "words"}}, fake.dir() / "notes.mp4", false},
           {"missing video", {{"output", "words"}}, fake.dir() / "missing.mp4", false},
           {"no audio track", {{"output", "words"}}, mute, false},
           {"heard nothing", {}, video, true},
       }) {
    SCOPED_TRACE(c.name);
    fake.clear();
    for (const auto& [name, content] : c.files) fake.set(name, content);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fake.recognizer(300ms).transcribe(c.video), "");
    // The hanging script sleeps for 30 s, so finishing within 20 s shows that the 300 ms timeout
    // stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(fake.ran(), c.toolRuns);
    EXPECT_TRUE(fake.tmpIsEmpty());
  }

  // A tool that has gone away since the recogniser was made cannot start.
  fake.clear();
  // The recogniser has to be made before the tool is deleted, because create() refuses a missing
  // binary.
  auto recognizer = fake.recognizer();
  fs::remove(fake.tool());
  EXPECT_EQ(recognizer.transcribe(video), "");
  EXPECT_TRUE(fake.tmpIsEmpty());

  // No usable temporary folder: nothing can be written, which is a failure too.
  ::setenv("TMPDIR", (fake.dir() / "no-such-folder").c_str(), 1);
  EXPECT_EQ(recognizer.transcribe(video), "");
}

}  // namespace
}  // namespace quorvin
