#include "store/relocate_dump.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brevant_vops::store {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Function bodies that hold function definitions of their own nest one pass per level; a
// bound keeps a hostile body from exhausting the stack.
constexpr int max_body_depth = 16;

enum class TokenKind : std::uint8_t {
  line_comment = 1,
  block_comment,
  quoted,
  literal,
  dollar,
  semicolon,
  command,
  word,
  other,
};

struct Token {
  TokenKind kind;
  std::size_t end;
  std::size_t tag = 0;  // a dollar quote's tag length
};

std::unexpected<ApiError> refused() { return std::unexpected(schema_copy_unsupported()); }

bool is_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_high(unsigned char c) { return c >= 0x80; }
bool is_word_start(unsigned char c) { return is_letter(c) || c == '_'; }
bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c) || c == '$'; }
// PostgreSQL's own scanner counts every byte from 0x80 up as an identifier character.
bool is_server_word_char(unsigned char c) { return is_word_char(c) || is_high(c); }
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

unsigned char at(std::string_view text, std::size_t pos) {
  return pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

bool plain_name(std::string_view name) {
  if (name.empty() || !(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (unsigned char c : name)
    if (!(c == '_' || is_digit(c) || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// The end of the literal whose opening quote is at `open`, or npos when it never closes.
std::size_t literal_end(std::string_view text, std::size_t open, bool escapes) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    // A UTF-8 continuation byte is never a quote, so passing over one byte suffices.
    if (escapes && c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'') {
      if (at(text, i + 1) == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return npos;
}

bool escapes_by_prefix(std::string_view text, std::size_t open) {
  return open > 0 && (text[open - 1] == 'E' || text[open - 1] == 'e');
}

// The length of the dollar-quote tag at `pos` ("$" through the next "$"), or 0 when the "$"
// is an ordinary character.
std::size_t tag_length(std::string_view text, std::size_t pos) {
  const std::size_t close = text.find('$', pos + 1);
  if (close == npos) return 0;
  const std::string_view inner = text.substr(pos + 1, close - pos - 1);
  if (!inner.empty() && is_digit(static_cast<unsigned char>(inner[0]))) return 0;
  for (unsigned char c : inner)
    if (!(is_letter(c) || is_digit(c) || c == '_')) return 0;
  return close - pos + 1;
}

// The server also opens a dollar quote on a tag holding bytes from 0x80 up, which this scan
// reads as ordinary characters.
bool server_tag_differs(std::string_view text, std::size_t pos) {
  const std::size_t close = text.find('$', pos + 1);
  if (close == npos || close == pos + 1) return false;
  const std::string_view inner = text.substr(pos + 1, close - pos - 1);
  if (is_digit(static_cast<unsigned char>(inner[0]))) return false;
  bool high = false;
  for (unsigned char c : inner) {
    if (is_high(c))
      high = true;
    else if (!(is_letter(c) || is_digit(c) || c == '_'))
      return false;
  }
  return high;
}

// One token at `pos` by the relocation's reading; a refusal for what never ends.
Result<Token> next_token(std::string_view text, std::size_t pos, bool function_body) {
  const unsigned char c = at(text, pos);
  const unsigned char d = at(text, pos + 1);
  if (c == '-' && d == '-') {
    const std::size_t lf = text.find('\n', pos);
    return Token{TokenKind::line_comment, lf == npos ? text.size() : lf};
  }
  if (c == '/' && d == '*') {
    std::size_t depth = 1;
    std::size_t i = pos + 2;
    while (i < text.size()) {
      if (text[i] == '/' && at(text, i + 1) == '*') {
        ++depth;
        i += 2;
      } else if (text[i] == '*' && at(text, i + 1) == '/') {
        i += 2;
        if (--depth == 0) return Token{TokenKind::block_comment, i};
      } else {
        ++i;
      }
    }
    return refused();
  }
  if (c == '"') {
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] != '"') continue;
      if (at(text, i + 1) == '"') {
        ++i;
        continue;
      }
      return Token{TokenKind::quoted, i + 1};
    }
    return refused();
  }
  if (c == '\'') {
    const std::size_t end = literal_end(text, pos, escapes_by_prefix(text, pos));
    if (end == npos) return refused();
    return Token{TokenKind::literal, end};
  }
  if (c == '$') {
    const std::size_t tag = tag_length(text, pos);
    if (tag == 0) return Token{TokenKind::other, pos + 1};
    const std::size_t close = text.find(text.substr(pos, tag), pos + tag);
    if (close == npos) return refused();
    return Token{TokenKind::dollar, close + tag, tag};
  }
  if (c == ';') return Token{TokenKind::semicolon, pos + 1};
  if (c == '\\' && !function_body) {
    const std::size_t lf = text.find('\n', pos);
    return Token{TokenKind::command, lf == npos ? text.size() : lf};
  }
  // Bytes from 0x80 up belong to identifiers as the server reads them: split off, they would
  // let a dropped comment join two identifiers or a name be taken for the schema's.
  if (is_word_start(c) || is_high(c)) {
    std::size_t i = pos + 1;
    while (i < text.size() && is_server_word_char(static_cast<unsigned char>(text[i]))) ++i;
    return Token{TokenKind::word, i};
  }
  return Token{TokenKind::other, pos + 1};
}

// Does the text after a literal cast it to one of the object-reference types? Leading
// whitespace is skipped and double quotes are disregarded throughout.
bool casts_to_reference(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_space(static_cast<unsigned char>(text[pos]))) ++pos;
  auto peek = [&]() {
    while (pos < text.size() && text[pos] == '"') ++pos;
    return at(text, pos);
  };
  auto eat = [&](std::string_view expected) {
    const std::size_t saved = pos;
    for (char e : expected) {
      if (peek() != static_cast<unsigned char>(e)) {
        pos = saved;
        return false;
      }
      ++pos;
    }
    return true;
  };
  if (!eat("::")) return false;
  while (is_space(peek())) ++pos;
  eat("pg_catalog.");
  static constexpr std::array<std::string_view, 5> types = {"regclass", "regtype", "regproc",
                                                            "regprocedure", "regnamespace"};
  for (auto type : types)
    if (eat(type)) return true;
  return false;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t hit; (hit = text.find(from, start)) != npos; start = hit + from.size()) {
    out.append(text, start, hit - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// Only whitespace and line comments between two literals: the server may read the second
// as the continuation of the first, in the first one's escape mode.
bool only_continuation_gap(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to) {
    if (is_space(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else if (text[i] == '-' && at(text, i + 1) == '-') {
      const std::size_t lf = text.find('\n', i);
      if (lf == npos || lf > to) return false;
      i = lf;
    } else {
      return false;
    }
  }
  return true;
}

class Relocator {
 public:
  Relocator(std::string_view text, std::string_view source, std::string_view target,
            bool function_body, int depth)
      : text_(text), source_(source), target_(target), body_(function_body), depth_(depth) {}

  Result<std::string> run() {
    std::size_t pos = 0;
    while (pos < text_.size()) {
      BV_TRY(const Token token, next_token(text_, pos, body_));
      BV_TRY_VOID(take(token, pos));
      pos = token.end;
    }
    flush();
    // Everything dropped or renamed must leave the remaining tokens where they were: the
    // rewritten text is read again and must split into exactly the tokens that were written.
    if (!same_tokens()) return refused();
    return std::move(out_);
  }

 private:
  Result<void> take(const Token& token, std::size_t pos) {
    const std::string_view piece = text_.substr(pos, token.end - pos);
    switch (token.kind) {
      case TokenKind::line_comment:
        // The server ends a line comment at a carriage return too; this scan drops to the
        // line feed, which would swallow what the server reads as code.
        if (piece.find('\r') != npos) return refused();
        return ok();
      case TokenKind::block_comment:
        return ok();
      case TokenKind::command:
        if (piece.starts_with("\\restrict ") || piece.starts_with("\\unrestrict ")) return ok();
        return refused();
      case TokenKind::quoted: {
        const std::string_view inner = piece.substr(1, piece.size() - 2);
        words_.push_back(inner);
        if (inner == source_) {
          std::string renamed = "\"";
          renamed.append(target_).push_back('"');
          emit(TokenKind::quoted, renamed);
        } else {
          emit(TokenKind::quoted, piece);
        }
        return ok();
      }
      case TokenKind::literal:
        return literal(pos, token.end);
      case TokenKind::dollar:
        return dollar(pos, token);
      case TokenKind::semicolon:
        end_statement();
        return ok();
      case TokenKind::word:
        return word(piece);
      case TokenKind::other:
        if (piece[0] == '$' && server_tag_differs(text_, pos)) return refused();
        emit(TokenKind::other, piece);
        return ok();
    }
    return ok();
  }

  Result<void> literal(std::size_t pos, std::size_t end) {
    const bool prefixed = escapes_by_prefix(text_, pos);
    // Where the server may read backslashes differently from this scan, both readings must
    // end the literal at the same quote.
    bool uncertain = false;
    if (prefixed && pos >= 2 && is_server_word_char(static_cast<unsigned char>(text_[pos - 2])))
      uncertain = true;  // "…e'": one identifier and a plain literal to the server
    if (!prefixed && !body_ && !standard_strings_) uncertain = true;
    if (!prefixed && escaped_literal_end_ != npos &&
        only_continuation_gap(text_, escaped_literal_end_, pos))
      uncertain = true;
    if (uncertain && literal_end(text_, pos, true) != literal_end(text_, pos, false))
      return refused();
    escaped_literal_end_ = (prefixed || uncertain) ? end : npos;

    const std::string_view piece = text_.substr(pos, end - pos);
    const bool setval = !words_.empty() && iequals(words_[0], "select") &&
                        std::find(words_.begin(), words_.end(), "setval") != words_.end();
    if (casts_to_reference(text_, end) || setval) {
      std::string rewritten(piece);
      std::string from(source_), to(target_);
      replace_all(rewritten, from + ".", to + ".");
      replace_all(rewritten, "\"" + from + "\".", "\"" + to + "\".");
      emit(TokenKind::literal, rewritten);
      return ok();
    }
    // Dynamic SQL in a body names the schema in a text the scan cannot read as SQL.
    if (body_ && piece.substr(1, piece.size() - 2).find(source_) != npos) return refused();
    emit(TokenKind::literal, piece);
    return ok();
  }

  Result<void> dollar(std::size_t pos, const Token& token) {
    const std::string_view tag = text_.substr(pos, token.tag);
    const std::string_view body =
        text_.substr(pos + token.tag, token.end - pos - 2 * token.tag);
    bool routine = false;
    for (std::size_t i = 0; i < words_.size() && i < 4; ++i)
      routine = routine || iequals(words_[i], "function") || iequals(words_[i], "procedure");
    std::string quoted(tag);
    if (routine) {
      if (depth_ + 1 > max_body_depth) return refused();
      BV_TRY(auto relocated, Relocator(body, source_, target_, true, depth_ + 1).run());
      // A body whose rewrite holds its own tag would close the quote early and run the rest
      // as statements of the script.
      if (relocated.find(tag) != npos) return refused();
      quoted.append(relocated);
    } else {
      if (body.find(source_) != npos) return refused();
      quoted.append(body);
    }
    quoted.append(tag);
    emit(TokenKind::dollar, quoted);
    return ok();
  }

  Result<void> word(std::string_view piece) {
    words_.push_back(piece);
    if (piece != source_) {
      // Unquoted names fold to lower case on the server: this names the source schema too.
      if (iequals(piece, source_)) return refused();
      emit(TokenKind::word, piece);
      return ok();
    }
    emit(TokenKind::word, target_);
    return ok();
  }

  void end_statement() {
    const bool creates_source = words_.size() == 3 && iequals(words_[0], "create") &&
                                iequals(words_[1], "schema") && words_[2] == source_;
    if (!body_) track_standard_strings();
    if (creates_source) {
      statement_.clear();
      marks_.clear();
    } else {
      emit(TokenKind::semicolon, ";");
      flush();
    }
    words_.clear();
  }

  // The script's own setting decides whether a backslash in a plain literal is an escape;
  // until it says "on", a backslash that changes where a literal ends is refused.
  void track_standard_strings() {
    if (words_.empty() || !(iequals(words_[0], "set") || iequals(words_[0], "reset"))) return;
    bool mentioned = false;
    for (auto w : words_) mentioned = mentioned || iequals(w, "standard_conforming_strings");
    if (!mentioned) return;
    const bool set_on =
        iequals(words_[0], "set") && iequals(words_[1], "standard_conforming_strings") &&
        iequals(words_.back(), "on") &&
        (words_.size() == 3 || (words_.size() == 4 && iequals(words_[2], "to")));
    standard_strings_ = set_on;
  }

  void emit(TokenKind kind, std::string_view piece) {
    statement_.append(piece);
    marks_.push_back(static_cast<char>(kind));
    marks_.append(piece.size() - 1, '\0');
  }

  void flush() {
    out_.append(statement_);
    out_marks_.append(marks_);
    statement_.clear();
    marks_.clear();
  }

  bool same_tokens() const {
    std::size_t pos = 0;
    while (pos < out_.size()) {
      auto token = next_token(out_, pos, body_);
      if (!token || out_marks_[pos] != static_cast<char>(token->kind)) return false;
      for (std::size_t i = pos + 1; i < token->end; ++i)
        if (out_marks_[i] != '\0') return false;
      pos = token->end;
    }
    return true;
  }

  std::string_view text_, source_, target_;
  bool body_;
  int depth_;
  bool standard_strings_ = false;
  std::size_t escaped_literal_end_ = npos;
  std::vector<std::string_view> words_;
  std::string statement_, marks_, out_, out_marks_;
};

}  // namespace

ApiError schema_copy_unsupported() {
  return ApiError(503, "SCHEMA_COPY_UNSUPPORTED",
                  "A stored SQL body contains an ambiguous schema reference. Use unqualified "
                  "names in dynamic SQL before remixing; no partial schema was copied.");
}

Result<std::string> relocate_dump(std::string_view dump, std::string_view source_schema,
                                  std::string_view target_schema, bool function_body) {
  if (!plain_name(source_schema) || !plain_name(target_schema)) return refused();
  return Relocator(dump, source_schema, target_schema, function_body, 0).run();
}

}  // namespace brevant_vops::store
