// Dump relocation: references to the source schema come out naming the target, everything
// else stays byte for byte, and any text whose rewrite could move the end of a quoted text,
// identifier, comment or dollar quote is refused.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "store/relocate_dump.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

// Source and target schema names for every relocate_dump call here: S is relocated from, T to.
const std::string S = "vop_0123456789abcdef0123456789abcdef";
const std::string T = "vop_fedcba9876543210fedcba9876543210";

// Writes S and T for the placeholders {S} and {T}, so cases read like SQL.
std::string sql(std::string text) {
  // Replaces every occurrence of each placeholder; 3 is the length of "{S}" and "{T}". Neither
  // name contains braces, so the loop always ends.
  for (auto [from, to] : {std::pair<std::string, std::string>{"{S}", S}, {"{T}", T}}) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, 3, to);
  }
  return text;
}

// Cases with backslashes in plain literals prepend this setting so a backslash inside '...' is an
// ordinary character. The refusal table shows that the same literal without it is refused.
const std::string scs = "SET standard_conforming_strings = on;\n";

// In the refusal table, output is left empty and is not read.
struct Case {
  const char* name;
  std::string input;
  std::string output;
};

TEST(RelocateDump, RewritesReferencesAndKeepsEverythingElse) {
  // Only references are renamed: schema-qualified names, quoted or bare; literals cast to
  // reference types; setval names; and source names inside routine bodies. Quoted identifiers that
  // merely contain S, such as "{S}x", stay unchanged, and so do row-data literals. Comments inside
  // bodies are removed.
  const std::vector<Case> cases = {
      {"header, client lines and the source schema's creation drop out",
       "--\n-- PostgreSQL database dump\n--\n\\restrict k3y\n\nSET x = 0;\n/* a /* nested */ "
       "comment */CREATE SCHEMA \"{S}\";\n\\unrestrict k3y\n",
       "\n\n\n\n\nSET x = 0;\n\n"},
      {"bare create schema of the source in any case",
       "create Schema {S};CREATE SCHEMA \"{S}\" ;", ""},
      {"another schema's creation stays", "CREATE SCHEMA \"other\";", "CREATE SCHEMA \"other\";"},
      {"tables, quoted and bare names",
       "CREATE TABLE \"{S}\".\"t\" (\"id\" integer, \"{S}x\" text, \"a\"\"{S}\" int);\nALTER "
       "TABLE ONLY {S}.t ADD CONSTRAINT t_pkey PRIMARY KEY (id);",
       "CREATE TABLE \"{T}\".\"t\" (\"id\" integer, \"{S}x\" text, \"a\"\"{S}\" int);\nALTER "
       "TABLE ONLY {T}.t ADD CONSTRAINT t_pkey PRIMARY KEY (id);"},
      {"defaults cast to a reference type, quoted or not, with or without pg_catalog",
       "DEFAULT nextval('\"{S}\".\"t_id_seq\"'::regclass), nextval('{S}.s'::pg_catalog.regclass), "
       "'{S}.ty' :: \"pg_catalog\".\"regtype\", '{S}.f'::regproc, '{S}.g(int)'::regprocedure, "
       "'{S}.n'::regnamespace",
       "DEFAULT nextval('\"{T}\".\"t_id_seq\"'::regclass), nextval('{T}.s'::pg_catalog.regclass), "
       "'{T}.ty' :: \"pg_catalog\".\"regtype\", '{T}.f'::regproc, '{T}.g(int)'::regprocedure, "
       "'{T}.n'::regnamespace"},
      {"sequence settings",
       "SELECT pg_catalog.setval('\"{S}\".\"t_id_seq\"', 3, true);",
       "SELECT pg_catalog.setval('\"{T}\".\"t_id_seq\"', 3, true);"},
      {"row data naming the source stays as written",
       scs + "INSERT INTO \"{S}\".\"t\" (\"a\") VALUES ('{S}.t is mine', E'it\\'s \\\\ {S}', 'a\\');",
       scs + "INSERT INTO \"{T}\".\"t\" (\"a\") VALUES ('{S}.t is mine', E'it\\'s \\\\ {S}', 'a\\');"},
      {"index and view",
       "CREATE INDEX i ON \"{S}\".\"t\" USING btree (lower(\"a\"));\nCREATE VIEW \"{S}\".\"v\" AS\n "
       "SELECT t.a\n   FROM \"{S}\".\"t\";",
       "CREATE INDEX i ON \"{T}\".\"t\" USING btree (lower(\"a\"));\nCREATE VIEW \"{T}\".\"v\" AS\n "
       "SELECT t.a\n   FROM \"{T}\".\"t\";"},
      {"function body relocated, its comments dropped, parameters and backslashes kept",
       "CREATE FUNCTION \"{S}\".\"f\"(integer) RETURNS integer\n    LANGUAGE sql\n    AS $_$ "
       "SELECT $1 + {S}.g() -- add\n + \"{S}\".h() /* x */ + length('a\\') + a$b $_$;",
       "CREATE FUNCTION \"{T}\".\"f\"(integer) RETURNS integer\n    LANGUAGE sql\n    AS $_$ "
       "SELECT $1 + {T}.g() \n + \"{T}\".h()  + length('a\\') + a$b $_$;"},
      {"procedure with nested dollar quotes",
       "CREATE OR REPLACE PROCEDURE \"{S}\".p() LANGUAGE plpgsql AS $body$BEGIN PERFORM $q$x$q$; "
       "INSERT INTO {S}.t VALUES (1); END$body$;",
       "CREATE OR REPLACE PROCEDURE \"{T}\".p() LANGUAGE plpgsql AS $body$BEGIN PERFORM $q$x$q$; "
       "INSERT INTO {T}.t VALUES (1); END$body$;"},
      {"a cast literal inside a body is relocated",
       "CREATE FUNCTION f() AS $$ SELECT nextval('{S}.s'::regclass) $$;",
       "CREATE FUNCTION f() AS $$ SELECT nextval('{T}.s'::regclass) $$;"},
      {"dollar text outside routines without the source name is copied",
       "COMMENT ON TABLE t IS $$ -- not a comment $$;", "COMMENT ON TABLE t IS $$ -- not a comment $$;"},
      {"a non-ASCII letter makes a longer name, not the schema's",
       "CREATE FUNCTION f() AS $$ SELECT \xc3\xa9{S}.t, {S}\xc3\xa9.t, {S}.t $$;",
       "CREATE FUNCTION f() AS $$ SELECT \xc3\xa9{S}.t, {S}\xc3\xa9.t, {T}.t $$;"},
      {"lone and numbered dollars are ordinary", "SELECT $1, $ 2, x$;", "SELECT $1, $ 2, x$;"},
      {"trailing statement without semicolon, line comment at the end",
       "SELECT 1; SELECT {S}.f() -- done", "SELECT 1; SELECT {T}.f() "},
  };
  // Each output is compared in full, so any changed byte outside a rewritten reference fails the
  // case. ASSERT stops at the first input that relocate_dump refuses and prints its error.
  for (const auto& c : cases) {
    auto relocated = relocate_dump(sql(c.input), S, T, false);
    ASSERT_TRUE(relocated) << c.name << ": " << relocated.error();
    // The expected text also goes through sql(), so a {S} left in it marks text that must still
    // name the source.
    EXPECT_EQ(*relocated, sql(c.output)) << c.name;
  }
}

TEST(RelocateDump, RefusesWhatItCannotRelocateSafely) {
  // Several of these inputs are well-formed SQL. They are refused because a backslash, an E prefix
  // or a dropped comment lets the text be read two ways, so the scan could disagree with the
  // server about where a literal, comment or body ends. "'abc''" never closes, because '' is an
  // escaped quote.
  const std::vector<Case> cases = {
      {"unterminated quoted identifier", "SELECT \"abc", ""},
      {"unterminated literal", "SELECT 'abc''", ""},
      {"unterminated dollar text", "SELECT $a$ abc $b$", ""},
      {"unterminated block comment", "SELECT 1 /* a /* b */", ""},
      {"other client commands", "\\connect other\nSELECT 1;", ""},
      {"client command without its space", "\\restrict\n", ""},
      {"dynamic SQL naming the source in a body",
       "CREATE FUNCTION f() AS $$ BEGIN EXECUTE 'SELECT * FROM {S}.t'; END $$;", ""},
      {"dollar text of another statement naming the source",
       "COMMENT ON TABLE t IS $$ see {S} $$;", ""},
      {"the source name in another letter case in a body",
       "CREATE FUNCTION f() AS $$ SELECT * FROM VOP_0123456789ABCDEF0123456789ABCDEF.t $$;", ""},
      {"a dollar tag the server reads and this scan does not",
       "CREATE FUNCTION f() AS $$ SELECT $\xc3\xa9$ /* $\xc3\xa9$ */ $$;", ""},
      {"a carriage return inside a line comment",
       "CREATE FUNCTION f() AS $$ SELECT 1 -- x\r + {S}.g()\n $$;", ""},
      {"a backslash literal before the script sets standard strings",
       "INSERT INTO t VALUES ('a\\'); SELECT 1;", ""},
      {"a literal after an identifier ending in e, read two ways",
       "CREATE FUNCTION f() AS $$ SELECT time'\\' , 'x' $$;", ""},
      {"a continuation of an escape literal, read two ways",
       "CREATE FUNCTION f() AS $$ SELECT E'a'\n'b\\' , 'x' $$;", ""},
      {"bare names run together when a comment drops out",
       "CREATE FUNCTION f() AS $$ SELECT a/**/b $$;", ""},
      {"a line comment formed when a comment drops out",
       scs + "SELECT 1 -/**/- 2;\nDROP TABLE t;", ""},
      {"a block comment formed when a comment drops out", "SELECT 1 //**/* 2 */;", ""},
      {"an escape literal formed when a comment drops out",
       "CREATE FUNCTION f() AS $$ SELECT E/**/'\\' , 'x' $$;", ""},
  };
  for (const auto& c : cases) {
    auto relocated = relocate_dump(sql(c.input), S, T, false);
    // On an unexpected success, the message prints the output that should not exist.
    ASSERT_FALSE(relocated) << c.name << ": " << *relocated;
    EXPECT_EQ(relocated.error(), schema_copy_unsupported()) << c.name;
  }
  // Every refusal above is this one error: status 503 with code SCHEMA_COPY_UNSUPPORTED.
  EXPECT_EQ(schema_copy_unsupported().status, 503);
  EXPECT_EQ(schema_copy_unsupported().body.code, "SCHEMA_COPY_UNSUPPORTED");
}

// A body that closes its own quote once its comment is dropped would otherwise end the
// function early and run the rest as statements of the target's login.
TEST(RelocateDump, RefusesABodyWhoseRewriteHoldsItsOwnTag) {
  const std::string hostile = sql(
      scs + "CREATE FUNCTION \"{S}\".\"f\"() RETURNS void LANGUAGE sql AS $_$ SELECT 1 "
            "$/**/_$; DROP TABLE \"{T}\".\"t\"; SELECT $/**/_$ $_$;\n");
  auto relocated = relocate_dump(hostile, S, T, false);
  ASSERT_FALSE(relocated) << *relocated;
  EXPECT_EQ(relocated.error(), schema_copy_unsupported());

  // Each hazard on its own: a tag spelled across a comment, across a line comment, and a tag
  // joined from an identifier.
  for (const char* body : {"$/**/_$", "$_/* x */$", "x /**/$_$"}) {
    const std::string text =
        sql("CREATE FUNCTION f() AS $_$ ") + body + std::string(" $_$;");
    // Each body is wrapped as CREATE FUNCTION ... $_$ body $_$; and must be refused.
    EXPECT_FALSE(relocate_dump(text, S, T, false)) << body;
  }
  // The same text outside a comment is an ordinary body.
  EXPECT_TRUE(relocate_dump("CREATE FUNCTION f() AS $_$ $/_$ $_$;", S, T, false));
}

TEST(RelocateDump, BoundsNamesAndNesting) {
  // An empty source, a target containing a double quote, and a target with an upper-case letter
  // are all refused.
  EXPECT_FALSE(relocate_dump("SELECT 1;", "", T, false));
  EXPECT_FALSE(relocate_dump("SELECT 1;", S, "vop_\"x", false));
  EXPECT_FALSE(relocate_dump("SELECT 1;", S, "Vop_x", false));

  // Bodies nest a pass per level: deep nesting is refused, a few levels are relocated.
  auto nested = [](int levels) {
    std::string text = "SELECT {S}.x()";
    for (int i = 0; i < levels; ++i) {
      const std::string tag = "$t" + std::to_string(i) + "$";
      text = "CREATE FUNCTION f() AS " + tag + text + "; " + tag;
    }
    return sql(text + ";");
  };
  auto shallow = relocate_dump(nested(3), S, T, false);
  ASSERT_TRUE(shallow) << shallow.error();
  // With three levels, no trace of S remains and the innermost call names T, so every level's body
  // was relocated.
  EXPECT_EQ(shallow->find(S), std::string::npos);
  EXPECT_NE(shallow->find(T + ".x()"), std::string::npos);
  EXPECT_FALSE(relocate_dump(nested(40), S, T, false));
}

// An independent reading of SQL as the server splits it: nested block comments, line
// comments that end at either line break, quoted identifiers, literals (escapes only after a
// standalone E), dollar quotes, identifiers over every byte from 0x80 up, one character else.
struct Lexeme {
  // 'w' word, 'q' quoted identifier, 'l' literal, 'd' dollar-quoted text including its tags, 'o' a
  // single other character. 'c' comments are never stored.
  char kind;
  std::string text;
  bool operator==(const Lexeme&) const = default;
};

// The caller passes ok as true. Any unterminated construct sets it false and returns the tokens
// read so far.
std::vector<Lexeme> server_lexemes(const std::string& text, bool& ok) {
  std::vector<Lexeme> out;
  auto word_char = [](unsigned char c) {
    // '$' counts as a word character, so a dollar inside an identifier such as a$b stays in the
    // word; so does every byte from 0x80 up.
    return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
  };
  std::size_t i = 0;
  while (i < text.size() && ok) {
    const char c = text[i];
    const char d = i + 1 < text.size() ? text[i + 1] : '\0';
    std::size_t end = i + 1;
    char kind = 'o';
    if (c == '-' && d == '-') {
      // A line comment stops before \r or \n, and the break becomes its own token.
      end = text.find_first_of("\r\n", i);
      if (end == std::string::npos) end = text.size();
      kind = 'c';
    } else if (c == '/' && d == '*') {
      int depth = 0;
      for (end = i; end < text.size();) {
        if (text.compare(end, 2, "/*") == 0) ++depth, end += 2;
        else if (text.compare(end, 2, "*/") == 0) { end += 2; if (--depth == 0) break; }
        else ++end;
      }
      ok = depth == 0;
      kind = 'c';
    } else if (c == '"') {
      end = i + 1;
      while (true) {
        end = text.find('"', end);
        if (end == std::string::npos) { ok = false; break; }
        // A doubled quote stays inside the identifier, so "a""b" is one token.
        if (end + 1 < text.size() && text[end + 1] == '"') { end += 2; continue; }
        ++end;
        break;
      }
      kind = 'q';
    } else if (c == '\'') {
      const bool escapes = !out.empty() && (out.back().text == "E" || out.back().text == "e") &&
                           out.back().kind == 'w' && i > 0 && (text[i - 1] == 'E' || text[i - 1] == 'e');
      for (end = i + 1;; ++end) {
        if (end >= text.size()) { ok = false; break; }
        // Skips the escaped byte, so \' does not close an escape literal.
        if (escapes && text[end] == '\\') { ++end; continue; }
        if (text[end] == '\'') {
          if (end + 1 < text.size() && text[end + 1] == '\'') { ++end; continue; }
          ++end;
          break;
        }
      }
      kind = 'l';
    } else if (c == '$') {  // a "$" inside an identifier went with the identifier
      std::size_t close = text.find('$', i + 1);
      // "$$" is an empty tag. "$1...$" is no tag because it starts with a digit, so "$" is read as
      // one 'o' character.
      bool tag = close != std::string::npos &&
                 (close == i + 1 || !std::isdigit(static_cast<unsigned char>(text[i + 1])));
      for (std::size_t k = i + 1; tag && k < close; ++k)
        tag = word_char(static_cast<unsigned char>(text[k])) && text[k] != '$';
      if (tag) {
        const std::string t = text.substr(i, close - i + 1);
        // The body runs to the next occurrence of the same tag. If there is none, the text is
        // unterminated.
        const std::size_t body_end = text.find(t, close + 1);
        if (body_end == std::string::npos) { ok = false; break; }
        end = body_end + t.size();
        kind = 'd';
      }
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80) {
      while (end < text.size() && word_char(static_cast<unsigned char>(text[end]))) ++end;
      kind = 'w';
    }
    if (!ok) break;
    // Dropping comments from the list makes texts that differ only in comments compare equal. A
    // comment whose removal joins two tokens still shows up as a changed split.
    if (kind != 'c') out.push_back({kind, text.substr(i, end - i)});
    i = end;
  }
  return out;
}

// Renaming aside, the relocated script splits into the same tokens as the dump did, and so
// does every relocated function body.
::testing::AssertionResult same_split(const std::string& before, const std::string& after) {
  bool ok_before = true, ok_after = true;
  auto a = server_lexemes(before, ok_before);
  auto b = server_lexemes(after, ok_after);
  // Output that does not lex means relocation created an unterminated construct. Input that does
  // not lex yet was accepted is also a failure.
  if (!ok_after) return ::testing::AssertionFailure() << "output does not lex: " << after;
  if (!ok_before) return ::testing::AssertionFailure() << "input does not lex but was accepted";
  // Maps exactly the source name, bare or quoted, to the target. Every other token must match byte
  // for byte.
  auto rename = [](Lexeme l) {
    if (l.text == S) l.text = T;
    if (l.text == "\"" + S + "\"") l.text = "\"" + T + "\"";
    return l;
  };
  if (a.size() != b.size()) {
    auto show = [](const std::vector<Lexeme>& v) {
      std::string out;
      for (const auto& l : v) out += std::string(1, l.kind) + "[" + l.text + "] ";
      return out;
    };
    return ::testing::AssertionFailure() << a.size() << " tokens became " << b.size() << "\n"
                                         << show(a) << "\n" << show(b);
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    const Lexeme want = rename(a[k]);
    if (want.kind != b[k].kind)
      return ::testing::AssertionFailure() << "token " << k << " '" << want.text << "' became '"
                                           << b[k].text << "'";
    if (want.kind == 'd') {
      // tag is the offset just past the opening tag: 3 for "$_$", so the body is the text between
      // 3 and size − 3.
      const std::size_t tag = want.text.find('$', 1) + 1;
      if (b[k].text.compare(0, tag, want.text, 0, tag) != 0)
        return ::testing::AssertionFailure() << "dollar tag changed at token " << k;
      // A body copied as it was is text, not SQL; a relocated one must split alike.
      if (a[k].text == b[k].text) continue;
      auto inner = same_split(a[k].text.substr(tag, a[k].text.size() - 2 * tag),
                              b[k].text.substr(tag, b[k].text.size() - 2 * tag));
      if (!inner) return inner;
    } else if (want.kind != 'l' && want != b[k]) {
      return ::testing::AssertionFailure() << "token " << k << " '" << want.text << "' became '"
                                           << b[k].text << "'";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(RelocateDump, RelocatedScriptsSplitLikeTheirDumps) {
  const std::vector<std::string> pieces = {
      " ", "\n", ";", "$", "$_$", "$$", "$a$", "$1", "_", "$_", "/*", "*/", "/**/", "--",
      "-", "/", "*", "'", "''", "'x'", "'\\'", "E", "e", "\"", "\"\"", "\"x\"", "x", "a$b",
      "\xc3\xa9", "\r", "\\", "{S}", "\"{S}\"", "{S}.", "'{S}.t'", "::regclass", "CREATE ",
      "FUNCTION ", "SELECT ", "setval", "E'a\\'b'", "'a\\'",
  };
  // A fixed seed makes every run draw the same 4000 scripts, so a failure reproduces.
  std::mt19937 random(20261213);
  std::size_t accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = scs;
    // Each script has 1 to 14 pieces.
    const int length = 1 + static_cast<int>(random() % 14);
    for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
    // A function statement around the pieces half the time, so bodies are exercised too.
    if (round % 2) text = scs + "CREATE FUNCTION f() AS $_$" + text.substr(scs.size()) + "$_$;";
    text = sql(text);
    auto relocated = relocate_dump(text, S, T, false);
    // Refused scripts are skipped; the property constrains only what relocate_dump accepts.
    if (!relocated) continue;
    ++accepted;
    EXPECT_TRUE(same_split(text, *relocated)) << "dump: " << text << "\nrelocated: " << *relocated;
  }
  // The property says something only when many random scripts pass.
  EXPECT_GT(accepted, 400u);
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
