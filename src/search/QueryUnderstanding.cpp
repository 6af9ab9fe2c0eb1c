/*
 * Turns a search text into a six-slot record by asking a language-model server on the local
 * machine, and turns records back into sentences and captions. understand() looks in the cache
 * first, then posts requestBody() for the key, reads the reply with parseAnswer() and stores the
 * record in memory and on disk. A background thread runs serverLoop(), which probes the port,
 * launches the server if it can and sets ready_; until then understand() answers from the cache
 * alone. Callers share cache_ under lock_, while process_ is touched by the background thread, and
 * by the destructor after joining it.
 */
#include "search/QueryUnderstanding.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/Files.h"
#include "platform/HTTPClient.h"
#include "platform/JSONText.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "platform/UnicodeText.h"
#include "search/QueryWords.h"

namespace quorvin {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// A larger "llm_cache.json" is not read, and so never written over.
constexpr size_t kMaxCacheFileBytes = 64 * 1024 * 1024;

// Writes one line without spaces. The replace handler matters because text typed by a user can
// hold invalid UTF-8: the default handler would throw, this one puts U+FFFD in its place.
std::string compact(const ordered_json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An empty text matches none of the non-empty prefixes used here.
bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

// Words of at least 3 characters that are not stop words, cut to 5 characters.
std::set<std::string> stems(std::string_view text) {
  // Compared with whole words, before the cut to 5 characters: "dengan" would no longer be
  // recognised as "denga".
  static const std::set<std::string> stopWords{"yang", "lagi", "sedang", "dari", "pada", "saat", "dengan",    "untuk",
                                               "dan",  "atau", "di",     "ke",   "itu",  "ini",  "seseorang", "orang"};
  std::set<std::string> out;
  for (const std::string& word : QueryWords::nameWords(QueryWords::lowercased(text))) {
    // Length is counted in characters, not bytes, so accented letters do not help a short word
    // past the limit.
    if (QueryWords::characterCount(word) < 3 || stopWords.count(word)) continue;
    // The cut lets inflected forms meet: "pakai" and "pakaian" both give "pakai".
    out.insert(QueryWords::characterPrefix(word, 5));
  }
  return out;
}

// One common stem is enough; an empty set on either side gives false.
bool sharesAny(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.count(x) > 0; });
}

// The record of the chat answer's first choice, or absent for any other shape.
std::optional<QueryUnderstanding::Understanding> parseAnswer(const std::string& body) {
  // Two JSON texts are nested here: the body is parsed first, then the string in "content", which
  // holds the record itself. The type of each level is checked before it is used, so a reply of
  // another shape, such as an error object without "choices", ends as absent instead of an
  // exception.
  std::optional<json> parsed = parseJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& answer = *parsed;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  // One choice that is not an object rejects the reply, though only the first is read.
  if (!std::all_of(choices->begin(), choices->end(), [](const json& c) { return c.is_object(); })) return std::nullopt;
  auto message = choices->front().find("message");
  if (message == choices->front().end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  std::optional<json> record = parseJSON(content->get<std::string>());
  if (!record) return std::nullopt;
  return QueryUnderstanding::Understanding::fromJSON(*record);
}

}  // namespace

// ---- the record ----

std::optional<CatalogRecords::Kind> QueryUnderstanding::Understanding::kind() const {
  return CatalogRecords::kindFromRawValue(k);
}

// k is left out because it names a media kind, not something seen in the picture. The order of the
// list is the order of the result.
std::vector<std::pair<std::string, std::string>> QueryUnderstanding::Understanding::aspects() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [label, text] : {std::pair<const char*, const std::string*>{"siapa", &s},
                                    {"outfit", &o},
                                    {"latar", &l},
                                    {"aktivitas", &a},
                                    {"waktu", &w}}) {
    if (!text->empty()) out.emplace_back(label, *text);
  }
  return out;
}

bool QueryUnderstanding::Understanding::isSceneWithPerson() const {
  static const std::vector<std::string> personWords{
      "orang",   "perempuan", "wanita", "cewek",    "laki",     "pria",      "cowok",  "anak",      "bayi",
      "bocah",   "remaja",    "model",  "pasangan", "keluarga", "pengantin", "siswa",  "mahasiswa", "karyawan",
      "pekerja", "ibu",       "bapak",  "balita",   "tim",      "seseorang", "manusia"};
  // A lone slot is never a scene, however clearly it names a person. "kucing" with "taman" passes
  // this test but ends as false below: no person word, clothing or activity.
  if (aspects().size() < 2) return false;
  std::string who = QueryWords::lowercased(s);
  // Searched as a substring, so "perempuan berhijab" and "anak-anak" match without being split
  // into words.
  bool person = std::any_of(personWords.begin(), personWords.end(),
                            [&](const std::string& word) { return who.find(word) != std::string::npos; });
  return person || !o.empty() || !a.empty();
}

// Adds a linking word only where the slot does not already begin with one. {"perempuan", "hijab
// hijau", "taman", "bersantai", "", ""} becomes "perempuan memakai hijab hijau bersantai di
// taman", while clothing such as "berhijab" is kept as it is. The activity comes before the place,
// unlike the field order. With all slots empty there are no parts to join.
std::string QueryUnderstanding::Understanding::canonical() const {
  std::vector<std::string> parts;
  if (!s.empty()) parts.push_back(s);
  if (!o.empty()) parts.push_back(startsWithAny(o, {"memakai", "ber"}) ? o : "memakai " + o);
  if (!a.empty()) parts.push_back(a);
  if (!l.empty()) parts.push_back(startsWithAny(l, {"di ", "dari ", "dalam ", "luar "}) ? l : "di " + l);
  if (!w.empty()) {
    parts.push_back(startsWithAny(w, {"saat", "pada", "malam", "siang", "sore", "pagi"}) ? w : "saat " + w);
  }
  return joinedWords(parts);
}

// Serves both the cache file and the sample answers in requestBody(), so the names must stay those
// that fromJSON() and schema() expect.
ordered_json QueryUnderstanding::Understanding::toJSON() const {
  return ordered_json{{"s", s}, {"o", o}, {"l", l}, {"a", a}, {"w", w}, {"k", k}};
}

// Reads model answers and cache entries alike. Extra members are ignored and k may be any string;
// kind() sorts out unknown values later.
std::optional<QueryUnderstanding::Understanding> QueryUnderstanding::Understanding::fromJSON(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Understanding u;
  for (const auto& [name, field] : {std::pair<const char*, std::string*>{"s", &u.s},
                                    {"o", &u.o},
                                    {"l", &u.l},
                                    {"a", &u.a},
                                    {"w", &u.w},
                                    {"k", &u.k}}) {
    auto member = value.find(name);
    if (member == value.end() || !member->is_string()) return std::nullopt;
    *field = member->get<std::string>();
  }
  return u;
}

// ---- static tables ----

const std::string& QueryUnderstanding::systemPrompt() {
  // The six keys named here must match schema() and fromJSON(): an answer lacking one of them is
  // dropped whole.
  static const std::string prompt =
      "Kamu adalah pengurai deskripsi pencarian foto/video untuk aplikasi arsip lokal.\n"
      "Pengguna menulis dengan bahasa sehari-hari Indonesia (gaul, singkatan, typo, campur Inggris).\n"
      "Tugasmu: pecah deskripsi menjadi kata kunci VISUAL yang bisa dilihat di gambar, dalam bahasa Indonesia baku.\n"
      "\n"
      "Kunci JSON:\n"
      "- s: siapa/apa yang terlihat (perempuan, laki-laki, anak-anak, kucing, mobil, makanan). \"\" jika tidak "
      "disebut.\n"
      "- o: pakaian dan warnanya. \"ijo\"=hijau, \"item\"=hitam, \"oren\"=oranye, \"cewe/cewek\"=perempuan, "
      "\"cowo/cowok\"=laki-laki, \"bocil/bocah\"=anak-anak, \"jilbab/kerudung\"=hijab.\n"
      "- l: tempat/latar (studio, kantor, pantai, taman, jalan kota, dalam ruangan, luar ruangan). \"\" jika tidak "
      "disebut.\n"
      "- a: apa yang dilakukan (duduk, berbicara ke kamera, presentasi, bermain bola). \"\" jika tidak disebut.\n"
      "- w: waktu/cahaya (malam, siang, sore, matahari terbenam). \"\" jika tidak disebut.\n"
      "- k: HANYA jika kata foto/gambar/potret/screenshot (→ \"photo\") atau video/klip/footage/rekaman (→ \"video\") "
      "muncul secara harfiah di teks pengguna. Jika tidak ada kata itu, k WAJIB \"\" — jangan menebak dari konteks.\n"
      "ATURAN PALING PENTING: isi sebuah kunci HANYA kalau hal itu benar-benar ditulis pengguna.\n"
      "Kalau tidak ditulis, isi \"\" (string kosong). Kebanyakan pencarian hanya mengisi satu atau dua kunci.\n"
      "DILARANG menyalin kata dari contoh di bawah (lapangan, sore hari, bermain bola, studio, ...)\n"
      "ke jawaban lain. Kalau pengguna mencari benda/logo/dokumen, cukup isi s dan biarkan sisanya \"\".\n"
      "Kata isian (gw, nih, cari, tolong, pas) diabaikan. Hanya JSON.";
  return prompt;
}

const std::vector<std::pair<std::string, QueryUnderstanding::Understanding>>& QueryUnderstanding::fewshot() {
  // Values are given by position in the order s, o, l, a, w, k, so reordering the fields of
  // Understanding would silently move text into other slots. Examples whose text has no word for a
  // photo or video keep k empty, in line with the rule in the system prompt.
  static const std::vector<std::pair<std::string, Understanding>> examples{
      {"cewe hijab ijo lagi nyantai di taman", {"perempuan", "hijab hijau", "taman", "bersantai", "", ""}},
      {"video cowok item pake kaos merah nongkrong di kafe malem2",
       {"laki-laki berkulit gelap", "kaus merah", "kafe", "duduk bersama teman", "malam", "video"}},
      {"foto formal",
       {"seseorang", "pakaian formal, jas", "latar polos studio", "berpose menghadap kamera", "", "photo"}},
      {"gw cari footage drone pantai pas sunset", {"", "", "pantai dari udara", "", "matahari terbenam", "video"}},
      {"screenshot dashboard", {"tangkapan layar dashboard aplikasi", "", "", "", "", "photo"}},
      {"di studio hijab", {"perempuan berhijab", "hijab", "studio", "", "", ""}},
      {"bocil maen bola di lapangan sore2", {"anak-anak", "", "lapangan", "bermain bola", "sore hari", ""}},
      {"logo ekspedisi pengiriman", {"logo perusahaan ekspedisi pengiriman", "", "", "", "", ""}},
      {"kartu npwp pajak", {"kartu NPWP dokumen pajak", "", "", "", "", ""}},
      {"emoji marah", {"emoji wajah marah", "", "", "", "", ""}},
      {"video glitch rusak", {"efek glitch gambar rusak", "", "", "", "", "video"}},
      {"background gradasi biru", {"latar gradasi biru", "", "", "", "", ""}},
  };
  return examples;
}

const ordered_json& QueryUnderstanding::schema() {
  static const ordered_json value = [] {
    ordered_json properties = ordered_json::object();
    for (const char* name : {"s", "o", "l", "a", "w"}) properties[name] = {{"type", "string"}};
    // The empty string is listed so that the model can leave the kind open, since k is also
    // required.
    properties["k"] = {{"type", "string"}, {"enum", {"", "photo", "video"}}};
    return ordered_json{{"type", "object"}, {"properties", properties}, {"required", {"s", "o", "l", "a", "w", "k"}}};
  }();
  return value;
}

// Builds 26 messages: the system prompt, 12 examples as user and assistant turns, and the key.
// Everything before the last message is the same for each request, which is what lets
// "cache_prompt" reuse the work already done on that prefix; keep the varying text at the end.
ordered_json QueryUnderstanding::requestBody(const std::string& key) {
  ordered_json messages = ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", systemPrompt()}});
  for (const auto& [text, record] : fewshot()) {
    messages.push_back({{"role", "user"}, {"content", text}});
    messages.push_back({{"role", "assistant"}, {"content", compact(record.toJSON())}});
  }
  messages.push_back({{"role", "user"}, {"content", key + " /no_think"}});
  // An answer cut off at "max_tokens" is incomplete JSON, so parseAnswer() returns absent and
  // nothing is cached. Longer slots or more keys need a higher limit.
  return ordered_json{{"messages", messages},
                      {"temperature", 0.1},
                      {"max_tokens", 96},
                      {"cache_prompt", true},
                      {"response_format", {{"type", "json_object"}, {"schema", schema()}}}};
}

// 3 gives 2, 8 gives 4 and 9 gives 4. The -1 that sysconf() returns on failure also falls in the
// first case and gives 2.
int QueryUnderstanding::threadCount(long activeProcessors) {
  return activeProcessors < 4 ? 2 : static_cast<int>(activeProcessors / 2);
}

// ---- pure helpers ----

bool QueryUnderstanding::isUnderstandable(std::string_view text) {
  // A space is taken as a sign of several words, so "foto 2019" passes while "2019" does not.
  // Empty text passes too, which is why understand() tests for an empty key itself.
  if (text.find(' ') != std::string_view::npos) return true;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Steps by code point, and u_isdigit() knows the decimal digits of all scripts, not just ASCII.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    if (u_isdigit(u.char32At(i))) return false;
  }
  return true;
}

std::string QueryUnderstanding::key(std::string_view text) {
  std::string k = joinedWords(QueryWords::whiteSpaceWords(QueryWords::lowercased(text)));
  if (k.size() <= kMaxKeyBytes) return k;
  // Whole words that fit, else as many whole characters as fit.
  size_t cut = k.rfind(' ', kMaxKeyBytes);
  // rfind() may hit a space at index 512 itself, in which case exactly 512 bytes of whole words
  // stay. Without a space, the cut moves back over UTF-8 continuation bytes: if a three-byte
  // character starts at 511, k[512] is its second byte and the cut becomes 511.
  if (cut == std::string::npos || cut == 0) {
    cut = kMaxKeyBytes;
    while (cut > 0 && (static_cast<unsigned char>(k[cut]) & 0xC0) == 0x80) --cut;
  }
  k.resize(cut);
  return k;
}

// Guards against slots the model made up. For the query "cewe hijab ijo", the slot "hijab hijau"
// stays through the stem "hijab", but "perempuan" stays only if the normalised text brings in
// "perem". A slot is kept or cleared whole, and k is not examined.
QueryUnderstanding::Understanding QueryUnderstanding::pruned(const Understanding& u, std::string_view query,
                                                             std::string_view normalized) {
  std::set<std::string> supported = stems(query);
  supported.merge(stems(normalized));
  Understanding out = u;
  for (std::string* slot : {&out.s, &out.o, &out.l, &out.a, &out.w}) {
    if (!slot->empty() && !sharesAny(stems(*slot), supported)) slot->clear();
  }
  if (out.s.empty() && out.o.empty() && out.l.empty() && out.a.empty() && out.w.empty()) out.s = normalized;
  return out;
}

// The label must be one given by aspects(); "siapa" and unknown labels take the last line.
// "outfit" with "hijab hijau" gives "seseorang memakai hijab hijau", and "latar" with "taman"
// gives "sebuah foto di taman".
std::string QueryUnderstanding::prompt(std::string_view label, std::string_view text) {
  std::string t(text);
  if (label == "outfit") return startsWithAny(t, {"memakai", "ber"}) ? "seseorang " + t : "seseorang memakai " + t;
  if (label == "latar") return t.starts_with("di ") ? "sebuah foto " + t : "sebuah foto di " + t;
  if (label == "aktivitas") return "seseorang " + t;
  if (label == "waktu") return "sebuah foto pada " + t;
  return "sebuah foto " + t;
}

// ---- the object ----

QueryUnderstanding::QueryUnderstanding(std::optional<fs::path> model, std::optional<fs::path> llamaServer,
                                       const fs::path& cacheDir, int port, Timings timings)
    : port_(port),
      model_(std::move(model)),
      llamaServer_(std::move(llamaServer)),
      timings_(timings),
      cachePath_(cacheDir / "llm_cache.json") {
  // With an error code file_size() does not throw, so a cache file that does not exist yet is no
  // obstacle to construction.
  std::error_code sizeError;
  const uintmax_t fileBytes = fs::file_size(cachePath_, sizeError);
  if (!sizeError && fileBytes > kMaxCacheFileBytes) {
    // Its entries stay on disk: new answers are kept in memory only.
    keepFile_ = true;
    log("llm_cache.json lebih dari 64 MiB: tidak dibaca, jawaban baru hanya disimpan di memori");
  }
  std::optional<std::string> bytes = keepFile_ ? std::nullopt : readWholeFile(cachePath_, kMaxCacheFileBytes);
  if (std::optional<json> parsed = bytes ? parseJSON(*bytes) : std::nullopt) {
    const json& document = *parsed;
    if (document.is_object()) {
      // Filled aside and moved into cache_ only when every entry is valid: one bad record leaves
      // the cache empty rather than half loaded.
      std::map<std::string, Understanding> loaded;
      bool valid = true;
      for (auto entry = document.begin(); valid && entry != document.end(); ++entry) {
        std::optional<Understanding> record = Understanding::fromJSON(*entry);
        if (record) {
          loaded.emplace(entry.key(), std::move(*record));
        } else {
          valid = false;
        }
      }
      if (valid) cache_ = std::move(loaded);
    }
  }
  // Started last, once the members the thread uses are built and the cache is loaded.
  loop_ = std::thread([this] { serverLoop(); });
}

QueryUnderstanding::QueryUnderstanding(std::optional<fs::path> model, std::optional<fs::path> llamaServer,
                                       const fs::path& cacheDir, int port)
    : QueryUnderstanding(std::move(model), std::move(llamaServer), cacheDir, port, Timings()) {}

QueryUnderstanding::~QueryUnderstanding() {
  {
    // Setting the flag under the lock keeps the notification from falling between the check and
    // the wait in sleepFor(), which would leave join() waiting out a full retry interval.
    MutexLock guard(stopLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (loop_.joinable()) loop_.join();
  // Safe to touch process_ here only because the thread has been joined. This collects a server
  // that has already ended and does not stop a running one.
  reapServer();
}

bool QueryUnderstanding::sleepFor(std::chrono::milliseconds duration) {
  MutexLock guard(stopLock_);
  // wait_for() returns the predicate's value, hence the negation: true means the time ran out. The
  // predicate is tested before waiting, so a call made after stopping_ is set returns false at
  // once.
  return !wake_.wait_for(guard.unique(), duration, [this] {
    stopLock_.assertHeld();  // the wait runs its predicate with the lock held
    return stopping_;
  });
}

void QueryUnderstanding::reapServer() {
  // Clearing process_ is what allows start() to launch again.
  if (process_ && reapIfExited(*process_)) process_.reset();
}

bool QueryUnderstanding::alive() const {
  try {
    // Any status but 200 counts as not ready, as from a server that is still loading its model; so
    // does a failed connection, through the catch.
    return httpGet(port_, "/health", timings_.probeTimeout).status == 200;
  } catch (const HTTPError&) {
    return false;
  }
}

void QueryUnderstanding::serverLoop() {
  start();
  // Each round reaps before it starts, so a server that has died is replaced in the same round.
  // The model file is looked up every time because it may appear while the program runs.
  while (!ready_.load()) {
    if (!sleepFor(timings_.retry)) return;
    reapServer();
    std::error_code ec;
    if (model_ && fs::exists(*model_, ec)) start();
  }
  // Ready: a server we launched is still our child and is collected when it ends.
  while (process_) {
    if (!sleepFor(timings_.retry)) return;
    reapServer();
  }
}

void QueryUnderstanding::start() {
  // Probing comes before the checks for files, so a server already listening on the port is used
  // even without a model or program of our own.
  if (alive()) {
    ready_.store(true);
    return;
  }
  if (!model_ || !llamaServer_) return;
  std::error_code ec;
  // Directories need their own test, since their execute bit means they may be entered and would
  // satisfy access().
  if (fs::is_directory(*llamaServer_, ec) || ::access(llamaServer_->c_str(), X_OK) != 0) return;
  // One launch at a time: a server we started that still runs is only probed.
  if (process_) return;
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::optional<pid_t> pid = spawnDetached(
      {llamaServer_->string(), "-m", model_->string(), "--port", std::to_string(port_), "--host", "127.0.0.1", "-c",
       "2048", "-t", std::to_string(threadCount(processors)), "--no-warmup", "--log-disable", "-np", "1", "-ngl", "0"});
  if (!pid) return;
  process_ = pid;
  // With the defaults this is 120 probes with 500 ms between them, at least a minute. If none
  // succeeds, process_ stays set and later calls only probe until the server is reaped.
  for (int probe = 0; probe < timings_.polls; ++probe) {
    if (alive()) {
      ready_.store(true);
      return;
    }
    if (!sleepFor(timings_.pollInterval)) return;
  }
}

std::optional<QueryUnderstanding::Understanding> QueryUnderstanding::cached(std::string_view text) const {
  // Returns before taking the lock; the key is also worked out outside it, so the lock covers just
  // the lookup and the copy.
  if (!isUnderstandable(text)) return std::nullopt;
  std::string k = key(text);
  MutexLock guard(lock_);
  auto hit = cache_.find(k);
  if (hit == cache_.end()) return std::nullopt;
  return hit->second;
}

std::optional<QueryUnderstanding::Understanding> QueryUnderstanding::understand(std::string_view text) {
  if (std::optional<Understanding> hit = cached(text)) return hit;
  std::string k = key(text);
  // A failed attempt is not remembered, so the same text is asked again next time.
  if (!ready_.load() || k.empty() || !isUnderstandable(text)) return std::nullopt;
  std::optional<Understanding> record;
  try {
    HTTPResponse answer =
        httpPost(port_, "/v1/chat/completions", "application/json", compact(requestBody(k)), timings_.requestTimeout);
    record = parseAnswer(answer.body);
  } catch (const HTTPError&) {
    return std::nullopt;
  }
  if (!record) return std::nullopt;
  std::map<std::string, Understanding> snapshot;
  {
    // Held only to store and copy, not during the request or the file write, so cached() in other
    // threads is not kept waiting by either.
    MutexLock guard(lock_);
    cache_[k] = *record;
    snapshot = cache_;
  }
  save(snapshot);
  return record;
}

void QueryUnderstanding::save(const std::map<std::string, Understanding>& snapshot) const {
  if (keepFile_) return;
  ordered_json document = ordered_json::object();
  // The whole cache is written each time, not just the new entry.
  for (const auto& [k, record] : snapshot) document[k] = record.toJSON();
  try {
    writeFileAtomically(cachePath_, compact(document));
  } catch (const std::exception&) {
    // The entry stays in memory; the next answer writes the file again.
  }
}

}  // namespace quorvin
