// Word-piece encoding over small vocabulary files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/WordPieceTokenizer.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<int32_t>;

// Ids are line numbers, the empty line included.
const char* const kVocab =
    "[PAD]\n"         // 0
    "[UNK]\n"         // 1
    "[CLS]\n"         // 2
    "[SEP]\n"         // 3
    "hello\n"         // 4
    "world\n"         // 5
    ",\n"             // 6
    "un\n"            // 7
    "##aff\n"         // 8
    "##able\n"        // 9
    "\xe4\xb8\xad\n"  // 10 中
    "\xe6\x96\x87\n"  // 11 文
    "!\n"             // 12
    "\n"              // 13 (empty: no token)
    "caf\xc3\xa9\n"   // 14 café
    "a\n"             // 15
    "##a\n"           // 16
    "##a\xcc\x81\n"   // 17 ##á, decomposed
    "ke\n"            // 18
    "bali\n";         // 19

class WordPiece : public ::testing::Test {
 protected:
  // Writes the text as a vocabulary file and returns its path, so that it can be passed straight
  // to a tokenizer's constructor.
  fs::path vocab(const std::string& name, const std::string& text) {
    fs::path file = dir_ / name;
    test::writeFile(file, text);
    return file;
  }
  test::TempDir dir_;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(WordPiece, EncodesTexts) {
  WordPieceTokenizer tok(vocab("vocab.txt", kVocab), true);
  EXPECT_EQ(tok.unk(), 1);
  EXPECT_EQ(tok.cls(), 2);
  EXPECT_EQ(tok.sep(), 3);
  // The first "a" matches the word start, 15, and the other 99 match the continuation "##a", 16.
  // With the opening 2 and closing 3 that makes 102 ids.
  Ids hundredA = {2, 15};
  for (int i = 0; i < 99; ++i) hundredA.push_back(16);
  hundredA.push_back(3);
  // 99 plain letters give one 15 and 98 times 16; the accented last character gives 17. It is 100
  // characters but 101 scalars, so counting scalars would pass the limit of 100 and yield a single
  // unknown id.
  Ids accentLast = {2, 15};
  for (int i = 0; i < 98; ++i) accentLast.push_back(16);
  accentLast.insert(accentLast.end(), {17, 3});
  struct Case {
    const char* what;
    std::string text;
    Ids expected;
  };
  // In "unaffable" both "##a" and "##aff" fit after "un", and the longer one must win: after "##a"
  // no piece starts with "ff" and the word would be unknown. The text with U+0000 passes its
  // length, 18, because a plain C string would end at that byte.
  std::vector<Case> cases = {
      {"a comma after a word stands alone", "hello, world!", {2, 4, 6, 5, 12, 3}},
      {"## pieces", "unaffable", {2, 7, 8, 9, 3}},
      {"a known start with an unknown rest is one unk", "unaffx hello", {2, 1, 4, 3}},
      {"two ideographs are two words", "\xe4\xb8\xad\xe6\x96\x87", {2, 10, 11, 3}},
      {"ideographs inside a word split it", "hello\xe4\xb8\xadworld", {2, 4, 10, 5, 3}},
      {"lower-cased, white space of any kind",
       "Hello\tWORLD\r\n\xc2\xa0"
       "Bali",
       {2, 4, 5, 19, 3}},
      {"accents are kept", "CAF\xc3\x89 cafe", {2, 14, 1, 3}},
      {"U+FFFD and U+0000 separate", std::string("hello\xef\xbf\xbdworld\0bali", 18), {2, 4, 5, 19, 3}},
      {"ill-formed bytes separate",
       "hello\xff"
       "world",
       {2, 4, 5, 3}},
      {"a control character is dropped inside the word", "hel\x07lo", {2, 4, 3}},
      {"ASCII symbols are punctuation", "$hello^ `world~", {2, 1, 4, 1, 1, 5, 1, 3}},
      {"Unicode punctuation: dash and quotes", "hello\xe2\x80\x94world \xc2\xabke\xc2\xbb", {2, 4, 1, 5, 1, 18, 1, 3}},
      {"other symbols belong to the word", "hello\xc2\xa9", {2, 1, 3}},
      {"100 characters are split", repeat("a", 100), hundredA},
      {"101 characters are one unk", repeat("a", 101), {2, 1, 3}},
      {"characters, not scalars, are counted and matched", repeat("a", 99) + "a\xcc\x81", accentLast},
      {"empty text", "", {2, 3}},
      {"only separators", " \t,", {2, 6, 3}},
  };
  // 512 is far above the longest result here, 102 ids, so no case is shortened by the maximum
  // length.
  for (const Case& c : cases) EXPECT_EQ(tok.encode(c.text, 512), c.expected) << c.what;
}

// The maximum counts the opening and closing ids too: 4 leaves room for two pieces. Those two ids
// are never given up, so 2, 1, 0 and negative maximums all give {2, 3}.
TEST_F(WordPiece, MaximumLengthCutsTheText) {
  WordPieceTokenizer tok(vocab("vocab.txt", kVocab), true);
  struct Case {
    std::string text;
    int maxLength;
    Ids expected;
  };
  std::vector<Case> cases = {
      {"hello world ke bali hello", 4, {2, 4, 5, 3}},
      {"unaffable hello", 4, {2, 7, 8, 3}},  // a word cut between its pieces
      {"unaffable", 5, {2, 7, 8, 9, 3}},
      {"hello", 100, {2, 4, 3}},  // not filled up
      {"hello world", 2, {2, 3}},
      {"hello world", 1, {2, 3}},
      {"hello world", 0, {2, 3}},
      {"hello world", -5, {2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(tok.encode(c.text, c.maxLength), c.expected) << c.text << " " << c.maxLength;
}

TEST_F(WordPiece, CaseIsKeptWithoutLowercase) {
  WordPieceTokenizer tok(vocab("vocab.txt", kVocab), false);
  EXPECT_FALSE(tok.lowercase());
  // The vocabulary holds only "hello", so the capital alone turns the first word into the unknown
  // id 1.
  EXPECT_EQ(tok.encode("Hello hello", 16), (Ids{2, 1, 4, 3}));
}

TEST_F(WordPiece, VocabularyLines) {
  WordPieceTokenizer lf(vocab("lf.txt", kVocab), true);
  std::string crlf = kVocab;
  // After the insertion the line feed sits at at + 1, so the search goes on from at + 2. Starting
  // any earlier would find the same line feed again and never end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  WordPieceTokenizer cr(vocab("crlf.txt", crlf), true);
  // Equal maps show that the carriage return is not kept as part of a token and that the ids do
  // not shift.
  EXPECT_EQ(cr.vocab(), lf.vocab());
  EXPECT_EQ(lf.vocab().size(), 19u);  // 20 lines, one empty
  EXPECT_EQ(lf.vocab().at("a"), 15);

  // A repeated token takes its later line; no final line feed is needed.
  WordPieceTokenizer repeated(vocab("repeat.txt", "x\n\ny\nx"), true);
  // The lines are 0 "x", 1 empty, 2 "y" and 3 "x", so the second "x" replaces 0 with 3.
  EXPECT_EQ(repeated.vocab().at("x"), 3);
  EXPECT_EQ(repeated.vocab().at("y"), 2);
}

// The fallback ids are fixed numbers and need not exist in the vocabulary, which has only the ids
// 0 and 1 here. Encoding uses them all the same: "zzz" becomes 100 between 101 and 102.
TEST_F(WordPiece, MissingSpecialTokensFallBack) {
  WordPieceTokenizer tok(vocab("plain.txt", "hello\nworld\n"), true);
  EXPECT_EQ(tok.unk(), 100);
  EXPECT_EQ(tok.cls(), 101);
  EXPECT_EQ(tok.sep(), 102);
  EXPECT_EQ(tok.encode("hello zzz world", 16), (Ids{101, 0, 100, 1, 102}));
}

TEST_F(WordPiece, UnreadableVocabularyThrows) {
  // The three causes are a missing file, a lone byte E9 that is not UTF-8, and an encoded
  // surrogate, which UTF-8 forbids. Ill-formed bytes are refused in a vocabulary, while in a text
  // to encode they merely separate words.
  EXPECT_THROW(WordPieceTokenizer(dir_ / "missing.txt", true), WordPieceTokenizer::Error);
  EXPECT_THROW(WordPieceTokenizer(vocab("latin1.txt", "caf\xe9\n"), true), WordPieceTokenizer::Error);
  EXPECT_THROW(WordPieceTokenizer(vocab("surrogate.txt", "\xed\xa0\x80\n"), true), WordPieceTokenizer::Error);
}

}  // namespace
}  // namespace quorvin
