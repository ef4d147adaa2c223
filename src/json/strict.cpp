/*
 * Reads JSON text into a Value while refusing duplicate member names and a leading byte-order
 * mark; it also reads leniently, writes values compactly and narrows integers to int64.
 * parse_strict drives StrictBuilder through nlohmann's SAX parser. Each event places a value into
 * the container on top of the builder's frame stack, and each object frame remembers the names it
 * has seen. parse_lenient uses the library's own parser instead, where a repeated name keeps the
 * last member.
 */
#include "json/strict.h"

#include <limits>
#include <set>
#include <vector>

namespace brevant_vops::json {

namespace {

// Builds the DOM like nlohmann's own SAX DOM builder, but refuses a repeated member name.
class StrictBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // The finished document, which also holds a top-level scalar when the text is a bare value.
  Value root;
  // Set by the first handler that refuses, and reported by parse_strict in place of the generic
  // message.
  std::string error;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) {
    Value* slot = place(Value::object());
    if (!slot) return false;
    stack_.push_back({slot, {}, {}});
    return true;
  }
  bool key(string_t& k) {
    auto& frame = stack_.back();
    // Names are tracked per object frame, so the same name in sibling or nested objects is
    // allowed. Returning false stops the parse at the second occurrence.
    if (!frame.seen.insert(k).second) {
      error = "a member is named twice";
      return false;
    }
    frame.pending_key = k;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Value* slot = place(Value::array());
    if (!slot) return false;
    stack_.push_back({slot, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Keeps a message that key has already set, so a duplicate is not reported as a syntax error.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = "malformed JSON at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

 private:
  struct Frame {
    Value* value;
    std::set<std::string> seen;
    std::string pending_key;
  };
  // Each frame's pointer stays valid because a parent receives no new child until the open child's
  // frame is popped.
  std::vector<Frame> stack_;

  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    auto& frame = stack_.back();
    if (frame.value->is_array()) {
      frame.value->push_back(std::move(v));
      return &frame.value->back();
    }
    // Reached only for an object frame, where key has just set pending_key.
    auto& slot = (*frame.value)[frame.pending_key];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) { return place(std::move(v)) != nullptr; }
};

bool starts_with_bom(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
         static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF;
}

}  // namespace

Read<Value> parse_strict(std::string_view bytes) {
  if (starts_with_bom(bytes)) return std::unexpected(ReadError{"a byte-order mark is not JSON"});
  StrictBuilder builder;
  bool ok = false;
  try {
    // The final true makes sax_parse require the whole input to be one value, so any text after it
    // fails.
    ok = Value::sax_parse(bytes.begin(), bytes.end(), &builder, Value::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{e.what()});
  }
  if (!ok) return std::unexpected(ReadError{builder.error.empty() ? "malformed JSON" : builder.error});
  return std::move(builder.root);
}

Read<Value> parse_lenient(std::string_view bytes) {
  if (starts_with_bom(bytes)) bytes.remove_prefix(3);
  Value v = Value::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (v.is_discarded()) return std::unexpected(ReadError{"malformed JSON"});
  return v;
}

std::string write(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string write(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::optional<std::int64_t> as_int64(const Value& value) {
  // is_number_integer is also true for unsigned numbers, so those are handled separately below.
  // Floats such as 1.0 fall through to nothing.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // For example, 9223372036854775807 converts, while 9223372036854775808 is above the signed
    // maximum and gives nothing.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace brevant_vops::json
