/*
 * Checks the model's input rules against fixed expectations: Unicode trimming, character counting
 * and control detection, then author, colleague label, disable reason, DNS label and file path
 * validation. Each test runs a table of cases through one validator and compares the outcome with
 * an expected Refusal, so status, error code and message must all match. outcome turns a success
 * into an empty optional, so a case whose expected value is {} compares equal to it. The expected
 * texts are the shared message constants, so a change to a validator's wording or status has to be
 * made here as well.
 */
#include <gtest/gtest.h>

#include "model/author.h"
#include "model/text.h"
#include "model/validate.h"

namespace brevant_vops::model {
namespace {
namespace BV_FILE_SCOPE {

// One message per refusal, byte for byte as a person reads it.
constexpr const char* bad_author = "A nonempty author ID and client of 1–128 bytes are required.";
constexpr const char* blank_label =
    "The colleague's name arrived blank, so this change cannot be recorded under it. Give the "
    "colleague a display name and try again.";
constexpr const char* control_label =
    "The colleague's name contains characters that cannot be shown on one line. Use a plain "
    "display name and try again.";
// The em dashes are UTF-8 characters and the comparison is exact, so writing them as hyphens would
// fail every reason refusal.
constexpr const char* reason_required =
    "Say why you are switching this vop off: whoever finds it switched off — including you next "
    "month — needs to know why. Write one sentence and try again.";
constexpr const char* control_reason =
    "That reason contains characters that cannot be shown on the vop's screen. Write it as plain "
    "text on one line and try again.";
constexpr const char* bad_path = "File paths must be relative, with no empty, dot or parent segments.";

// Builds inputs of exact size: repeat("é", 64) is 64 characters but 128 bytes, which is how the
// cases tell byte limits from character limits.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Adds one space at each end, two characters that trimming removes, so a padded value can be over
// a limit as sent and within it after trimming.
std::string padded(const std::string& text) { return std::string(" ").append(text).append(" "); }

// Defaulted equality compares all three fields, and operator<< lets gtest print status, code and
// message for both sides when they differ.
struct Refusal {
  int status;
  std::string code;
  std::string message;
  bool operator==(const Refusal&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Refusal& r) {
    return out << r.status << " " << r.code << " " << r.message;
  }
};

// Nothing for a success.
template <class T>
std::optional<Refusal> outcome(const Result<T>& result) {
  // A success becomes nullopt, matching cases whose expected value is {}.
  if (result) return std::nullopt;
  const auto& e = result.error();
  return Refusal{e.status, e.body.code, e.body.message};
}

// The author refusal is a 400 INVALID_REQUEST, while label and reason refusals are 422 with codes
// of their own.
const Refusal author_refusal{400, "INVALID_REQUEST", bad_author};
const Refusal blank{422, "AUTHOR_LABEL_INVALID", blank_label};
const Refusal label_control{422, "AUTHOR_LABEL_INVALID", control_label};
const Refusal required{422, "DISABLE_REASON_REQUIRED", reason_required};
const Refusal reason_control{422, "DISABLE_REASON_INVALID", control_reason};

TEST(TextTest, UnicodeRules) {
  // Trimming drops Unicode White_Space at both ends, here a no-break space, an em space, an
  // ideographic space, a paragraph separator and a tab, but keeps the inner space.
  EXPECT_EQ(text::trim("\u00A0\u2003 x y\u3000\u2029\t"), "x y");
  EXPECT_EQ(text::trim("\u200Bx"), "\u200Bx") << "zero width space is not White_Space";
  // The trailing space is still removed while the invalid byte is kept, so malformed input is
  // never taken for whitespace.
  EXPECT_EQ(text::trim("\xFF "), "\xFF") << "invalid bytes stop the trim";
  // One character each of 1, 2, 3 and 4 bytes: 10 bytes, 4 characters.
  EXPECT_EQ(text::char_count("aé€😀"), 4u);
  // Malformed UTF-8 gives no count at all rather than a count of bytes.
  EXPECT_EQ(text::char_count("\xC0\x80"), std::nullopt) << "overlong";
  EXPECT_EQ(text::char_count("\xED\xA0\x80"), std::nullopt) << "surrogate";
  EXPECT_EQ(text::char_count("\xE2\x82"), std::nullopt) << "cut short";
  // C0 controls, DEL and the C1 range U+0080–U+009F count as control characters; the no-break
  // space does not.
  EXPECT_TRUE(text::has_control("a\u0085b")) << "C1 next line";
  EXPECT_TRUE(text::has_control("a\u009Fb"));
  EXPECT_TRUE(text::has_control("a\x7F"));
  EXPECT_FALSE(text::has_control("a\u00A0b"));
  // A single 0x85 byte is malformed UTF-8, and has_control reports it as true.
  EXPECT_TRUE(text::has_control("a\x85")) << "a lone C1 byte is not UTF-8";
}

TEST(AuthorTest, Validate) {
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  struct Case {
    Author author;
    std::optional<Refusal> expected;
  };
  // The client limit is in bytes: 128 ASCII or 64 two-byte characters pass, and 129 bytes fail
  // either way. Spaces around a client are accepted, but a client that is empty, only whitespace,
  // malformed, or holds a tab or C1 character is refused, as is a nil id.
  const Case cases[] = {
      {{AuthorKind::member, id, repeat("c", 128), {}}, {}},
      {{AuthorKind::member, id, " web ", {}}, {}},
      {{AuthorKind::member, id, repeat("é", 64), {}}, {}},
      {{AuthorKind::member, id, repeat("c", 129), {}}, author_refusal},
      {{AuthorKind::member, id, repeat("é", 64).append("c"), {}}, author_refusal},
      {{AuthorKind::member, id, "  ", {}}, author_refusal},
      {{AuthorKind::member, id, "\u3000", {}}, author_refusal},
      {{AuthorKind::member, id, "", {}}, author_refusal},
      {{AuthorKind::member, id, "we\tb", {}}, author_refusal},
      {{AuthorKind::member, id, "we\u0085b", {}}, author_refusal},
      {{AuthorKind::member, id, "web\xFF", {}}, author_refusal},
      {{AuthorKind::member, Uuid{}, "web", {}}, author_refusal},
      // A bad client wins over a bad label; a label is checked whatever the kind.
      {{AuthorKind::colleague, Uuid{}, "web", " x"}, author_refusal},
      {{AuthorKind::member, id, "web", " x"}, blank},
      {{AuthorKind::colleague, id, "web", "Ada"}, {}},
  };
  // The client and the label, or "-" when there is none, are printed so a failing row can be
  // found.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.author.validate()), c.expected) << c.author.client << " / "
                                                        << c.author.label.value_or("-");
  }
}

TEST(AuthorTest, Label) {
  // The message reports the limit and the actual count, which is 201 for both the ASCII and the ß
  // case.
  const Refusal too_long{
      422, "AUTHOR_LABEL_INVALID",
      "The colleague's name is too long to record on a change: the limit is 200 characters and "
      "this one is 201. Shorten the colleague's display name and try again."};
  struct Case {
    std::string label;
    std::optional<Refusal> expected;
  };
  // Label length is counted in characters: 150 ß are 300 bytes and pass, while 201 of any
  // character fail. Empty labels and labels with leading or trailing whitespace, including a
  // newline or a no-break space, all get the blank refusal.
  const Case cases[] = {
      {"Ada", {}},
      {repeat("a", 200), {}},
      {repeat("ß", 150), {}},  // 300 bytes, 150 characters
      {repeat("a", 201), too_long},
      {repeat("ß", 201), too_long},
      {"", blank},
      {" Ada", blank},
      {"Ada\n", blank},
      {"Ada\u00A0", blank},
      // Blank wins over long, long wins over control characters.
      {padded(repeat("a", 300)), blank},
      {repeat("a", 199).append("\tb"), too_long},
      {"A\tda", label_control},
      {"A\u009Bda", label_control},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_author_label(c.label)), c.expected) << c.label;
}

TEST(DisableReasonTest, Rules) {
  const Refusal too_long{
      422, "DISABLE_REASON_INVALID",
      "That reason is too long to show on the vop's screen: the limit is 500 characters and this "
      "one is 501. Shorten it to a sentence and try again."};
  struct Case {
    std::string reason;
    std::optional<Refusal> expected;
    // stored is compared only when validation succeeds; it is the trimmed text the validator
    // returns.
    std::string stored;
  };
  // The 500-character limit applies after trimming: padded(500 a) is 502 characters sent and 500
  // stored, and 500 € are 1500 bytes yet pass. Only the ends are trimmed, so an inner newline or
  // bell is refused; the last case is 501 characters and gets the length refusal, not the control
  // one.
  const Case cases[] = {
      {"  Out of budget.\n", {}, "Out of budget."},
      {"\u2002Costs\u2002", {}, "Costs"},
      {padded(repeat("a", 500)), {}, repeat("a", 500)},
      {repeat("€", 500), {}, repeat("€", 500)},
      {repeat("a", 501), too_long, ""},
      {repeat("€", 501), too_long, ""},
      {"   ", required, ""},
      {"\u3000\n", required, ""},
      {"", required, ""},
      {"line one\nline two", reason_control, ""},
      {"bell\u0007", reason_control, ""},
      {repeat("a", 499).append("\nb"), too_long, ""},
  };
  for (const auto& c : cases) {
    auto result = validate_disable_reason(c.reason);
    EXPECT_EQ(outcome(result), c.expected) << c.reason;
    if (result) {
      EXPECT_EQ(*result, c.stored);
    }
  }
}

TEST(LabelTest, DnsLabels) {
  struct Case {
    std::string label;
    bool valid;
  };
  // Lowercase ASCII letters, digits and hyphens, 1 to 63 bytes, with no hyphen at either end;
  // inner double hyphens are allowed.
  const Case cases[] = {
      {"a", true},       {"7", true},           {"a-b", true},  {repeat("a", 63), true},
      {"a--b", true},    {"", false},           {"-a", false},  {"a-", false},
      {"Ab", false},     {repeat("a", 64), false}, {"a_b", false}, {"a.b", false},
      {"é", false},      {"-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_label(c.label), c.valid) << c.label;
}

TEST(PathTest, Rules) {
  struct Case {
    std::string path;
    bool valid;
  };
  // Up to 512 bytes, relative, split on '/' with no empty, "." or ".." segment, so "..." and
  // ".env" are ordinary names; backslashes and control characters are refused. The NUL case uses
  // the length constructor because a plain literal would end at the NUL.
  const Case cases[] = {
      {"src/app.ts", true},
      {"...", true},
      {"a/.../b", true},
      {"my file/ünïcode.ts", true},
      {".env", true},
      {repeat("a", 512), true},
      {repeat("a", 513), false},
      {"", false},
      {"/src/app.ts", false},
      {"src/", false},
      {"src//app.ts", false},
      {"./app.ts", false},
      {"src/../app.ts", false},
      {"..", false},
      {"src\\app.ts", false},
      {"app\t.ts", false},
      {"app\u0085.ts", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto result = validate_path(c.path);
    EXPECT_EQ(result.has_value(), c.valid) << c.path;
    if (!result) {
      // Every refused path gets the same 400 refusal, whichever rule it broke.
      EXPECT_EQ(outcome(result), (Refusal{400, "INVALID_REQUEST", bad_path}));
    }
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::model
